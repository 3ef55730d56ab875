# vantle-launcher.exe: the same portable core as on Linux over platform_windows.cpp, carrying the
# Windows build of the application (bin/vantle-ai.exe, bin/trelvo.exe and the shipped files) in a
# PE/COFF data section. A GUI program (no console), with a manifest (UTF-8 code page, Windows 10),
# an icon and its version as resources; linked statically, so it needs nothing but Windows.
# Included from cmake/windows.cmake.
enable_language(ASM)
enable_language(RC)
find_library(VANTLE_MINIZIP_A NAMES libminizip.a REQUIRED)
find_library(VANTLE_ZLIB_A NAMES libz.a REQUIRED)

set(VANTLE_STAGE ${CMAKE_CURRENT_BINARY_DIR}/launcher/app)
set(VANTLE_ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/launcher/vantle-app.zip)
file(GLOB_RECURSE VANTLE_SHIPPED CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/catalog/* ${CMAKE_SOURCE_DIR}/schemas/* ${CMAKE_SOURCE_DIR}/ui/*
  ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/PRIVACY.md)
add_custom_command(OUTPUT ${VANTLE_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -DAPP=$<TARGET_FILE:vantle-ai> -DTRELVO=${CMAKE_BINARY_DIR}/trelvo.exe
    -DEXE_SUFFIX=.exe -DSOURCE=${CMAKE_SOURCE_DIR} -DSTAGE=${VANTLE_STAGE} -DARCHIVE=${VANTLE_ARCHIVE}
    -DSTRIP=${CMAKE_STRIP} -P ${CMAKE_SOURCE_DIR}/launcher/stage.cmake
  DEPENDS vantle-ai trelvo ${VANTLE_SHIPPED} ${CMAKE_SOURCE_DIR}/launcher/stage.cmake
  COMMENT "Packing the application carried by vantle-launcher.exe")
set(VANTLE_PAYLOAD_SPARE 0)
configure_file(${CMAKE_SOURCE_DIR}/launcher/payload_windows.S.in ${CMAKE_CURRENT_BINARY_DIR}/launcher/payload.S
  @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/launcher/payload.S PROPERTIES
  OBJECT_DEPENDS ${VANTLE_ARCHIVE})
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/vantle-launcher.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_SOURCE_DIR}/launcher/vantle-launcher.manifest;${CMAKE_SOURCE_DIR}/launcher/vantle.ico")

# The core and its platform layer, shared by the program and its tests.
add_library(vantle_launcher_core STATIC
  ${CMAKE_SOURCE_DIR}/launcher/startup.cpp ${CMAKE_SOURCE_DIR}/launcher/bundle.cpp
  ${CMAKE_SOURCE_DIR}/launcher/probe.cpp ${CMAKE_SOURCE_DIR}/launcher/platform_windows.cpp)
target_include_directories(vantle_launcher_core PUBLIC ${CMAKE_SOURCE_DIR}/launcher ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vantle_launcher_core PUBLIC vantle_headers ${VANTLE_MINIZIP_A} ${VANTLE_ZLIB_A}
  ws2_32 iphlpapi advapi32)

add_executable(vantle-launcher WIN32 ${CMAKE_SOURCE_DIR}/launcher/main.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/launcher/payload.S ${CMAKE_SOURCE_DIR}/launcher/vantle-launcher.rc)
target_link_libraries(vantle-launcher PRIVATE vantle_launcher_core)
target_link_options(vantle-launcher PRIVATE -static)

if(VANTLE_TESTS)
  include(${CMAKE_SOURCE_DIR}/tests/launcher/windows.cmake OPTIONAL)
endif()
