#include "cli/cli.h"

int main(int argc, char** argv) {
  return vantle::cli::main(argc, argv);
}
