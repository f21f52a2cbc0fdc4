#include "setup/engine_detection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

// A search path holding only the fake programs a test writes, and served-model settings that
// point at a fake server, so nothing of the machine's own engines is seen.
struct FakeEngines {
  TempDir dir;
  std::string bin = core::joinPath(dir.path(), "bin");
  FakeServer models;
  ScopedEnv path{"PATH", bin};
  ScopedEnv llama{"VT_LLAMA_CPP_BASE_URL", models.url() + "/llama/v1"};
  ScopedEnv vllm{"VT_VLLM_BASE_URL", models.url() + "/vllm/v1"};
  ScopedEnv legacy{"VT_LOCAL_LLM_BASE_URL", std::nullopt};

  FakeEngines() { (void)core::makeDirs(bin, 0755); }
  void program(const std::string& name, const std::string& body) {
    testing::writeScript(core::joinPath(bin, name), body);
  }
};

TEST(ProviderStatus, DisplayLines) {
  struct Case {
    const char* name;
    ProviderStatus status;
    std::string line;
  };
  const Case cases[] = {
      {"not installed", {.Name = "vllm", .Version = "vllm"}, "  vllm... \u2717 not found"},
      {"ollama with models",
       {.Name = "ollama", .Installed = true, .Models = {"qwen3", "llama3:8b"}},
       "  ollama... \u2713 running (qwen3, llama3:8b)"},
      {"ollama without models",
       {.Name = "ollama", .Installed = true},
       "  ollama... \u2713 installed but no models"},
      {"opencode",
       {.Name = "opencode", .Installed = true, .Version = "1.2.3"},
       "  opencode... \u2713 installed (v1.2.3)"},
      {"opencode without version",
       {.Name = "opencode", .Installed = true},
       "  opencode... \u2713 installed (vunknown)"},
      {"served with models",
       {.Name = "llama.cpp",
        .Installed = true,
        .Authenticated = true,
        .Version = "llama.cpp",
        .Models = {"a", "b"}},
       "  llama.cpp... \u2713 reachable (llama.cpp: a, b)"},
      {"served without models",
       {.Name = "vllm", .Installed = true, .Authenticated = true, .Version = "vllm"},
       "  vllm... \u2713 reachable (vllm)"},
      {"served without version",
       {.Name = "vllm", .Installed = true, .Models = {"m"}},
       "  vllm... \u2713 reachable (served model server: m)"},
      {"other engine", {.Name = "codex", .Installed = true}, "  codex... \u2713 installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.String(), c.line);
  }
}

TEST(ParseVersion, PicksTheVersionField) {
  struct Case {
    const char* name;
    std::string output, version;
  };
  const Case cases[] = {
      {"bare", "0.14.2", "0.14.2"},
      {"program name and v-prefixed field", "starting\nopencode v1.2.3", "1.2.3"},
      {"first qualifying field", "tool 2.0 build 7", "2.0"},
      {"only one v removed", "tool vv3 9", "9"},
      {"no version field", "banner\n  development build  ", "development build"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseVersion(c.output), c.version);
  }
}

TEST(DetectPrograms, VersionAndModelsFromFakePrograms) {
  struct Case {
    const char* name;
    std::string opencode, ollama;  // script bodies; empty: no such program
    ProviderStatus want_opencode, want_ollama;
  };
  const Case cases[] = {
      {"both answer",
       "echo 'opencode'\necho 'opencode v1.2.3' >&2\n",
       "echo 'NAME            ID      SIZE   MODIFIED'\necho ''\n"
       "echo 'qwen3:latest    abc     5 GB   2 days ago'\necho 'llama3:8b       def     4 GB   3 "
       "weeks ago'\n",
       {.Name = "opencode", .Installed = true, .Version = "1.2.3"},
       {.Name = "ollama", .Installed = true, .Models = {"qwen3", "llama3:8b"}}},
      {"header only",
       "echo 'dev build'\n",
       "echo 'NAME ID SIZE MODIFIED'\n",
       {.Name = "opencode", .Installed = true, .Version = "dev build"},
       {.Name = "ollama", .Installed = true}},
      {"programs that fail",
       "echo 'opencode 1.0'\nexit 3\n",
       "echo 'could not connect'\nexit 1\n",
       {.Name = "opencode"},
       {.Name = "ollama"}},
      {"missing programs", "", "", {.Name = "opencode"}, {.Name = "ollama"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngines env;
    if (!c.opencode.empty()) env.program("opencode", c.opencode);
    if (!c.ollama.empty()) env.program("ollama", c.ollama);
    for (const auto& [got, want] :
         {std::pair{detectOpenCode(), c.want_opencode}, std::pair{detectOllama(), c.want_ollama}}) {
      EXPECT_EQ(got.Name, want.Name);
      EXPECT_EQ(got.Installed, want.Installed);
      EXPECT_FALSE(got.Authenticated);
      EXPECT_EQ(got.Version, want.Version);
      EXPECT_EQ(got.Models, want.Models);
    }
  }
}

// Every fake waits until all four probes have reached it: probes that ran one after another
// would never meet, so all four report "installed" only when they run at once.
TEST(DetectProviders, RunsAllFourProbesAtOnce) {
  FakeEngines env;
  const std::string meet = core::joinPath(env.dir.path(), "meet");
  (void)core::makeDirs(meet, 0755);
  const std::string wait_all =
      "PATH=/usr/bin:/bin\n"
      "i=0\n"
      "for p in opencode llama vllm ollama; do\n"
      "  while [ ! -e '" +
      meet +
      "'/$p ]; do\n"
      "    i=$((i+1)); [ $i -gt 1000 ] && exit 1\n"
      "    sleep 0.01\n"
      "  done\n"
      "done\n";
  env.program("opencode", ": > '" + meet + "/opencode'\n" + wait_all + "echo 'opencode v0.5.0'\n");
  env.program("ollama",
              ": > '" + meet + "/ollama'\n" + wait_all + "echo 'NAME ID'\necho 'phi3 x'\n");
  auto served = [&](const std::string& who) {
    return [&, who](const FakeRequest&) {
      { std::ofstream(core::joinPath(meet, who)); }
      bool all = testing::waitFor([&] {
        for (const char* p : {"opencode", "llama", "vllm", "ollama"}) {
          if (!core::pathExists(core::joinPath(meet, p))) return false;
        }
        return true;
      });
      return all ? FakeResponse{200, R"({"data":[{"id":")" + who + R"("}]})"}
                 : FakeResponse{503, "alone"};
    };
  };
  env.models.On("GET", "/llama/v1/models", served("llama"));
  env.models.On("GET", "/vllm/v1/models", served("vllm"));

  auto statuses = DetectProviders();
  std::vector<std::string> lines;
  for (const auto& s : statuses) lines.push_back(s.String());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  opencode... \u2713 installed (v0.5.0)",
                       "  llama.cpp... \u2713 reachable (llama.cpp: llama)",
                       "  vllm... \u2713 reachable (vllm: vllm)",
                       "  ollama... \u2713 running (phi3)",
                   }));
  EXPECT_EQ(installedEngineNames(statuses),
            (std::vector<std::string>{"opencode", "llama.cpp", "vllm", "ollama"}));
}

TEST(ProvidersCommand, NoEngines) {
  FakeEngines env;  // no programs, and the model server answers 404
  std::ostringstream out;
  EXPECT_EQ(runProvidersCommand(out), 0);
  EXPECT_EQ(out.str(),
            "Detecting Ventrel engines:\n"
            "  opencode... \u2717 not found\n"
            "  llama.cpp... \u2717 not found\n"
            "  vllm... \u2717 not found\n"
            "  ollama... \u2717 not found\n");
}

}  // namespace
}  // namespace vexa::setup
