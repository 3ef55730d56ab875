# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake; see scripts/install-windows-deps.sh).
# The same library and programs as on Linux, with the platform files *_windows.cpp in place of
# *_posix.cpp, the system's own services (WinHTTP, BCrypt, the locale functions) in place of libcurl,
# OpenSSL and ICU, and everything linked statically. Included from the top CMakeLists.txt.
if(NOT VANTLE_WINDOWS_DEPS)
  set(VANTLE_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps)
endif()
# Lightly optimised and without debug information by default: the Windows build is tested under wine
# here, where build time counts more than speed (-DCMAKE_BUILD_TYPE=Release for a release; the CI
# stage passes -DVANTLE_WINDOWS_OPT=-O0).
set(VANTLE_WINDOWS_OPT "-O1" CACHE STRING "Optimisation of the default Windows build")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${VANTLE_WINDOWS_OPT}")
endif()

find_package(Threads REQUIRED)
find_package(re2 REQUIRED CONFIG)
add_library(vantle_headers INTERFACE)
target_include_directories(vantle_headers INTERFACE ${VANTLE_WINDOWS_DEPS}/include)
# Windows 10 and newer; UTF-16 system calls (every *W function), the CRT's narrow calls are not used
# for paths.
target_compile_definitions(vantle_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  NOMINMAX WIN32_LEAN_AND_MEAN
  # gmtime_r and localtime_r of the C runtime headers.
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
set(VANTLE_WINDOWS_SYSTEM_LIBS winhttp bcrypt ws2_32 mswsock iphlpapi userenv shell32 ole32 advapi32)

file(GLOB_RECURSE VANTLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM VANTLE_SOURCES ${CMAKE_SOURCE_DIR}/src/main.cpp)
list(FILTER VANTLE_SOURCES EXCLUDE REGEX "_posix\\.cpp$")
add_library(vantle_core STATIC ${VANTLE_SOURCES})
target_include_directories(vantle_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vantle_core PUBLIC vantle_headers re2::re2 Threads::Threads ${VANTLE_WINDOWS_SYSTEM_LIBS})
target_precompile_headers(vantle_core PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <optional> <map> <filesystem>)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/config/settings.cpp PROPERTIES
  COMPILE_DEFINITIONS VANTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# A console program with a manifest (UTF-8 code page, Windows 10, long paths), the launcher's icon and
# its version as resources.
enable_language(RC)
add_executable(vantle-ai src/main.cpp src/vantle-ai.rc)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/vantle-ai.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/vantle-ai.manifest;${CMAKE_SOURCE_DIR}/launcher/vantle.ico")
target_link_libraries(vantle-ai PRIVATE vantle_core)
target_link_options(vantle-ai PRIVATE -static)
# trelvo, the legacy name: Windows has no links worth relying on, so it is a second copy.
add_custom_target(trelvo ALL COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vantle-ai>
  ${CMAKE_BINARY_DIR}/trelvo.exe VERBATIM)
add_dependencies(trelvo vantle-ai)

# The tests that run under wine (cmake/windows-tests.cmake lists them). The CI stage builds and runs
# VANTLE_WINDOWS_CI_TESTS, which the launcher's tests join when they are configured.
set(VANTLE_WINDOWS_CI_TESTS)
if(VANTLE_TESTS)
  find_package(GTest CONFIG)
  if(GTest_FOUND)
    include(${CMAKE_SOURCE_DIR}/cmake/windows-tests.cmake)
  endif()
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/launcher/windows.cmake)
  include(${CMAKE_SOURCE_DIR}/launcher/windows.cmake)
endif()

if(VANTLE_WINDOWS_CI_TESTS)
  add_custom_target(windows-ci-tests)
  add_dependencies(windows-ci-tests vantle-ai trelvo ${VANTLE_WINDOWS_CI_TESTS})
  # A program split into shards runs as <name>_0, <name>_1...
  string(REPLACE ";" "|" VANTLE_WINDOWS_CI_REGEX "^(${VANTLE_WINDOWS_CI_TESTS})(_[0-9]+)?$")
  file(WRITE ${CMAKE_BINARY_DIR}/windows-ci-tests.txt "${VANTLE_WINDOWS_CI_REGEX}\n")
endif()
