/*
 * Each typed reader builds on the one below it: envRaw copies what getenv returns, envText trims
 * that copy, and the integer, duration and boolean forms interpret the trimmed text. Unset and
 * blank variables therefore look the same to them. agentEnvironment bypasses these and walks
 * environ directly.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

extern char** environ;

namespace vexa::core {

std::optional<std::string> envRaw(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string envText(std::string_view name) {
  auto value = envRaw(name);
  return value ? trim(*value) : std::string();
}

std::int64_t envInt(std::string_view name, std::int64_t fallback) {
  return parseInt(envText(name)).value_or(fallback);
}

std::chrono::nanoseconds envDuration(std::string_view name, std::chrono::nanoseconds fallback) {
  return parseDuration(envText(name)).value_or(fallback);
}

bool envBool(std::string_view name) {
  const std::string value = asciiLower(envText(name));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

bool isWorkerOnlyEnv(std::string_view name) {
  return name.starts_with("VT_") || name == "OPENCODE_SERVER_PASSWORD";
}

std::vector<std::pair<std::string, std::string>> agentEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // Only the first '=' separates name from value, so "A=b=c" yields "A" and "b=c".
    if (eq == std::string_view::npos || isWorkerOnlyEnv(entry.substr(0, eq))) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace vexa::core
