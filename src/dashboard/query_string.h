// Decoding a request target's query the way browsers encode forms: "name=value" pairs joined by "&",
// "+" for a space and "%XX" for a byte. Pure text work, no HTTP library.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace vantle::dashboard {

// One name or value: "+" is a space, "%XX" a byte, a malformed escape stays as it is.
std::string decodeQueryPart(std::string_view text);

// The decoded values of a query (the text after "?"); the first of a repeated name wins, a pair
// without "=" has an empty value and empty pairs are skipped.
std::map<std::string, std::string> parseQuery(std::string_view query);

}  // namespace vantle::dashboard
