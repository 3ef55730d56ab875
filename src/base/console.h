// The program's own standard streams and arguments as each system gives them: console_posix.cpp,
// console_windows.cpp. On Windows the arguments come from the UTF-16 command line (the C runtime's
// narrow ones are in the ANSI code page), the streams carry bytes unchanged (no CR added) and
// standard output is unbuffered, since the C runtime there buffers a pipe fully even when asked for
// line buffering and the dashboard must see every line as it is printed.
#pragma once
#include <string>
#include <vector>

namespace vantle::console {

// Sets up the standard streams (standard output leaves line by line) and returns the arguments
// after the program's name, as UTF-8.
std::vector<std::string> start(int argc, char** argv);
// True when the stream is an interactive terminal (a console window on Windows).
bool stdoutIsTerminal();
bool stdinIsTerminal();

}  // namespace vantle::console
