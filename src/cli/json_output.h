// The JSON documents of the commands' --json flag that are not server records: the engines
// detection found, and `vexa providers --json` built on it. Each command prints exactly one
// document (one line) on standard output.
//   out << core::encode(core::OJson{{"engines", enginesJSON(statuses)}}) << "\n";
#pragma once

#include <functional>
#include <iosfwd>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "engines/engine_status.h"

namespace vexa::cli {

// One object per engine: name, installed, authenticated, version, models, probe_url,
// probe_error (URLs redacted).
[[nodiscard]] core::OJson enginesJSON(const std::vector<engines::ProviderStatus>& statuses);

// `vexa providers --json`: {"engines": [...]}; 0, or core::kInterruptedStatus without a
// document when ctx ends during detection.
using DetectEngines = std::function<std::vector<engines::ProviderStatus>(const core::Context&)>;
int runProvidersJSON(std::ostream& out, const core::Context& ctx, const DetectEngines& detect);

}  // namespace vexa::cli
