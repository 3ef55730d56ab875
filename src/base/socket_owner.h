// Who is at the other end of a loopback TCP connection. A connection from 127.0.0.0/8 or ::1 comes
// from a process on this machine (in this network namespace); the kernel lists every TCP socket
// with the user that owns it (/proc/net/tcp and /proc/net/tcp6 on Linux), so the user behind a
// connection is the owner of the socket whose own address is the connection's remote end and whose
// remote address is the connection's local end.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace vantle::net {

// The user owning the peer socket of the connected socket `fd`; nullopt when it cannot be told (no
// such socket listed, the peer already gone, a peer that is not on this machine, or a system
// without the listing).
std::optional<uid_t> loopbackPeerUid(int fd);

}  // namespace vantle::net
