// Digests and random bytes on POSIX systems: OpenSSL's libcrypto, loaded on first use, and the
// kernel's CSPRNG.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/digest.h"
#include "base/digest_platform.h"
#include "base/error.h"
#include "base/library.h"

namespace vantle {

// The kernel's CSPRNG (the source OpenSSL seeds from); blocks only before the pool is ready at boot.
std::vector<unsigned char> randomBytes(size_t n) {
  std::vector<unsigned char> buf(n);
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(buf.data() + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Error("Random bytes unavailable");
    filled += static_cast<size_t>(got);
  }
  return buf;
}

// libcrypto is loaded when a digest is first needed rather than at start-up, which it would
// otherwise slow for every command.
namespace {

struct CryptoApi {
  EVP_MD_CTX* (*ctxNew)();
  void (*ctxFree)(EVP_MD_CTX*);
  const EVP_MD* (*sha256)();
  int (*digestInit)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*digestUpdate)(EVP_MD_CTX*, const void*, size_t);
  int (*digestFinal)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  bool ok = false;
};

using library::bind;

const CryptoApi& crypto() {
  static const CryptoApi api = [] {
    CryptoApi a{};
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    a.ok = bind(lib, "EVP_MD_CTX_new", a.ctxNew) && bind(lib, "EVP_MD_CTX_free", a.ctxFree) &&
           bind(lib, "EVP_sha256", a.sha256) && bind(lib, "EVP_DigestInit_ex", a.digestInit) &&
           bind(lib, "EVP_DigestUpdate", a.digestUpdate) && bind(lib, "EVP_DigestFinal_ex", a.digestFinal);
    return a;
  }();
  return api;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  const CryptoApi& api = crypto();
  if (!api.ok) throw Error("SHA-256 unavailable");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(api.ctxNew(), api.ctxFree);
  if (!ctx || api.digestInit(ctx.get(), api.sha256(), nullptr) != 1 ||
      api.digestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      api.digestFinal(ctx.get(), md, &len) != 1) {
    throw Error("SHA-256 unavailable");
  }
  return toHex(md, len);
}

}  // namespace vantle
