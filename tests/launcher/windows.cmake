# The launcher's tests under wine (included from launcher/windows.cmake). They drive a launcher built
# from the same core, platform layer and entry as vantle-launcher.exe, carrying a small archive of a
# stand-in application (fake_app_windows.cpp) with room to spare for the hostile archives that the
# tests put in its place. Message boxes need a display: the tests run under Xvfb.
find_package(GTest CONFIG QUIET)
find_library(VANTLE_LIBZIP_A NAMES libzip.a)
if(NOT GTest_FOUND OR NOT VANTLE_LIBZIP_A)
  return()
endif()

add_executable(launcher_fake_app ${CMAKE_SOURCE_DIR}/tests/launcher/fake_app_windows.cpp)
target_link_libraries(launcher_fake_app PRIVATE shell32)
target_link_options(launcher_fake_app PRIVATE -static)

set(VANTLE_TEST_STAGE ${CMAKE_CURRENT_BINARY_DIR}/launcher/test-app)
set(VANTLE_TEST_ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/launcher/test-app.zip)
add_custom_command(OUTPUT ${VANTLE_TEST_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VANTLE_TEST_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTLE_TEST_STAGE}/bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:launcher_fake_app> ${VANTLE_TEST_STAGE}/bin/vantle-ai.exe
  COMMAND ${CMAKE_COMMAND} -E chdir ${VANTLE_TEST_STAGE}
    ${CMAKE_COMMAND} -E tar cf ${VANTLE_TEST_ARCHIVE} --format=zip bin/vantle-ai.exe
  DEPENDS launcher_fake_app
  COMMENT "Packing the stand-in application of the launcher tests")
set(VANTLE_ARCHIVE ${VANTLE_TEST_ARCHIVE})
set(VANTLE_PAYLOAD_SPARE 1048576)
configure_file(${CMAKE_SOURCE_DIR}/launcher/payload_windows.S.in
  ${CMAKE_CURRENT_BINARY_DIR}/launcher/test-payload.S @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/launcher/test-payload.S PROPERTIES
  OBJECT_DEPENDS ${VANTLE_TEST_ARCHIVE})
add_executable(launcher_under_test WIN32 ${CMAKE_SOURCE_DIR}/launcher/main.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/launcher/test-payload.S ${CMAKE_SOURCE_DIR}/launcher/vantle-launcher.rc)
target_link_libraries(launcher_under_test PRIVATE vantle_launcher_core)
target_link_options(launcher_under_test PRIVATE -static)

add_executable(launcher_windows_test ${CMAKE_SOURCE_DIR}/tests/launcher/launcher_windows_test.cpp)
target_link_libraries(launcher_windows_test PRIVATE vantle_headers GTest::gtest_main ${VANTLE_LIBZIP_A}
  ${VANTLE_ZLIB_A} bcrypt advapi32 ws2_32 user32)
target_link_options(launcher_windows_test PRIVATE -static)
add_dependencies(launcher_windows_test launcher_under_test launcher_fake_app)
add_test(NAME launcher_windows_test COMMAND launcher_windows_test)
set_tests_properties(launcher_windows_test PROPERTIES LABELS "windows;launcher" TIMEOUT 600)

# The product itself: subsystem, imports, manifest and archive (read on this machine with objdump).
add_test(NAME launcher_windows_binary COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
  -DEXE=$<TARGET_FILE:vantle-launcher> -P ${CMAKE_SOURCE_DIR}/tests/launcher/check_windows_binary.cmake)
set_tests_properties(launcher_windows_binary PROPERTIES LABELS "windows;launcher")

# The CI stage runs the launcher's tests under wine (cmake/windows.cmake).
list(APPEND VANTLE_WINDOWS_CI_TESTS launcher_windows_test)
