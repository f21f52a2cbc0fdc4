// The tolerant readers of server records: scope entries (bare paths or objects), the boolean
// written as text or number, the records that carry them, and the coder kernel's own scope.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "api/records/records.h"
#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "runtime/coder/coder_kernel.h"

using namespace vexa;

namespace {

bool sameEntry(const api::ScopeFileEntry& a, const api::ScopeFileEntry& b) {
  return a.Path == b.Path && a.Kind == b.Kind && a.Ops == b.Ops && a.From == b.From && a.To == b.To;
}

void scopeEntries(const core::OJson& value) {
  auto entries = api::decodeScopeFileEntries(value);
  if (!entries) return;
  for (const api::ScopeFileEntry& entry : *entries) {
    fuzz::Check(!entry.Kind.empty(), "a scope entry without a kind");
    // What the worker writes back reads as the same entry.
    auto again = api::decodeScopeFileEntry(api::toJson(entry));
    fuzz::Check(again.has_value(), "an encoded scope entry does not decode");
    fuzz::Check(sameEntry(*again, entry), "scope entry changes on a round trip");
  }
}

void coderScope(const core::OJson& value) {
  auto scope = runtime::decodeCoderScope(value);
  if (!scope) return;
  auto normal = runtime::normalizeCoderScope(*scope);
  fuzz::Check(runtime::normalizeCoderScope(normal) == normal, "scope normalising twice differs");
  // The state file keeps the normalised scope; reading it back gives the same permissions.
  auto reread = runtime::decodeCoderScope(runtime::toJson(normal));
  fuzz::Check(reread.has_value(), "a saved scope does not decode");
  fuzz::Check(runtime::normalizeCoderScope(*reread) == normal, "saved scope reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = core::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  (void)api::normalizeJSONBool(&*value);
  scopeEntries(*value);
  coderScope(*value);
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      (void)api::normalizeJSONBool(&member);
      scopeEntries(member);
    }
    if (auto project = api::decodeProject(*value)) (void)api::toJson(*project);
    if (auto task = api::decodeTask(*value)) (void)core::encode(api::toJson(*task));
  }
  (void)api::decodeTasks(*value);
  (void)api::decodeWorkstreams(*value);
  return 0;
}
