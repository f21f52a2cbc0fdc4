// The planner's checks of the actions an agent queues: candidate ids turned into scope entries
// and the scope of a create_task action validated and normalised.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "runtime/planner/planner_kernel.h"

using namespace vexa;

namespace {

// Empty from, to and ops are left out rather than written as empty values, so an entry without
// them goes back to the validator without them.
core::OJson toJson(const runtime::plannerScopeEntry& e) {
  core::OJson out = core::OJson::object();
  out["path"] = e.Path;
  out["kind"] = e.Kind;
  if (!e.From.empty()) out["from"] = e.From;
  if (!e.To.empty()) out["to"] = e.To;
  if (!e.Ops.empty()) out["ops"] = e.Ops;
  return out;
}

// Compares by position, so a second pass that only reorders the entries counts as a difference.
// The size test comes first and keeps b[i] in range.
bool same(const std::vector<runtime::plannerScopeEntry>& a,
          const std::vector<runtime::plannerScopeEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Path != b[i].Path || a[i].Kind != b[i].Kind || a[i].From != b[i].From ||
        a[i].To != b[i].To || a[i].Ops != b[i].Ops) {
      return false;
    }
  }
  return true;
}

// Only scope_files is carried into the second pass; whatever else the fuzzed action held is
// dropped, so the normalised entries must pass on their own. A refusal is an accepted outcome as
// long as it carries the expected code.
void validate(const core::OJson& action) {
  auto scope = runtime::validateScopedTask(action);
  if (!scope) {
    fuzz::Check(scope.error().Code == "invalid_completion", "unexpected refusal code");
    return;
  }
  fuzz::Check(!scope->empty(), "an accepted scope without entries");
  // The normalised entries pass again unchanged.
  core::OJson files = core::OJson::array();
  for (const auto& e : *scope) files.push_back(toJson(e));
  auto again = runtime::validateScopedTask(core::OJson{{"scope_files", files}});
  // Check aborts on failure, so the next line never dereferences an empty result.
  fuzz::Check(again.has_value(), "normalised scope refused");
  fuzz::Check(same(*again, *scope), "normalising scope twice differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<runtime::plannerCandidateFile> candidates = {
      {.ID = 0, .Path = "src/main.cpp", .Kind = "existing"},
      {.ID = 1, .Path = "src/new_file.cpp", .Kind = "new"},
      {.ID = 2, .Path = "docs/notes.md", .Kind = "existing"},
  };
  auto action = core::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!action) return 0;
  validate(*action);

  // findMember is asked only about objects. Any other JSON value, or an object without files_list,
  // goes on as null, so the conversion is tried without a list too.
  const core::OJson* list = action->is_object() ? core::findMember(*action, "files_list") : nullptr;
  auto files = runtime::scopeFilesFromCandidateIDs(list ? *list : core::OJson(), candidates);
  if (!files) {
    fuzz::Check(files.error().Code == "invalid_completion", "unexpected refusal code");
    return 0;
  }
  // Scope made from known candidates is always valid.
  auto scope = runtime::validateScopedTask(core::OJson{{"scope_files", *files}});
  fuzz::Check(scope.has_value(), "scope from candidate ids refused");
  return 0;
}
