// Digests and random bytes on Windows: the system's CNG (BCrypt), which needs nothing beyond
// Windows itself.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "base/digest.h"
#include "base/digest_platform.h"
#include "base/error.h"

namespace vantle {

std::vector<unsigned char> randomBytes(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n && !BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(n),
                                             BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw Error("Random bytes unavailable");
  return buf;
}

std::string sha256Hex(std::string_view data) {
  // The algorithm provider is opened once and shared: its hash objects are independent.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h
                                                                                                  : nullptr;
  }();
  unsigned char md[32];
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = algorithm && BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  for (size_t done = 0; ok && done < data.size();) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
    ok = BCRYPT_SUCCESS(
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), n, 0));
    done += n;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, md, sizeof md, 0));
  if (hash) ::BCryptDestroyHash(hash);
  if (!ok) throw Error("SHA-256 unavailable");
  return toHex(md, sizeof md);
}

}  // namespace vantle
