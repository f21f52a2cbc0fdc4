// `vexa doctor`: checks what worker mode needs on this machine (git and rg, an engine, the
// server and the key, the kernel socket directory, ~/.vntrl) and what helps around it (openat2,
// the user service, autostart), one line each with what fixes a failure. The probes run in
// parallel under one deadline; every probe of the outside world is injectable.
//   DoctorOptions options;                       // the real machine
//   return runDoctor({"--json"}, env, options);  // 0 when worker mode can start
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/operator_commands.h"
#include "core/context.h"
#include "core/error.h"
#include "core/subprocess.h"
#include "engines/engine_status.h"

namespace vexa::cli {

// A failed check that worker mode needs is Fail; one it can do without is Warn.
enum class CheckState { Ok, Warn, Fail };

struct DoctorCheck {
  std::string name;  // stable identifier: "git", "engine.ollama", "server", ...
  CheckState state = CheckState::Ok;
  std::string detail;  // what was found, as printed after the name
  std::string fix;     // the command or setting that mends it; empty when Ok
};

// The outside world the checks look at; the defaults are the real machine.
struct DoctorOptions {
  // Bound on all probes together.
  core::Duration budget = std::chrono::seconds(3);
  // Runs a program found on PATH to its end (or until ctx ends).
  std::function<core::Result<core::ProcessResult>(const core::Context&, const std::string& program,
                                                  const std::vector<std::string>& args)>
      runProgram;
  // Asks a served engine ("llama.cpp" or "vllm") for its models.
  std::function<engines::ProviderStatus(std::string_view provider, const core::Context&)>
      probeServed;
  std::string socketDir;                       // empty: the worker's kernel socket directory
  uid_t socketOwner = static_cast<uid_t>(-1);  // -1: the effective user
  std::function<bool()> openat2Supported;
  // The user service: whether its unit is installed and whether it runs.
  std::function<bool()> serviceInstalled;
  std::function<bool(const core::Context&)> serviceRunning;
  std::function<bool()> autostartEnabled;
  std::string vntrlDir;  // empty: ~/.vntrl
  // Free bytes on the file system holding a path.
  std::function<core::Result<std::uint64_t>(const std::string& path)> freeBytes;
  std::uint64_t minFreeBytes = std::uint64_t{1} << 30;
};

// Each check in a fixed order; blocks at most about options.budget.
[[nodiscard]] std::vector<DoctorCheck> runDoctorChecks(const std::string& serverURL,
                                                       const std::string& apiKey,
                                                       const core::Context& ctx,
                                                       const DoctorOptions& options);

// The command with its own flags (--server, --api-key, --json); 0 only when no check Fails,
// 1 otherwise, 2 on a bad flag.
int runDoctor(const std::vector<std::string>& args, const OperatorEnv& env,
              const DoctorOptions& options);
// runDoctor on the real machine.
int runDoctorCommand(const std::vector<std::string>& args, const OperatorEnv& env);

// Why a request to the server got no answer, from the transport's error: "DNS", "refused",
// "TLS", "timeout" or "network".
[[nodiscard]] std::string_view transportFailureKind(const core::Error& err);

}  // namespace vexa::cli
