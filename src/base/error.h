// Errors: an operation that cannot do its job throws vantle::Error with the user-facing message.
// Refusals that carry data (capacity refusals with usage and reserve) use PayloadError.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vantle {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PayloadError : public Error {
 public:
  PayloadError(const std::string& message, std::string code, nlohmann::ordered_json payload)
      : Error(message), code(std::move(code)), payload(std::move(payload)) {}
  std::string code;
  nlohmann::ordered_json payload;
};

}  // namespace vantle
