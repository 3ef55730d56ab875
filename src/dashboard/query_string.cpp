/*
 * Decodes form-encoded query text. decodeQueryPart turns "+" into a space and each valid %XX
 * escape into a byte, and parseQuery splits the text on "&" and "=" and decodes each side into a
 * sorted map.
 */
#include "dashboard/query_string.h"

namespace vantle::dashboard {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit, so the escape is left as it is.
  return -1;
}

}  // namespace

std::string decodeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Consecutive or trailing "&" give empty pairs, which are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = decodeQueryPart(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
    values.emplace(std::move(name), std::move(value));  // the first of a repeated name wins
  }
  return values;
}

}  // namespace vantle::dashboard
