#include "cli/cli.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Blocks of a megabyte or more (an agent's long reply and its copies) are mapped on their own and
  // handed back when freed. glibc would otherwise raise this threshold after the first such block is
  // freed and serve the next ones from the heap, where they stay resident for the process's life.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  return vantle::cli::main(argc, argv);
}
