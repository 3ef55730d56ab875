#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vantle::net {

namespace {

// An address as IPv6 bytes (IPv4 as ::ffff:a.b.c.d) and a port.
struct Endpoint {
  std::array<unsigned char, 16> address{};
  unsigned port = 0;
  bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
};

std::array<unsigned char, 16> mappedV4(const void* v4) {
  std::array<unsigned char, 16> out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& storage) {
  Endpoint e;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    e.address = mappedV4(&in.sin_addr);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

bool isLoopback(const Endpoint& e) {
  static const std::array<unsigned char, 16> V6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped =
      std::all_of(e.address.begin(), e.address.begin() + 10, [](unsigned char b) { return !b; }) &&
      e.address[10] == 0xff && e.address[11] == 0xff;
  return e.address == V6_LOOPBACK || (mapped && e.address[12] == 127);
}

// "0100007F:1A2B" (IPv4) or 32 hex digits and a port (IPv6): the kernel prints each 32-bit word of
// the address as the number it holds in this machine's byte order, so copying the number back into
// memory gives the address bytes.
std::optional<Endpoint> parseEndpoint(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (size_t word = 0; word < colon / 8; ++word) {
    char* end = nullptr;
    const std::string hex = text.substr(word * 8, 8);
    const uint32_t value = static_cast<uint32_t>(std::strtoul(hex.c_str(), &end, 16));
    if (end != hex.c_str() + 8) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  Endpoint e;
  e.address = colon == 8 ? mappedV4(bytes.data()) : bytes;
  char* end = nullptr;
  const std::string port = text.substr(colon + 1);
  e.port = static_cast<unsigned>(std::strtoul(port.c_str(), &end, 16));
  if (port.empty() || *end != '\0') return std::nullopt;
  return e;
}

// The owner of the socket listed in `table` with exactly these two ends.
std::optional<uid_t> ownerIn(const char* table, const Endpoint& own, const Endpoint& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state == "06" || state == "0A") continue;  // a closed (time-wait) socket lists no owner; a listener
    auto l = parseEndpoint(local);
    auto r = parseEndpoint(rem);
    if (l && r && *l == own && *r == remote && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::nullopt;
  auto ours = endpointOf(local);
  auto theirs = endpointOf(peer);
  if (!ours || !theirs || !isLoopback(*theirs)) return std::nullopt;
  // The peer's socket has the peer's address as its own and ours as its remote one; it is listed
  // in either table, whatever family this end has (an IPv6 socket may reach an IPv4 listener).
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = ownerIn(table, *theirs, *ours)) return uid;
  return std::nullopt;
}

}  // namespace vantle::net
