// Settings read from the process environment, each in one of the forms the program uses.
//   std::string model = envText("VT_CODER_MODEL");                  // trimmed, "" when unset
//   std::int64_t notes = envInt("VT_KERNEL_MEMORY_MAX_NOTES", 200);  // fallback unless an integer
//   core::Duration t = envDuration("VT_VLLM_TIMEOUT", 600s);         // "90s", "10m", "1h30m"
//   bool allow = envBool("VT_ALLOW_SERVER_MAX_WORKERS");             // 1, on, yes, true
//   Command shell{.program = "bash", .env = agentEnvironment(), .clear_env = true};
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::core {

// The raw value, or nullopt when the variable is unset.
[[nodiscard]] std::optional<std::string> envRaw(std::string_view name);

// The value with Unicode white space trimmed from both ends; "" when unset.
[[nodiscard]] std::string envText(std::string_view name);

// The trimmed value as a decimal integer; fallback when unset, empty or not an integer.
[[nodiscard]] std::int64_t envInt(std::string_view name, std::int64_t fallback);

// The trimmed value as a duration text; fallback when unset, empty or not a duration.
[[nodiscard]] std::chrono::nanoseconds envDuration(std::string_view name,
                                                   std::chrono::nanoseconds fallback);

// True when the value, trimmed and lower-cased, is "1", "on", "yes" or "true"; anything else,
// unset included, is false.
[[nodiscard]] bool envBool(std::string_view name);

// True for the variables a program an agent drives must not inherit: every VT_ variable (the
// API token, the Gitea token and whatever other credential or setting of ours the worker was
// given) and OPENCODE_SERVER_PASSWORD (the worker's credential for a configured OpenCode).
[[nodiscard]] bool isWorkerOnlyEnv(std::string_view name);

// Our environment, in its order, without the worker-only variables: the whole environment of a
// shell or agent program (start it with clear_env and this as env), which adds only what that
// program needs on top of it.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> agentEnvironment();

}  // namespace vexa::core
