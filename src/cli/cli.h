// Command-line entry: parses arguments, dispatches one command, prints the error line and returns
// the exit code.
#pragma once

namespace vantle::cli {

int main(int argc, char** argv);

}  // namespace vantle::cli
