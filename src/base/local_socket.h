// Loopback sockets as each system needs them: a listener that no other process can bind beside
// (address reuse for restarts on POSIX systems; SO_EXCLUSIVEADDRUSE on Windows, where address reuse
// would let a second server take the port), and the user behind an accepted connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vantle::net {

// Sets the listening socket's address options before it is bound. False when the system refused.
bool prepareListener(uintptr_t socket);
// The user running this process, as loopbackPeerUser names users.
std::string currentUser();
// The user owning the peer socket of a connected loopback socket (a uid on POSIX systems, a SID on
// Windows); nullopt when it cannot be told.
std::optional<std::string> loopbackPeerUser(uintptr_t socket);

}  // namespace vantle::net
