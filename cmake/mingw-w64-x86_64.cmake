# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour: the win32
# one has no std::thread or std::mutex). Everything links statically, so the programs need nothing
# but Windows itself. VANTLE_WINDOWS_DEPS names the prefix that scripts/install-windows-deps.sh
# fills with the Windows builds of RE2, libzip, minizip and GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VANTLE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTLE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTLE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTLE_MINGW}-windres)
set(CMAKE_ASM_COMPILER ${VANTLE_MINGW}-gcc-posix)

if(NOT VANTLE_WINDOWS_DEPS AND DEFINED ENV{VANTLE_WINDOWS_DEPS})
  set(VANTLE_WINDOWS_DEPS $ENV{VANTLE_WINDOWS_DEPS})
endif()
# Kept for try_compile projects, which see only the variables listed here.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTLE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VANTLE_MINGW} ${VANTLE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests and probes run under wine.
find_program(VANTLE_WINE NAMES wine wine64)
if(VANTLE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTLE_WINE})
endif()
