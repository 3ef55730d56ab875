#include <windows.h>
// After windows.h: the shell's functions need its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "base/console.h"
#include "base/win32.h"

namespace vantle::console {

namespace {

// A console, not a pipe, a file or the NUL device (which the C runtime's isatty also calls a terminal).
bool isConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::vector<std::string> start(int, char**) {
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (isConsole(STD_OUTPUT_HANDLE) || isConsole(STD_ERROR_HANDLE)) ::SetConsoleOutputCP(CP_UTF8);
  if (isConsole(STD_INPUT_HANDLE)) ::SetConsoleCP(CP_UTF8);
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; wide && i < count; ++i) args.push_back(win32::narrow(wide[i]));
  if (wide) ::LocalFree(wide);
  return args;
}

bool stdoutIsTerminal() {
  return isConsole(STD_OUTPUT_HANDLE);
}

bool stdinIsTerminal() {
  return isConsole(STD_INPUT_HANDLE);
}

}  // namespace vantle::console
