// vantle-launcher: the desktop entry to Vantle. Takes no arguments; always exits with 0.
#include <exception>

#include "startup.h"

int main() {
  try {
    vantle::launcher::runLauncher();
  } catch (const std::exception&) {
  }
  return 0;
}
