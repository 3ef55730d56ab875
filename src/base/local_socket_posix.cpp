/*
 * POSIX side of the local-socket helpers: listeners get SO_REUSEADDR, and users are named by
 * numeric effective uid, the peer's taken from loopbackPeerUid.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "base/local_socket.h"
#include "base/socket_owner.h"

namespace vantle::net {

bool prepareListener(uintptr_t socket) {
  int on = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

std::string currentUser() {
  return std::to_string(::geteuid());
}

std::optional<std::string> loopbackPeerUser(uintptr_t socket) {
  auto uid = loopbackPeerUid(static_cast<int>(socket));
  if (!uid) return std::nullopt;
  return std::to_string(*uid);
}

}  // namespace vantle::net
