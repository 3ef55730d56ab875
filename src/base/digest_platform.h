// What the digest module asks of each system (digest_posix.cpp, digest_windows.cpp).
#pragma once
#include <string>
#include <vector>

namespace vantle {

// n bytes from the system's CSPRNG; throws vantle::Error when it has none.
std::vector<unsigned char> randomBytes(size_t n);
std::string toHex(const unsigned char* data, size_t size);

}  // namespace vantle
