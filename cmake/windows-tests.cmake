# The tests of the Windows build, run under wine (scripts/windows-tests.sh; `make windows-check`).
# Each test program is one ctest test: every start of a program under wine costs time, so the
# cases of a program run in one process rather than one process per case.
enable_testing()

# Unit tests of the shared code that need no POSIX system (pure functions and temporary folders).
set(VANTLE_WINDOWS_UNIT_TESTS agent_prompts base_text capacity_reserve cli_output planning_stages
  quality_commands base_json base_json_lines records_entries)
# The Windows platform layer and a whole job through the command line and the dashboard.
set(VANTLE_WINDOWS_OWN_TESTS platform job)
# The CI stage builds and runs these only (`make windows-check` runs them all).
list(APPEND VANTLE_WINDOWS_CI_TESTS windows_platform windows_job)
# Cases that need what the mingw runtime lacks: std::filesystem::create_symlink (so the refusal of
# links is not tested under wine).
set(VANTLE_WINDOWS_ARGS_base_json_lines --gtest_filter=-JsonLines.MissingFileAndLinksAreRefusedAsFilesAre)
# Programs whose cases take minutes run as this many ctest tests (GoogleTest shards), side by side.
set(VANTLE_WINDOWS_SHARDS_windows_job 3)

# The fake Codex CLI and helper program the Windows tests start (tests/windows/fake_codex.cpp).
add_executable(fake-codex ${CMAKE_SOURCE_DIR}/tests/windows/fake_codex.cpp)
target_link_libraries(fake-codex PRIVATE vantle_core)
target_link_options(fake-codex PRIVATE -static)

set(VANTLE_WINDOWS_TEST_TARGETS)
foreach(name ${VANTLE_WINDOWS_UNIT_TESTS})
  list(APPEND VANTLE_WINDOWS_TEST_TARGETS ${name})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/unit/${name}_test.cpp)
endforeach()
foreach(name ${VANTLE_WINDOWS_OWN_TESTS})
  list(APPEND VANTLE_WINDOWS_TEST_TARGETS windows_${name})
  add_executable(windows_${name} ${CMAKE_SOURCE_DIR}/tests/windows/${name}_test.cpp)
  add_dependencies(windows_${name} vantle-ai fake-codex)
endforeach()
foreach(target ${VANTLE_WINDOWS_TEST_TARGETS})
  target_compile_options(${target} PRIVATE -O0)
  target_link_libraries(${target} PRIVATE vantle_core GTest::gtest GTest::gtest_main GTest::gmock)
  target_link_options(${target} PRIVATE -static)
  if(NOT VANTLE_WINDOWS_SHARDS_${target})
    add_test(NAME ${target} COMMAND ${target} ${VANTLE_WINDOWS_ARGS_${target}})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
    continue()
  endif()
  math(EXPR last "${VANTLE_WINDOWS_SHARDS_${target}} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}_${shard} COMMAND ${target})
    set_tests_properties(${target}_${shard} PROPERTIES TIMEOUT 600 ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${VANTLE_WINDOWS_SHARDS_${target}};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endforeach()

# vantle-ai.exe as Windows will see it: a 64-bit console program importing only system libraries,
# with its manifest (UTF-8 code page) and icon (read on this machine with objdump).
add_test(NAME windows_cli_binary COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DCONSOLE=ON
  "-DMORE_DLLS=winhttp.dll;bcrypt.dll;mswsock.dll;userenv.dll;ole32.dll"
  -DEXE=$<TARGET_FILE:vantle-ai> -P ${CMAKE_SOURCE_DIR}/tests/launcher/check_windows_binary.cmake)
