#include "setup/engine_detection.h"

#include <ostream>
#include <thread>

#include "core/signals.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "engines/local_llm/served_config.h"

namespace vexa::setup {

namespace {

// Runs a probe program to its end with both outputs together; nullopt unless it exited 0.
std::optional<std::string> probeProgram(const core::Context& ctx, std::string program,
                                        std::vector<std::string> args) {
  core::Command cmd{.program = std::move(program), .args = std::move(args)};
  auto res = core::runProcess(ctx, std::move(cmd));
  if (!res || !res->ok()) return std::nullopt;
  return core::trim(res->output);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string parseVersion(std::string_view output) {
  auto lines = core::split(output, "\n");
  std::string last =
      core::trim(lines.empty() ? std::string_view() : std::string_view(lines.back()));
  for (const auto& field : core::fields(last)) {
    std::string_view f = field;
    if (f.starts_with('v')) f.remove_prefix(1);
    if (!f.empty() && isDigit(f.front())) return std::string(f);
  }
  return last;
}

std::vector<std::string> parseOllamaModels(std::string_view output) {
  std::vector<std::string> models;
  for (const auto& raw : core::split(core::trim(output), "\n")) {
    std::string line = core::trim(raw);
    if (line.empty() || core::asciiLower(line).starts_with("name")) continue;
    auto f = core::fields(line);
    std::string name = f.front();
    if (name.ends_with(":latest")) name.resize(name.size() - std::string_view(":latest").size());
    models.push_back(std::move(name));
  }
  return models;
}

ProviderStatus detectOpenCode(const core::Context& ctx) {
  ProviderStatus status{.Name = "opencode"};
  if (auto out = probeProgram(ctx, "opencode", {"--version"})) {
    status.Installed = true;
    status.Version = parseVersion(*out);
  }
  return status;
}

ProviderStatus detectOllama(const core::Context& ctx) {
  ProviderStatus status{.Name = "ollama"};
  if (auto out = probeProgram(ctx, "ollama", {"list"})) {
    status.Installed = true;
    status.Models = parseOllamaModels(*out);
  }
  return status;
}

std::vector<ProviderStatus> DetectProviders(const core::Context& ctx) {
  std::vector<ProviderStatus> result(4);
  {
    // Each thread writes only its own slot; leaving the scope joins all four.
    std::jthread opencode([&] { result[0] = detectOpenCode(ctx); });
    std::jthread llama([&] { result[1] = engines::local_llm::detectServedLLM("llama.cpp", ctx); });
    std::jthread vllm([&] { result[2] = engines::local_llm::detectServedLLM("vllm", ctx); });
    std::jthread ollama([&] { result[3] = detectOllama(ctx); });
  }
  return result;
}

std::vector<std::string> installedEngineNames(const std::vector<ProviderStatus>& statuses) {
  std::vector<std::string> names;
  for (const auto& s : statuses) {
    if (s.Installed) names.push_back(s.Name);
  }
  return names;
}

int runProvidersCommand(std::ostream& out, const core::Context& ctx) {
  out << "Detecting Ventrel engines:\n" << std::flush;
  auto statuses = DetectProviders(ctx);
  // Interrupted probes say nothing true about the engines.
  if (ctx.Done()) return core::kInterruptedStatus;
  for (const auto& status : statuses) out << status.String() << "\n";
  out << std::flush;
  return 0;
}

}  // namespace vexa::setup
