#include "base/json.h"

#include <algorithm>
#include <cmath>

#include "base/files.h"

namespace vantle::json {

std::string dumpFile(const Json& value) {
  return dumpPretty(value) + "\n";
}

std::string dumpPretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json parse(std::string_view text) {
  return Json::parse(text.begin(), text.end());
}

std::optional<Json> tryParse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> readFile(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  return tryParse(*text);
}

std::optional<Json> readObjectFile(const std::string& path) {
  auto value = readFile(path);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string getString(const Json& obj, const char* key, const std::string& fallback) {
  auto v = optString(obj, key);
  return v ? *v : fallback;
}

std::optional<std::string> optString(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> optNumber(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double getNumber(const Json& obj, const char* key, double fallback) {
  auto v = optNumber(obj, key);
  return v ? *v : fallback;
}

std::optional<bool> optBool(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool getBool(const Json& obj, const char* key, bool fallback) {
  auto v = optBool(obj, key);
  return v ? *v : fallback;
}

int64_t toWhole(double value, int64_t fallback, int64_t lo, int64_t hi) {
  if (std::isnan(value)) return fallback;
  const double limited = std::clamp(std::trunc(value), static_cast<double>(lo), static_cast<double>(hi));
  return static_cast<int64_t>(limited);
}

int64_t getWhole(const Json& obj, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  auto v = optNumber(obj, key);
  return v ? toWhole(*v, fallback, lo, hi) : fallback;
}

Json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

Json optional(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

}  // namespace vantle::json
