// `vexa help [command]` and the answer to a command word nobody knows: the usage text, one
// command's help (what it does, arguments, flags with defaults, examples), or the nearest
// command's name instead of the whole usage.
//   if (command == "help") return runHelpCommand({args.begin() + 1, args.end()}, out, err);
//   return reportUnknownCommand(command, err);  // "Did you mean \"vexa status\"?"
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::cli {

// No argument: the usage text to `out`, 0. A known command: its help to `out`, 0. An unknown
// one: as reportUnknownCommand.
int runHelpCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "Unknown command: WORD", "Did you mean \"vexa NAME\"?" when a command is within two edits, and
// where the list of commands is, to `err`; gives 1.
int reportUnknownCommand(std::string_view word, std::ostream& err);

// The known command within two edits of `word` (and nearer than its length), the first of
// equals in usage order; empty when none.
[[nodiscard]] std::string nearestCommand(std::string_view word);

}  // namespace vexa::cli
