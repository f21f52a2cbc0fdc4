/*
 * Answers help requests and unknown words from the same command tables. A name is tried as an
 * operator command, then in the usage text, then as "help" itself, and only after that reported as
 * unknown with a suggestion.
 */
#include "cli/help.h"

#include <ostream>

#include "cli/entry.h"
#include "cli/operator_commands.h"
#include "core/text.h"

namespace vexa::cli {

std::string nearestCommand(std::string_view word) {
  constexpr std::size_t kMaxEdits = 2;
  std::string best;
  // Starts one past the limit, so the strict comparison below accepts 0 to 2 edits and keeps the
  // earlier of two equally near names.
  std::size_t best_distance = kMaxEdits + 1;
  for (const auto& name : commandNames()) {
    const std::size_t d = core::editDistance(word, name);
    // Without the length check, a one-letter word could match a short name by having its only
    // letter replaced.
    if (d < best_distance && d < word.size()) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

int reportUnknownCommand(std::string_view word, std::ostream& err) {
  err << "Unknown command: " << core::escapeControls(word) << "\n";
  if (std::string near = nearestCommand(word); !near.empty()) {
    err << "Did you mean \"vexa " << near << "\"?\n";
  }
  err << "Run \"vexa help\" for the list of commands.\n" << std::flush;
  return 1;
}

int runHelpCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << usageText() << std::flush;
    return 0;
  }
  const std::string& name = args.front();
  if (OperatorCommand run = findOperatorCommand(name)) {
    return run({"--help"}, OperatorEnv{.out = out, .err = err});
  }
  if (std::string usage = commandUsage(name); !usage.empty()) {
    out << "Usage:\n" << usage << std::flush;
    return 0;
  }
  if (name == "help") {
    out << "Usage: vexa help [command]\n" << std::flush;
    return 0;
  }
  return reportUnknownCommand(name, err);
}

}  // namespace vexa::cli
