/*
 * Reads JSON answers while tolerating unexpected shapes: member turns a missing key or a
 * non-object into null, and the other readers turn null into an empty text, zero or false. Lookups
 * can therefore be chained without checks in between.
 */
#include "engines/opencode/internal/answer_json.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.h"

namespace vexa::engines::opencode::internal {

using core::OJson;

std::string trimURL(std::string_view url) {
  std::string out = core::trim(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string textOf(const OJson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return core::trim(v.get<std::string>());
  return core::trim(core::encode(v));
}

const OJson& member(const OJson& object, const char* key) {
  // A miss returns this static null, which outlives the call. A hit refers into the caller's
  // object, so that object must outlive the returned reference.
  static const OJson kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

double numberOf(const OJson& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::string partsText(const OJson& message) {
  std::vector<std::string> texts;
  const OJson& parts = member(message, "parts");
  if (parts.is_array()) {
    for (const auto& p : parts) {
      const OJson& t = member(p, "text");
      if (!t.is_string()) continue;
      std::string s = core::trim(t.get<std::string>());
      if (!s.empty()) texts.push_back(std::move(s));
    }
  }
  return core::trim(core::join(texts, "\n"));
}

bool hasCompactionPart(const OJson& message) {
  const OJson& parts = member(message, "parts");
  if (!parts.is_array()) return false;
  for (const auto& p : parts) {
    if (core::asciiLower(textOf(member(p, "type"))) == "compaction") return true;
  }
  return false;
}

}  // namespace vexa::engines::opencode::internal
