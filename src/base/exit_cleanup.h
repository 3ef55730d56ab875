// Cleanups for a process that ends without unwinding (a stop signal): files::removeLiveTempDirs
// runs them after removing the live temporary folders. A cleanup must not throw or block.
#pragma once

namespace vantle::files {

void addExitCleanup(void (*cleanup)());

}  // namespace vantle::files
