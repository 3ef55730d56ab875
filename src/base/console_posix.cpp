/*
 * Makes standard output line-buffered, copies the arguments after the program name unchanged, and
 * uses isatty to tell whether stdin or stdout is a terminal.
 */
#include <unistd.h>

#include <cstdio>

#include "base/console.h"

namespace vantle::console {

std::vector<std::string> start(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

bool stdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool stdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

}  // namespace vantle::console
