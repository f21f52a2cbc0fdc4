/*
 * Checks the completion scripts by using them: the bash script is written to a file, parsed, then
 * sourced into a real bash that runs its function on prepared words, while the zsh and fish
 * scripts are searched for expected lines. script() fetches each text through
 * runCompletionCommand, and bashCompletes() sets the COMP_ variables. The expected flags and words
 * repeat what the help texts say, so a change to a command's help can require a change here. The
 * machine needs a bash.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/entry.h"
#include "core/subprocess.h"
#include "tests/support/test_env.h"

namespace vexa::cli {
namespace {

// Both checks are non-fatal, so a failure is recorded and the text is still returned.
std::string script(const char* shell) {
  std::ostringstream out, err;
  EXPECT_EQ(runCompletionCommand({shell}, out, err), 0);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// What bash offers for the words typed so far (the last one being completed), with the
// script sourced into a fresh non-interactive bash. With a line, COMP_LINE is set to it and
// COMP_POINT to its end, as bash does; words are then split as bash splits them.
std::string bashCompletes(const std::string& path, const std::string& words,
                          const std::string& line = "") {
  // words goes in unquoted and bash splits it, so '' stands for an empty last word; the last index
  // becomes COMP_CWORD.
  std::string program =
      "source " + path + "; COMP_WORDS=(" + words + "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); ";
  // line sits in single quotes and must not contain one itself.
  if (!line.empty()) program += "COMP_LINE='" + line + "'; COMP_POINT=${#COMP_LINE}; ";
  // With an empty COMPREPLY, printf still prints its format once, so no offer reads as "\n".
  program += "_vexa; printf '%s\\n' \"${COMPREPLY[@]}\"";
  auto res = core::runProcess(core::Context(),
                              core::Command{.program = "bash", .args = {"--norc", "-c", program}});
  EXPECT_TRUE(res && res->ok()) << (res ? res->output : res.error().message());
  return res ? res->output : "";
}

TEST(Completion, BashScriptParsesAndCompletes) {
  testing::TempDir dir;
  const std::string path = dir.file("vexa.bash", script("bash"));
  // -n parses the script without running it.
  auto syntax =
      core::runProcess(core::Context(), core::Command{.program = "bash", .args = {"-n", path}});
  ASSERT_TRUE(syntax.has_value());
  EXPECT_TRUE(syntax->ok()) << syntax->output;

  struct Case {
    const char* name;
    std::string words, want, line = "";
  };
  // In the case of the split URL the script reads the line, not the words: it gets vexa, --server,
  // the whole URL and qu, and drops the unfinished qu. --server skips its value, cmd stays empty,
  // and the command names are offered for "qu".
  const Case cases[] = {
      {"a command", "vexa sta", "status\n"},
      {"a command's flag", "vexa queue --js", "--json\n"},
      {"a flag after another", "vexa logs --limit 5 --li", "--limit\n"},
      {"a fixed word", "vexa service st", "status\nstart\nstop\n"},
      {"a first-place flag", "vexa --max", "--max-workers\n"},
      {"the shells", "vexa completion ''", "bash\nzsh\nfish\n"},
      {"a command after a flag's value", "vexa --server http://h sta", "status\n"},
      {"a flag's value", "vexa logs --limit ''", "\n"},
      {"a command after a flag's value given with =", "vexa --server=http://h sta", "status\n"},
      {"a URL bash split at its colons", "vexa --server http : //h : 9000 qu", "queue\n",
       "vexa --server http://h:9000 qu"},
      {"a line that ends in a blank", "vexa logs ''", "--server\n--api-key\n--limit\n--json\n",
       "vexa logs "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bashCompletes(path, c.words, c.line), c.want);
  }
}

// The scripts are made from the help texts: every command and every flag a command's help
// shows is in them.
TEST(Completion, FollowsTheHelp) {
  const auto specs = completionSpecs();
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.front().command, "");
  // An unknown name fails the test and gives an empty entry, so the comparisons that follow can
  // still run.
  auto spec = [&](std::string_view name) {
    for (const auto& s : specs) {
      if (s.command == name) return s;
    }
    ADD_FAILURE() << "no entry for " << name;
    return CompletionSpec{};
  };
  EXPECT_EQ(spec("logs").flags,
            (std::vector<std::string>{"--server", "--api-key", "--limit", "--json"}));
  EXPECT_EQ(spec("doctor").flags, (std::vector<std::string>{"--server", "--api-key", "--json"}));
  EXPECT_EQ(spec("providers").flags, std::vector<std::string>{"--json"});
  // Only flags shown with a value name count: --wait and --json, which run also has, are absent.
  EXPECT_EQ(spec("run").value_flags,
            (std::vector<std::string>{"--server", "--api-key", "--priority", "--description",
                                      "--scope"}));
  EXPECT_EQ(spec("autostart").words, (std::vector<std::string>{"enable", "disable", "status"}));
  EXPECT_EQ(spec("").flags,
            (std::vector<std::string>{"--server", "--dc", "--hdc", "--api-key", "--no-update",
                                      "--worker", "--max-workers", "--browser-allow-file-urls"}));

  const std::string zsh = script("zsh"), fish = script("fish");
  for (const auto& name : commandNames()) {
    SCOPED_TRACE(name);
    EXPECT_NE(zsh.find("    '" + name + ":"), std::string::npos);
    EXPECT_NE(fish.find("complete -c vexa -n __fish_use_subcommand -a '" + name + "'"),
              std::string::npos);
  }
  EXPECT_NE(zsh.find("    'run') compadd -- --wait --server --api-key --priority --description "
                     "--scope --json ;;\n"),
            std::string::npos);
  EXPECT_NE(fish.find("complete -c vexa -n '__fish_seen_subcommand_from run' -l scope\n"),
            std::string::npos);
}

TEST(Completion, UnknownShell) {
  // No argument and an unsupported shell end alike; out stays empty, so a shell that sources it
  // runs nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"tcsh"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(runCompletionCommand(args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Usage: vexa completion bash|zsh|fish\n");
  }
}

}  // namespace
}  // namespace vexa::cli
