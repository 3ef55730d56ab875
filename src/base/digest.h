// Digests and randomness through OpenSSL: SHA-256 and a CSPRNG for UUIDs and temp names.
#pragma once
#include <string>
#include <string_view>

namespace vantle {

std::string sha256Hex(std::string_view data);
// n random bytes as 2n lower-case hex digits.
std::string randomHex(size_t bytes);
// A random version-4 UUID in lower case.
std::string uuidV4();

}  // namespace vantle
