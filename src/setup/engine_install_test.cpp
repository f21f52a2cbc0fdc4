#include "setup/engine_install.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "tests/support/console_capture.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

// A search path holding only fake programs that log their arguments.
struct FakePrograms {
  testing::TempDir dir;
  std::string bin = core::joinPath(dir.path(), "bin");
  testing::ScopedEnv path{"PATH", bin};
  FakePrograms() { (void)core::makeDirs(bin, 0755); }
  void program(const std::string& name, const std::string& body) {
    testing::writeScript(core::joinPath(bin, name),
                         "echo \"" + name + " $*\" >> " + log_path() + "\n" + body);
  }
  std::string log_path() const { return core::joinPath(dir.path(), "calls.log"); }
  std::string log() const { return core::readFile(log_path()).value_or(""); }
};

TEST(LoginCommand, Outcomes) {
  struct Case {
    const char* name;
    std::string provider;
    std::map<std::string, std::string> programs;
    int status;
    std::string out, err, calls;
  };
  const Case cases[] = {
      {"names match exactly",
       "Opencode",
       {},
       1,
       "",
       "Unknown engine: Opencode\nAvailable: opencode, llama.cpp, vllm, ollama\n",
       ""},
      {"claude logs in and verifies",
       "claude",
       {{"claude", "exit 0\n"}},
       0,
       "Re-authenticating claude...\n\u2713 claude authenticated\n",
       "",
       "claude auth login\nclaude --version\n"},
      {"login fails",
       "codex",
       {{"codex", "exit 2\n"}},
       1,
       "Re-authenticating codex...\n",
       "Auth failed: exit status 2\n",
       "codex auth login\n"},
      {"verification fails",
       "claude",
       {{"claude", "[ \"$1\" = --version ] && exit 1\nexit 0\n"}},
       1,
       "Re-authenticating claude...\n",
       "Verification failed: exit status 1\n",
       "claude auth login\nclaude --version\n"},
      {"ollama with a running server pulls the default model",
       "ollama",
       {{"ollama", "exit 0\n"}},
       0,
       "Re-authenticating ollama...\n\u2713 ollama authenticated\n",
       "",
       "ollama list\nollama pull qwen3.5:4b\nollama list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    for (const auto& [name, body] : c.programs) fake.program(name, body);
    testing::ConsoleCapture console;
    EXPECT_EQ(runLoginCommand(c.provider), c.status);
    EXPECT_EQ(console.out(), c.out);
    EXPECT_EQ(console.err(), c.err);
    EXPECT_EQ(fake.log(), c.calls);
  }
}

TEST(SetupProviders, Prerequisites) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string provider;
    std::string error;  // empty: met
  };
  const Case cases[] = {
      {"no node", {"npm"}, "claude", "Node.js required. Install from https://nodejs.org"},
      {"no npm", {"node"}, "codex", "npm required. Install from https://nodejs.org"},
      {"node and npm", {"node", "npm"}, "claude", ""},
      {"no curl", {}, "ollama", "curl is required to install ollama — please install curl first"},
      {"curl", {"curl"}, "ollama", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    for (const auto& p : c.programs) fake.program(p, "");
    for (const auto& p : newSetupProviders()) {
      if (p.Name != c.provider) continue;
      auto ok = p.CheckPrereqs();
      EXPECT_EQ(ok.has_value(), c.error.empty());
      if (!ok) {
        EXPECT_EQ(ok.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::setup
