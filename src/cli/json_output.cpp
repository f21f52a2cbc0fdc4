/*
 * Builds the engine list as JSON and prints it as a single line, with the detection passed in by
 * the caller.
 */
#include "cli/json_output.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "core/signals.h"
#include "core/url.h"

namespace vexa::cli {

core::OJson enginesJSON(const std::vector<engines::ProviderStatus>& statuses) {
  core::OJson list = core::OJson::array();
  for (const auto& s : statuses) {
    list.push_back(core::OJson{{"name", s.Name},
                               {"installed", s.Installed},
                               {"authenticated", s.Authenticated},
                               {"version", s.Version},
                               {"models", s.Models},
                               {"probe_url", core::redactURL(s.ProbeURL)},
                               {"probe_error", core::redactURL(s.ProbeError)}});
  }
  return list;
}

int runProvidersJSON(std::ostream& out, const core::Context& ctx, const DetectEngines& detect) {
  auto statuses = detect(ctx);
  // Checked before printing, because a detection cut short may have given an incomplete list.
  if (ctx.Done()) return core::kInterruptedStatus;
  out << core::encode(core::OJson{{"engines", enginesJSON(statuses)}}) << "\n" << std::flush;
  return 0;
}

}  // namespace vexa::cli
