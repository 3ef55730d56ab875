// The user behind a loopback connection on Windows: the system's TCP table names the process that
// owns each connection (GetExtendedTcpTable), and that process's token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the IP helper needs its types.
#include <iphlpapi.h>
#include <sddl.h>

#include <vector>

#include "base/local_socket.h"
#include "base/win32.h"

namespace vantle::net {

namespace {

std::optional<std::string> sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

std::optional<std::string> userOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  std::vector<char> buf(512);
  DWORD size = 0;
  std::optional<std::string> out;
  if (::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size))
    out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  ::CloseHandle(token);
  return out;
}

// The process owning the IPv4 connection from `local` to `remote` (network byte order), or 0.
DWORD ownerOnce(const sockaddr_in& local, const sockaddr_in& remote) {
  std::vector<char> buf(1 << 16);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc =
        ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (row.dwLocalAddr == local.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
          row.dwRemoteAddr == remote.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == remote.sin_port)
        return row.dwOwningPid;
    }
    return 0;
  }
  return 0;
}

// A connection just accepted can be missing from the table or listed without its owner for a moment
// (seen under wine): looked up again a few times before the owner counts as unknown.
DWORD ownerOf(const sockaddr_in& local, const sockaddr_in& remote) {
  for (int attempt = 0;; ++attempt) {
    if (const DWORD pid = ownerOnce(local, remote); pid != 0 || attempt == 4) return pid;
    ::Sleep(25);
  }
}

}  // namespace

bool prepareListener(uintptr_t socket) {
  BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<char*>(&on), sizeof on) == 0;
}

std::string currentUser() {
  return userOf(::GetCurrentProcess()).value_or(std::string());
}

std::optional<std::string> loopbackPeerUser(uintptr_t socket) {
  sockaddr_storage mine{}, theirs{};
  int mineSize = sizeof mine, theirsSize = sizeof theirs;
  const auto s = static_cast<SOCKET>(socket);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mineSize) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0 || mine.ss_family != AF_INET ||
      theirs.ss_family != AF_INET)
    return std::nullopt;
  const auto& local = reinterpret_cast<const sockaddr_in&>(mine);
  const auto& remote = reinterpret_cast<const sockaddr_in&>(theirs);
  if ((ntohl(remote.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  // The peer's socket is the connection seen from the other end.
  const DWORD pid = ownerOf(remote, local);
  if (pid == 0) return std::nullopt;
  if (pid == ::GetCurrentProcessId()) return currentUser();
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  return userOf(process.get());
}

}  // namespace vantle::net
