// The stop requests both systems' process modules share: the stop signal a StopCatcher took, and the
// catchers to tell of it. Only the process module includes this.
#pragma once
#include <atomic>

namespace vantle::process::stops {

// The stop signal a StopCatcher took, 0 while no stop request is under way.
extern std::atomic<int> requested;
// Whether a StopCatcher lives (a first stop signal is then a request, not the end).
bool catching();
// Tells each living StopCatcher of the signal, outside the lock.
void notifyCatchers(int sig);

}  // namespace vantle::process::stops
