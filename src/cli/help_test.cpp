/*
 * Checks the help texts by exact comparison, the suggestions for mistyped commands, and the
 * agreement between three descriptions of the flags: each command's own help, the usage text and
 * the README table. The help output is taken as the truth in that last comparison, and the other
 * two are parsed and held against it.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "cli/entry.h"
#include "core/build_info.h"
#include "core/files.h"

namespace vexa::cli {
namespace {

struct Printed {
  int status;
  std::string out, err;
};

// Gives the two streams separately, so a case can show that an error leaves standard output empty
// and that help leaves standard error empty.
Printed help(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = runHelpCommand(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(HelpCommand, Run) {
  // The whole text is spelled out, so a change to a flag, a default or the column layout has to be
  // repeated here. Only the default server comes from its constant, and changing that constant
  // does not break the test.
  const std::string want =
      "Usage: vexa run [flags] \"title\"\n"
      "\n"
      "Creates a task and, unless --wait=false, waits for it to end and prints its status and\n"
      "result.\n"
      "\n"
      "Arguments:\n"
      "  title                the task's title; write -- before a title that starts with a dash\n"
      "\n"
      "Flags:\n"
      "  --server URL         VT server URL (default: the configuration file's server, else " +
      std::string(core::DefaultServerURL) +
      ")\n"
      "  --api-key KEY        VT API key (default: VT_API_KEY, else the configuration file's "
      "token)\n"
      "  --wait               Wait for task to complete (default true)\n"
      "  --priority N         Task priority (default 3)\n"
      "  --description TEXT   Task description\n"
      "  --scope PATH         A file the task may change, repeatable; new:PATH for one it may "
      "create\n"
      "  --json               Print one JSON document on standard output (default false)\n"
      "\n"
      "Examples:\n"
      "  vexa run \"Add a greeting\"\n"
      "  vexa run \"Fix the login page\" --priority 5 --wait=false\n"
      "  vexa run \"Add hello.txt\" --description \"Write hello\" --scope new:hello.txt\n";
  Printed p = help({"run"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, want);
  EXPECT_EQ(p.err, "");
}

TEST(HelpCommand, OtherForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The first row compares with usageText() itself and so checks only that the text is passed on
  // unchanged. The misspelled word in the last row must give status 1 and leave standard output
  // empty.
  const Case cases[] = {
      {"no command", {}, 0, usageText(), ""},
      {"a command without flags of its own", {"install"}, 0,
       "Usage:\n  vexa install                         # register as background service\n", ""},
      {"unknown command", {"stauts"}, 1, "",
       "Unknown command: stauts\nDid you mean \"vexa status\"?\n"
       "Run \"vexa help\" for the list of commands.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Printed p = help(c.args);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(UnknownCommand, SuggestsTheNearest) {
  struct Case {
    const char* name;
    std::string word, want;
  };
  // "x" has length 1, so a suggestion would need a distance below 1, which is an exact match.
  // "frobnicate" is long enough but has no command within two edits.
  const Case cases[] = {
      {"swapped letters", "cancle", "cancel"},    {"one letter missing", "queu", "queue"},
      {"one letter wrong", "revew", "review"},     {"help itself", "hepl", "help"},
      {"nothing close", "frobnicate", ""},         {"too short to guess", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearestCommand(c.word), c.want);
    std::ostringstream err;
    EXPECT_EQ(reportUnknownCommand(c.word, err), 1);
    // An empty want drops the middle line altogether, so the unknown-command line is followed
    // directly by the pointer to the list.
    const std::string suggestion =
        c.want.empty() ? "" : "Did you mean \"vexa " + c.want + "\"?\n";
    EXPECT_EQ(err.str(), "Unknown command: " + c.word + "\n" + suggestion +
                             "Run \"vexa help\" for the list of commands.\n");
  }
}

// The flags ("--name") a text names, without their values.
std::set<std::string> flagsIn(std::string_view text) {
  // The match ends at the first character that is neither a lower-case letter nor a dash, so
  // "--wait=false" gives "--wait".
  static const std::regex kFlag("--[a-z][a-z-]*");
  std::set<std::string> flags;
  // The regex iterator walks std::string iterators and keeps them between steps, so the text needs
  // a string that outlives the loop.
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kFlag); it != std::sregex_iterator();
       ++it) {
    flags.insert(it->str());
  }
  return flags;
}

// The usage text and the README's command table name only flags an operator command has, and
// the table names every flag of its own (the shared --server and --api-key are told of below
// the table).
TEST(HelpCommand, UsageAndReadmeAgreeWithTheFlags) {
  auto readme = core::readFile(std::string(VEXA_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  for (const char* name : {"status", "review", "logs", "queue", "run", "cancel"}) {
    SCOPED_TRACE(name);
    const std::string help_text = help({name}).out;
    // Keeps the newline before the heading, so that every flag line in the section is preceded by
    // one, as the search below expects.
    const std::string flags_part = help_text.substr(help_text.find("\nFlags:\n"));
    std::set<std::string> real;
    for (const auto& flag : flagsIn(flags_part.substr(0, flags_part.find("\nExamples:")))) {
      // A flag counts as real only where it opens an indented line, followed by a space or the
      // line's end. One merely mentioned in another flag's description is left out.
      if (flags_part.find("\n  " + flag + " ") != std::string::npos ||
          flags_part.find("\n  " + flag + "\n") != std::string::npos) {
        real.insert(flag);
      }
    }
    // Shows that the section was really parsed. With an empty set the last loop below would have
    // nothing to check and would pass.
    ASSERT_TRUE(real.contains("--server")) << help_text;
    for (const auto& flag : flagsIn(commandUsage(name))) {
      EXPECT_TRUE(real.contains(flag)) << flag << " in the usage text";
    }
    // The leading newline ties the match to the start of a table line, and the missing closing
    // backtick leaves room for arguments after the command's name.
    const std::string row_start = "\n| `vexa " + std::string(name);
    const auto at = readme->find(row_start);
    ASSERT_NE(at, std::string::npos);
    // Here at is the newline before the row. With that at 100 and the next newline at 160, the row
    // starts at 101 and is 160 - 100 - 1 = 59 characters long.
    const std::string row = readme->substr(at + 1, readme->find('\n', at + 1) - at - 1);
    const auto in_row = flagsIn(row);
    for (const auto& flag : in_row) EXPECT_TRUE(real.contains(flag)) << flag << " in " << row;
    for (const auto& flag : real) {
      if (flag == "--server" || flag == "--api-key") continue;
      EXPECT_TRUE(in_row.contains(flag)) << flag << " missing from " << row;
    }
  }
}

}  // namespace
}  // namespace vexa::cli
