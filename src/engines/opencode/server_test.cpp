/*
 * Checks the OpenCode server functions without a real `opencode` program. HTTP calls go to a fake
 * server whose routes each test registers, child programs are small shell scripts in temporary
 * directories, and settings come from environment variables set for one scope. The early tests are
 * tables over pure text and JSON helpers. The later ones follow a server's life: writing its
 * configuration, sending requests, registering MCP entries, starting the child and sharing it
 * through SharedOpenCodeServer. Expected error texts are compared literally or by prefix, so
 * rewording a message in the code breaks a test here.
 */
#include "engines/opencode/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::engines::opencode {
namespace {

using core::Json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ParseOpenCodeModel, ProviderAndModel) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The cut is at the first slash because model names may hold slashes themselves: "or/meta/llama"
  // gives provider "or" and model "meta/llama". Trimming comes before the emptiness check, so
  // "scripted/ " counts as having an empty side.
  const Case cases[] = {
      {"bare model is an opencode model", " big-pickle ", {{"opencode", "big-pickle"}}},
      {"provider and model trimmed", " scripted / m-1 ", {{"scripted", "m-1"}}},
      {"cut at the first slash", "or/meta/llama", {{"or", "meta/llama"}}},
      {"blank", "  ", std::nullopt},
      {"empty side", "scripted/ ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOpenCodeModel(c.in);
    // Comparing presence first, with an assertion that ends the test, guarantees that *c.want
    // below holds a value whenever got does.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->providerID, got->modelID), *c.want);
    }
  }
}

// Follows a comma-separated allowlist through splitting, trimming, mapping and deduplication, then
// feeds names already in mapped form to the agent configuration, which is given them as a list
// rather than as text.
TEST(OpenCodeAllowedToolNames, MapsDropsAndDeduplicates) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  // After the mcp__ prefix, "bad" is one piece and "a__b__c" three, so both are dropped;
  // "mcp____x" has an empty server and "mcp__a__" an empty tool. Repeats are judged after mapping:
  // "READ" and "read" both become "read", and the first position is kept.
  const Case cases[] = {
      {"mixed list",
       "Read, Bash,mcp__reviewer-kernel__submit_complete,mcp__bad",
       {"read", "bash", "reviewer-kernel_submit_complete"}},
      {"three pieces and empty pieces are dropped", "mcp__a__b__c, mcp____x, mcp__a__, ,", {}},
      {"repeats after mapping kept once", "READ,read, mcp__k__t ,mcp__k__t", {"read", "k_t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openCodeAllowedToolNames(c.in), c.want);
  }
  Json agent = openCodeAllowlistAgentConfig("review", {"read", "reviewer-kernel_submit_complete"});
  EXPECT_EQ(agent["description"], "Ventrel reviewer agent. Uses an explicit tool allowlist.");
  EXPECT_EQ(agent["mode"], "primary");
  // The "*" entry set to false is what turns the list into an allowlist: a tool that is not named
  // falls under it. The nested braces build a JSON object because each inner pair starts with a
  // string.
  EXPECT_EQ(agent["tools"],
            (Json{{"*", false}, {"read", true}, {"reviewer-kernel_submit_complete", true}}));
}

TEST(OpenCodeAgentNameForStage, Names) {
  // The stage is trimmed and compared without regard to case, so " PLAN " still selects vt-plan.
  // An unknown stage is no error here but falls back to vt-role, unlike the kernel target, which
  // rejects it.
  const std::pair<const char*, const char*> cases[] = {
      {" PLAN ", "vt-plan"}, {"code", "vt-code"}, {"Review", "vt-review"}, {"deploy", "vt-role"}};
  for (const auto& [stage, want] : cases) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(openCodeAgentNameForStage(stage), want);
  }
}

TEST(OpenCodeConfigPluginList, Merge) {
  const std::string ours = "/h/.vntrl/state/opencode/vntrl-compaction-plugin.js";
  struct Case {
    const char* name;
    Json existing;
    Json want;
  };
  // In the last case "a" is kept, " a" is a repeat once trimmed, and the blank is dropped. The
  // list starting with "b" stays whole with its options, while the later ["b"] repeats its first
  // item. The number 7 has no text to compare and is passed through, and our path is appended
  // last.
  const Case cases[] = {
      {"missing", Json(), Json::array({ours})},
      {"single text of ours", Json(" " + ours + " "), Json::array({ours})},
      {"list already holding ours", Json::array({"a", ours}), Json::array({"a", ours})},
      {"repeats and blanks dropped; a list known by its first item",
       Json::array({"a", " a", "", Json::array({"b", {{"x", 1}}}), Json::array({"b"}), 7}),
       Json::array({"a", Json::array({"b", {{"x", 1}}}), 7, ours})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openCodeConfigPluginList(c.existing, ours), c.want);
  }
}

TEST(OpenCodeCompactionSettings, ReservedFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::int64_t want;
  };
  // A reserve has to be a positive number, so zero and negative values fall back to 10000 just
  // like junk. Blanks around a number are accepted: " 800 " gives 800.
  const Case cases[] = {
      {"unset", std::nullopt, 10000}, {"set", " 800 ", 800},   {"zero", "0", 10000},
      {"negative", "-5", 10000},      {"junk", "lots", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VT_OPENCODE_COMPACTION_RESERVED", c.value);
    // The whole object is compared, so adding or removing a setting fails this test as well as
    // changing one. The two zeros keep no recent part of the conversation out of the compaction.
    EXPECT_EQ(openCodeCompactionSettings(), (Json{{"auto", true},
                                                  {"prune", false},
                                                  {"tail_turns", 0},
                                                  {"preserve_recent_tokens", 0},
                                                  {"reserved", c.want}}));
  }
}

TEST(ConfiguredOpenCodeBaseURL, FromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> port;
    std::string want;
  };
  // A blank port counts as unset, which gives "" rather than an address without a port. When both
  // variables are set, the port is ignored entirely, even though the URL names a different one.
  const Case cases[] = {
      {"port alone", std::nullopt, "4096", "http://127.0.0.1:4096"},
      {"url wins, trailing slash removed", " http://h:1/ ", "4096", "http://h:1"},
      {"neither", std::nullopt, " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are controlled in every case, so values from the environment the tests run in
    // cannot change the result.
    ScopedEnv url("OPENCODE_BASE_URL", c.url);
    ScopedEnv port("OPENCODE_PORT", c.port);
    EXPECT_EQ(configuredOpenCodeBaseURL(), c.want);
  }
}

// Generates the configuration of an own server first, then uses it as the reference for merging
// into a configured file: both paths must yield the same vt-code agent, plugin path and compaction
// settings.
TEST(OpenCodeConfigFiles, GeneratedAndMergedConfiguration) {
  TempDir home;
  // The state directory lies below HOME, so this redirection keeps the generated configuration and
  // plugin inside the temporary directory.
  ScopedEnv env("HOME", home.path());
  ScopedEnv reserved("VT_OPENCODE_COMPACTION_RESERVED", std::nullopt);
  // The trailing slash is deliberate: the file is named after the last path component, and
  // "/srv/acme/" must still give acme.json instead of an empty name.
  auto path = ensureOpenCodeConfig("/srv/acme/", "/usr/bin/vexa");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home.path() + "/.vntrl/state/opencode/acme.json");
  auto raw = core::readFile(*path);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->back(), '\n');
  Json config = Json::parse(*raw);
  const std::string plugin = home.path() + "/.vntrl/state/opencode/vntrl-compaction-plugin.js";
  EXPECT_EQ(config["plugin"], Json::array({plugin}));
  EXPECT_EQ(config["mcp"]["agent-actions"]["command"],
            Json::array({"/usr/bin/vexa", "mcp-stdio", "agent-actions"}));
  for (const char* agent : {"vt-plan", "vt-code", "vt-review"}) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(config["agent"][agent]["tools"]["*"], false);
  }
  // The tool appears under its mapped name, server and tool joined by one underscore. The server
  // part must equal the name under which the MCP entry is registered, here coder-kernel.
  EXPECT_TRUE(config["agent"]["vt-code"]["tools"].contains("coder-kernel_submit_complete"));
  EXPECT_TRUE(config["agent"]["compaction"]["prompt"].get<std::string>().starts_with(
      "You are Ventrel's carryover note writer."));
  auto js = core::readFile(plugin);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find("export const VNTRLCompactionPlugin"), std::string::npos);

  // A configured file keeps its own members; a second merge changes nothing.
  std::string configured = home.file("oc/opencode.json",
                                     R"({"agent":{"mine":{"mode":"primary"},"vt-code":{}},
                                         "plugin":")" +
                                         plugin + R"(","theme":"dark"})");
  // The input covers three merge rules at once: the foreign agent "mine" and the "theme" member
  // survive, the empty vt-code is replaced by the generated agent, and a plugin given as a single
  // text turns into a list without a second copy of our path.
  auto changed = writeOpenCodeRoleAgentsToConfig("/srv/acme", configured);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  Json merged = Json::parse(*core::readFile(configured));
  EXPECT_EQ(merged["theme"], "dark");
  EXPECT_EQ(merged["agent"]["mine"], (Json{{"mode", "primary"}}));
  EXPECT_EQ(merged["agent"]["vt-code"], config["agent"]["vt-code"]);
  EXPECT_EQ(merged["plugin"], Json::array({plugin}));
  EXPECT_EQ(merged["compaction"], config["compaction"]);
  auto again = writeOpenCodeRoleAgentsToConfig("/srv/acme", configured);
  ASSERT_TRUE(again);
  // The result must be false when the bytes come out the same, because a changed file is one of
  // the reasons to restart a configured server. An unstable merge would cause needless restarts.
  EXPECT_FALSE(*again);

  struct Bad {
    const char* name;
    std::string path;
    std::string prefix;
  };
  // These check prefixes because the messages go on with a path or a reason that depends on the
  // machine. The list "[1]" is valid JSON, so that case shows that a top-level value other than an
  // object is refused too.
  const Bad bad[] = {
      {"blank path", " ", "OPENCODE_CONFIG is required to sync shared OpenCode role agents"},
      {"missing file", home.path() + "/none.json", "read OpenCode config " + home.path()},
      {"not an object", home.file("oc/list.json", "[1]"), "decode OpenCode config "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto got = writeOpenCodeRoleAgentsToConfig("/srv/acme", b.path);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(b.prefix)) << got.error().message();
  }
}

TEST(OpenCodeDoJSON, CredentialsBodyAndErrors) {
  FakeServer server;
  server.On("POST", "/ok", [](const FakeRequest&) { return FakeResponse{200, R"({"a":1})"}; });
  // A body of blanks counts as empty, so the error must end after "status 500" with no colon. The
  // 404 answer below has text to trim and does get the ": gone" part.
  server.On("POST", "/empty500", [](const FakeRequest&) { return FakeResponse{500, "  "}; });
  server.On("GET", "/404", [](const FakeRequest&) { return FakeResponse{404, " gone \n"}; });
  openCodeClient client = newOpenCodeClient("pw");
  Json body = {{"x", 1}};
  core::OJson out;
  ASSERT_TRUE(openCodeDoJSON(core::Context(), client, "POST", server.url() + "/ok", &body, &out));
  EXPECT_EQ(out["a"], 1);
  auto sent = server.requests("POST", "/ok").at(0);
  // The encoded body is compact JSON plus one line feed, so the bytes are compared exactly rather
  // than parsed again.
  EXPECT_EQ(sent.body, "{\"x\":1}\n");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Basic b3BlbmNvZGU6cHc=");  // opencode:pw

  auto e500 =
      openCodeDoJSON(core::Context(), client, "POST", server.url() + "/empty500", nullptr, nullptr);
  ASSERT_FALSE(e500);
  EXPECT_EQ(e500.error().message(), "opencode api POST " + server.url() + "/empty500: status 500");
  // Without a body no Content-Type is sent, even though the method is POST.
  EXPECT_TRUE(server.requests("POST", "/empty500").at(0).header("Content-Type").empty());
  auto e404 = openCodeDoJSONBytes(core::Context(), client, "GET", server.url() + "/404", nullptr);
  ASSERT_FALSE(e404);
  EXPECT_EQ(e404.error().message(), "opencode api GET " + server.url() + "/404: status 404: gone");
}

TEST(OpenCodeServerChecks, HealthAndRoleAgents) {
  FakeServer server;
  openCodeClient client = newOpenCodeClient("");
  // This runs before any route is registered, so the server has no healthy answer to give. The
  // blank base URL on the next line must likewise yield false and not an error.
  EXPECT_FALSE(openCodeServerHealthy(core::Context(), client, server.url()));
  EXPECT_FALSE(openCodeServerHealthy(core::Context(), client, " "));
  server.On("GET", "/global/health", [](const FakeRequest&) {
    return FakeResponse{200, R"({"healthy":true})"};
  });
  // The base URL ends in a slash here, and the request must still arrive at /global/health without
  // a doubled slash.
  EXPECT_TRUE(openCodeServerHealthy(core::Context(), client, server.url() + "/"));
  server.On("GET", "/agent", [](const FakeRequest&) {
    return FakeResponse{200, R"([{"name":" vt-code "},{"name":"build"}])"};
  });
  auto missing = openCodeRoleAgentsReady(core::Context(), client, server.url());
  ASSERT_FALSE(missing);
  // Agent names are trimmed before comparison, so " vt-code " counts as present. The foreign agent
  // "build" is ignored, and the missing ones are named in the fixed order plan, code, review.
  EXPECT_EQ(missing.error().message(),
            "shared OpenCode is missing Ventrel role agents: vt-plan, vt-review");
}

TEST(EnsureOpenCodeSharedMCPs, RegistersBothEntriesAndChecksStatus) {
  FakeServer server;
  // The POST handler captures this by reference, so changing it later in the test changes the
  // answer for the kernel entry while agent-actions stays connected.
  std::string kernel_status = "connected";
  server.On("GET", "/mcp", [](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  server.On("POST", "/mcp", [&](const FakeRequest& r) {
    Json body = Json::parse(r.body);
    std::string name = body["name"];
    Json rec = {{"status", name == "agent-actions" ? "connected" : kernel_status}};
    if (name != "agent-actions" && kernel_status == "failed") rec["error"] = " boom ";
    return FakeResponse{200, Json{{name, rec}}.dump()};
  });
  openCodeClient client = newOpenCodeClient("");
  // Stage and kernel id carry blanks and the base URL a trailing slash; the checks below expect
  // all of them cleaned up before they reach the requests.
  auto ok = ensureOpenCodeSharedMCPs(core::Context(), client, server.url() + "/", "/w t/a",
                                     " code ", " p-task-1-code ", "/run/s.sock", "/bin/vexa");
  ASSERT_TRUE(ok) << ok.error().message();
  auto posts = server.requests("POST", "/mcp");
  // The order is relied on below: agent-actions is registered first and the stage's kernel bridge
  // second. The size is asserted so that both indexes exist.
  ASSERT_EQ(posts.size(), 2u);
  // The directory travels as a form-encoded query value: each slash becomes %2F and the space a
  // plus sign.
  EXPECT_EQ(posts[0].query, "directory=%2Fw+t%2Fa");
  Json kernel = Json::parse(posts[1].body);
  EXPECT_EQ(kernel["name"], "coder-kernel");
  // The socket and kernel id reach the bridge process through its environment, not its command
  // line. The id is the trimmed one.
  EXPECT_EQ(kernel["config"],
            (Json{{"command", {"/bin/vexa", "mcp-stdio", "coder-kernel"}},
                  {"enabled", true},
                  {"environment",
                   {{"VT_KERNEL_BRIDGE_SOCKET", "/run/s.sock"}, {"VT_KERNEL_ID", "p-task-1-code"}}},
                  {"type", "local"}}));

  kernel_status = "failed";
  struct Case {
    const char* name;
    std::string base, dir, stage, id, want;
  };
  // Stage "plan" selects planner-kernel, and the server's " boom " is trimmed into the message.
  // The other three cases fail on their arguments, each with its own text, so a caller can tell
  // which one is wrong.
  const Case cases[] = {
      {"failed status", server.url(), "/w", "plan", "k",
       "openCode MCP planner-kernel status=failed: boom"},
      {"no base", " ", "/w", "plan", "k",
       "shared OpenCode MCP setup requires base URL and project dir"},
      {"no kernel id", server.url(), "/w", "plan", " ",
       "kernel IPC env requires kernel id and socket"},
      {"bad stage", server.url(), "/w", "ship", "k", "unsupported OpenCode kernel stage \"ship\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ensureOpenCodeSharedMCPs(core::Context(), client, c.base, c.dir, c.stage, c.id,
                                        "/run/s.sock", "/bin/vexa");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(StartOpenCodeServer, ReadsTheListeningLineFromEitherStream) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::string want_url;
    std::string want_error;
  };
  // `exec` lets sleep take over the script's process, so the signal sent by close() hits it
  // directly and no grandchild stays behind. In the second case the first listening line decides:
  // port 5 is used and port 6 is ignored.
  const Case cases[] = {
      {"stderr line",
       "echo starting\necho 'opencode server listening on http://127.0.0.1:40123/' >&2\n"
       "echo \"pw=$OPENCODE_SERVER_PASSWORD cfg=$OPENCODE_CONFIG "
       "auto=$OPENCODE_DISABLE_AUTOCOMPACT api=$VT_API_KEY gitea=$VT_GITEA_TOKEN "
       "other=$VT_SOME_SECRET plain=$VEXA_SERVER_TEST_PLAIN\""
       " > env.txt\nexec sleep 30\n",
       "http://127.0.0.1:40123", ""},
      {"stdout line, later lines ignored",
       "echo 'opencode server listening on http://127.0.0.1:5'\n"
       "echo 'opencode server listening on http://127.0.0.1:6'\nexec sleep 30\n",
       "http://127.0.0.1:5", ""},
      {"clean exit", "exit 0\n", "", "opencode serve exited before becoming ready"},
      {"failing exit", "exit 3\n", "", "opencode serve exited: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = dir.path() + "/fake-opencode";
    testing::writeScript(program, c.script);
    std::vector<std::string> lines;
    // Output lines may reach logf from another thread while the test reads the vector, so both
    // sides take this lock.
    std::mutex mu;
    // These values are in the parent's environment to show what the child gets: the password must
    // be replaced by the one from the options, the VT_ secrets must be missing, and the plain
    // variable must pass through.
    ScopedEnv pw("OPENCODE_SERVER_PASSWORD", "inherited");
    ScopedEnv api("VT_API_KEY", "api-secret");
    ScopedEnv gitea("VT_GITEA_TOKEN", "gitea-secret");
    ScopedEnv other("VT_SOME_SECRET", "other-secret");
    ScopedEnv plain("VEXA_SERVER_TEST_PLAIN", "plain");
    auto server = startOpenCodeServer(core::Context(), dir.path(), " /cfg.json ",
                                      [&](std::string_view line) {
                                        std::lock_guard lock(mu);
                                        lines.emplace_back(line);
                                      },
                                      {.program = program, .password = "secret"});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ((*server)->baseURL, c.want_url);
    // Taken before close() so that the process can still be looked up afterwards.
    int pid = (*server)->pid();
    ASSERT_GT(pid, 0);
    (*server)->close();
    // Signal 0 delivers nothing and just tests whether the process exists. An ended child that
    // nobody waited for would still be found, so a failure here shows that close() also waited for
    // it.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped and gone
    // Only the first script writes this file, by a relative name, so finding it here also shows
    // that the child ran in the given directory. It is removed afterwards because all cases share
    // that directory.
    if (std::string env = dir.path() + "/env.txt"; core::pathExists(env)) {
      EXPECT_EQ(*core::readFile(env),
                "pw=secret cfg=/cfg.json auto=1 api= gitea= other= plain=plain\n");
      std::lock_guard lock(mu);
      EXPECT_EQ(lines.front(), "starting\n");
      ::unlink(env.c_str());
    }
  }
}

TEST(StartOpenCodeServer, TimesOutAndHonoursCancellation) {
  TempDir dir;
  std::string program = dir.path() + "/fake-opencode";
  // The script prints nothing, so the wait for the listening line can end just by the 200 ms limit
  // or, in the second call, by the context that was cancelled beforehand.
  testing::writeScript(program, "exec sleep 30\n");
  auto slow =
      startOpenCodeServer(core::Context(), dir.path(), "", {},
                          {.program = program, .readyTimeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "timed out waiting for opencode serve");
  core::Context ctx;
  ctx.Cancel();
  auto cancelled = startOpenCodeServer(ctx, dir.path(), "", {}, {.program = program});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

}  // namespace
}  // namespace vexa::engines::opencode

namespace vexa::engines::opencode {
namespace {

// Runs get() through the choice between a configured server and an own one. The fake server plays
// the configured server, and two scripts play vt-start-opencode and `opencode`.
TEST(SharedOpenCodeServer, ConfiguredOrOwn) {
  TempDir home;
  ScopedEnv env_home("HOME", home.path());
  TempDir bin;
  // The restart script creates this file, which serves twice: it proves that the helper ran, and
  // it makes the fake server list the role agents from then on.
  const std::string marker = bin.path() + "/restarted";
  testing::writeScript(bin.path() + "/vt-start-opencode",
                       "echo \"pw=$OPENCODE_SERVER_PASSWORD api=$VT_API_KEY\" > " + marker + "\n");
  ScopedEnv api("VT_API_KEY", "api-secret");
  testing::writeScript(bin.path() + "/fake-opencode",
                       "echo 'opencode server listening on http://127.0.0.1:1'\nexec sleep 30\n");
  // The helper is started by its bare name, so its directory goes first. The old PATH stays behind
  // it because the scripts need commands such as sleep.
  ScopedEnv path("PATH", bin.path() + ":" + core::envText("PATH"));

  struct Case {
    const char* name;
    bool healthy;
    bool agents;  // the server lists the role agents before any restart
    bool config;  // OPENCODE_CONFIG names a file
    std::string want_error;
    bool want_own;
    bool want_restart;
  };
  // In the third case "{}" lacks the agents, so the file is rewritten, the helper runs, the marker
  // appears and the next poll of /agent finds all three names. Without a file to fix, the missing
  // agents are an error; an unhealthy server is not, and leads to an own one.
  const Case cases[] = {
      {"configured and ready", true, true, false, "", false, false},
      {"configured, agents missing, no config file to fix", true, false, false,
       "shared OpenCode is missing Ventrel role agents: vt-plan, vt-code, vt-review", false, false},
      {"configured, config rewritten and server restarted", true, false, true, "", false, true},
      {"configured but unhealthy: own server", false, true, false, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    FakeServer server;
    server.On("GET", "/global/health", [&](const FakeRequest&) {
      return c.healthy ? FakeResponse{200, R"({"healthy":true})"} : FakeResponse{503, ""};
    });
    server.On("GET", "/agent", [&](const FakeRequest&) {
      bool listed = c.agents || core::pathExists(marker);
      return FakeResponse{
          200, listed ? R"([{"name":"vt-plan"},{"name":"vt-code"},{"name":"vt-review"}])" : "[]"};
    });
    ScopedEnv url("OPENCODE_BASE_URL", server.url() + "/");
    ScopedEnv port("OPENCODE_PORT", std::nullopt);
    ScopedEnv pw("OPENCODE_SERVER_PASSWORD", "configured-pw");
    std::optional<ScopedEnv> cfg;
    cfg.emplace("OPENCODE_CONFIG",
                c.config ? std::optional(home.file("oc.json", "{}")) : std::nullopt);

    // The short poll interval keeps the restart case quick, while five seconds leave room for a
    // slow machine to run the helper script.
    SharedOpenCodeServer shared({.executable = "/bin/vexa",
                                 .start = {.program = bin.path() + "/fake-opencode"},
                                 .configured = {.restartWait = std::chrono::seconds(5),
                                                .pollEvery = std::chrono::milliseconds(10)},
                                 .logf = [](std::string_view) {}});
    auto got = shared.get(home.path(), "acme");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->server->own(), c.want_own);
    EXPECT_EQ(core::pathExists(marker), c.want_restart);
    if (c.want_restart) {
      EXPECT_EQ(core::readFile(marker).value_or(""), "pw=configured-pw api=\n")
          << "the helper gets the server's password and no credential of the worker";
    }
    if (c.want_own) {
      // The address comes from the line the script printed. Nothing has to answer there, so this
      // also shows that get() takes the printed line as sufficient proof of readiness.
      EXPECT_EQ(got->server->baseURL, "http://127.0.0.1:1");
      EXPECT_FALSE(got->client.password.empty());
      // An own server gets a generated password; the one in the environment belongs to the
      // configured server and must not be reused.
      EXPECT_NE(got->client.password, "configured-pw");
    } else {
      EXPECT_EQ(got->server->baseURL, server.url());
      // The last /agent request is inspected, which in the restart case is one sent after the
      // helper ran.
      EXPECT_EQ(server.requests("GET", "/agent").back().header("Authorization"),
                "Basic b3BlbmNvZGU6Y29uZmlndXJlZC1wdw==");  // opencode:configured-pw
    }
    // Later calls get the same server without asking again.
    auto again = shared.get("/srv/other", "other");
    // Another directory and another project key are passed on purpose: neither may select a
    // different server. Comparing the shared pointers checks that it is the very same object.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->server, got->server);
    shared.close();
  }
}

// An own server whose process has ended (killed, crashed) is not handed out again: the next
// task gets a server started anew.
TEST(SharedOpenCodeServer, StartsAgainAfterItsServerEnded) {
  TempDir home;
  ScopedEnv env_home("HOME", home.path());
  // With both variables unset there is no configured server to find, so get() has to start an own
  // one.
  ScopedEnv url("OPENCODE_BASE_URL", std::nullopt);
  ScopedEnv port("OPENCODE_PORT", std::nullopt);
  TempDir bin;
  testing::writeScript(bin.path() + "/fake-opencode",
                       "echo 'opencode server listening on http://127.0.0.1:1'\nexec sleep 30\n");
  SharedOpenCodeServer shared({.executable = "/bin/vexa",
                               .start = {.program = bin.path() + "/fake-opencode"},
                               .logf = [](std::string_view) {}});
  auto first = shared.get(home.path(), "acme");
  ASSERT_TRUE(first) << first.error().message();
  const int killed = first->server->pid();
  // This must stop the test before the kill below: a process id of 0 would send SIGKILL to the
  // test's own process group.
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // The kill returns before the process has necessarily ended, so the test waits until running()
  // notices. Calling get() earlier could still hand out the old server.
  ASSERT_TRUE(testing::waitFor([&] { return !first->server->running(); }));
  auto second = shared.get(home.path(), "acme");
  ASSERT_TRUE(second) << second.error().message();
  // The first handle is still held here, so the old object stays alive and its address cannot be
  // reused; different pointers therefore do mean different servers.
  EXPECT_NE(second->server, first->server);
  EXPECT_NE(second->server->pid(), killed);
  EXPECT_TRUE(second->server->running());
  shared.close();
}

}  // namespace
}  // namespace vexa::engines::opencode
