// `vexa completion bash|zsh|fish`: a shell completion script for the commands, their flags and
// their fixed words (service status|start|...). Everything is read from the help texts
// (usageText, commandUsage and each command's --help), so the scripts follow every change to
// a command or a flag.
//   source <(vexa completion bash)
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vexa::cli {

// What completes after one command word; the entry with an empty command is what completes
// in first place (the long-running client's flags).
struct CompletionSpec {
  std::string command;
  std::string summary;                   // the usage text's comment for it
  std::vector<std::string> flags;        // "--server", ...
  std::vector<std::string> value_flags;  // those of flags that take a value
  std::vector<std::string> words;        // fixed arguments: "status", "start", ...
};

// The first-place entry, then one per command in usage order.
[[nodiscard]] std::vector<CompletionSpec> completionSpecs();

[[nodiscard]] std::string bashCompletion(const std::vector<CompletionSpec>& specs);
[[nodiscard]] std::string zshCompletion(const std::vector<CompletionSpec>& specs);
[[nodiscard]] std::string fishCompletion(const std::vector<CompletionSpec>& specs);

// The command: the script of the named shell to `out`, 0; no or another shell: the usage line
// to `err`, 2.
int runCompletionCommand(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err);

}  // namespace vexa::cli
