/*
 * Builds lower-case hex text and random identifiers on top of the platform's randomBytes.
 */
#include "base/digest.h"

#include <vector>

#include "base/digest_platform.h"

namespace vantle {

std::string toHex(const unsigned char* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so byte 0xa5 becomes "a5".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

std::string randomHex(size_t bytes) {
  auto buf = randomBytes(bytes);
  return toHex(buf.data(), buf.size());
}

std::string uuidV4() {
  auto b = randomBytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10; the 16 bytes give 32 hex
  // digits, grouped 8-4-4-4-12.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = toHex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vantle
