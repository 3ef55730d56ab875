#include "cli/cli.h"

#include <iostream>

#include "base/error.h"

namespace vantle::cli {

int main(int, char**) {
  std::cerr << "\nVantle error: not built yet\n";
  return 1;
}

}  // namespace vantle::cli
