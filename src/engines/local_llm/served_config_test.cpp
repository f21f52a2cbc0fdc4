/*
 * Runs the URL builders, the environment parsers, the provider resolution and the model probe over
 * tables of inputs, with a local fake server standing in for the model server. Tests that resolve
 * settings build a CleanEnv first and lay their own ScopedEnv values over it, so the shell that
 * starts the tests cannot change the result. The probe tests pass the server's address only
 * through a base URL variable, which also covers the way from the environment to the request that
 * is sent.
 */
#include "engines/local_llm/served_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::engines::local_llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ScopedEnv;

// Every variable the settings read, unset for the test and restored afterwards.
struct CleanEnv {
  // A variable read by the settings but absent from this list would let a value in the developer's
  // shell decide a test's outcome.
  ScopedEnv vars[10] = {
      {"VT_LOCAL_LLM_BACKEND", std::nullopt}, {"VT_LOCAL_LLM_BASE_URL", std::nullopt},
      {"VT_LOCAL_LLM_MODEL", std::nullopt},   {"VT_VLLM_BASE_URL", std::nullopt},
      {"VT_VLLM_MODEL", std::nullopt},        {"VT_VLLM_TIMEOUT", std::nullopt},
      {"VT_VLLM_MAX_TOKENS", std::nullopt},   {"VT_LLAMA_CPP_BASE_URL", std::nullopt},
      {"VT_LLAMA_CPP_MODEL", std::nullopt},   {"VT_LLAMA_CPP_TIMEOUT", std::nullopt},
  };
};

TEST(EndpointURLs, FromBaseURL) {
  struct Case {
    const char* name;
    std::string base, chat, models;
  };
  // Each builder recognises only its own endpoint: a chat URL given to the models builder counts
  // as any other path and gets /v1/models appended. In the "empty" row, trimming leaves three
  // slashes and removing those leaves nothing, so the llama.cpp default applies.
  const Case cases[] = {
      {"v1 with trailing slash", "http://h:1/v1/", "http://h:1/v1/chat/completions",
       "http://h:1/v1/models"},
      {"no path", "http://h:1", "http://h:1/v1/chat/completions", "http://h:1/v1/models"},
      {"other path", " http://h:1/api// ", "http://h:1/api/v1/chat/completions",
       "http://h:1/api/v1/models"},
      {"already the chat endpoint", "http://h:1/v1/chat/completions",
       "http://h:1/v1/chat/completions", "http://h:1/v1/chat/completions/v1/models"},
      {"already the model list", "http://h:1/v1/models/",
       "http://h:1/v1/models/v1/chat/completions", "http://h:1/v1/models"},
      {"empty", "  /// ", "http://127.0.0.1:8080/v1/chat/completions",
       "http://127.0.0.1:8080/v1/models"},
  };
  for (const auto& c : cases) {
    // The assertions are shared by all rows, so a failure needs the row's name to be traced to its
    // input.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localLLMChatCompletionsURL(c.base), c.chat);
    EXPECT_EQ(localLLMModelsURL(c.base), c.models);
  }
}

TEST(EnvSettings, DurationsAndIntegers) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    core::Duration duration;
    std::int64_t integer;
  };
  // Both parsers read every text, so a row also shows where they differ: "30" lacks a unit and
  // gives the duration fallback but the integer 30, while "90s" gives 90 seconds but the integer
  // fallback 4096.
  const Case cases[] = {
      {"unset", std::nullopt, 600s, 4096},
      {"blank", "  ", 600s, 4096},
      {"seconds", "90s", 90s, 4096},
      {"minutes", " 10m ", 10min, 4096},
      {"hours and minutes", "1h30m", 90min, 4096},
      {"fractional hours", "1.5h", 90min, 4096},
      {"milliseconds", "250ms", 250ms, 4096},
      {"zero", "0", 600s, 4096},
      {"negative", "-5s", 600s, 4096},
      {"no unit", "30", 600s, 30},
      {"not a number", "soon", 600s, 4096},  // VT_VLLM_MAX_TOKENS=soon gives 4096
      {"integer with blanks", " 8192\t", 600s, 8192},
      {"negative integer", "-1", 600s, 4096},
      {"integer with junk", "12abc", 600s, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv var("VT_TEST_SETTING", c.value);
    EXPECT_EQ(parseDurationEnv("VT_TEST_SETTING", 600s), c.duration);
    EXPECT_EQ(parseIntEnv("VT_TEST_SETTING", 4096), c.integer);
  }
}

TEST(ServedLLMConfig, ResolvesProviderSettings) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Env env;
    std::string provider;
    servedLLMConfig want;
  };
  // Older settings reach vllm only when VT_LOCAL_LLM_BACKEND names it, whereas llama.cpp takes
  // them whatever that variable says. Filling works member by member: with VT_VLLM_MODEL=new and
  // both older values set, the model is "new" and the URL is still the older one.
  const Case cases[] = {
      {"llama.cpp defaults", {}, "", {"llama.cpp", "http://127.0.0.1:8080/v1", "", 600s}},
      {"vllm defaults", {}, "vllm", {"vllm", "http://127.0.0.1:8000/v1", "", 600s}},
      {"name trimmed and lower-cased",
       {},
       "  VLLM\t",
       {"vllm", "http://127.0.0.1:8000/v1", "", 600s}},
      {"unknown name is llama.cpp", {}, "tgi", {"llama.cpp", "http://127.0.0.1:8080/v1", "", 600s}},
      {"vllm settings",
       {{"VT_VLLM_BASE_URL", " http://gpu:8000/v1 "},
        {"VT_VLLM_MODEL", "qwen"},
        {"VT_VLLM_TIMEOUT", "2m"}},
       "vllm",
       {"vllm", "http://gpu:8000/v1", "qwen", 2min}},
      {"vllm ignores older settings of another backend",
       {{"VT_LOCAL_LLM_BASE_URL", "http://old/v1"}, {"VT_LOCAL_LLM_MODEL", "old"}},
       "vllm",
       {"vllm", "http://127.0.0.1:8000/v1", "", 600s}},
      {"vllm takes older settings that name it",
       {{"VT_LOCAL_LLM_BACKEND", " VLLM "},
        {"VT_LOCAL_LLM_BASE_URL", "http://old/v1"},
        {"VT_LOCAL_LLM_MODEL", "old"}},
       "vllm",
       {"vllm", "http://old/v1", "old", 600s}},
      {"own vllm settings win over older ones",
       {{"VT_LOCAL_LLM_BACKEND", "vllm"},
        {"VT_LOCAL_LLM_BASE_URL", "http://old/v1"},
        {"VT_VLLM_MODEL", "new"},
        {"VT_LOCAL_LLM_MODEL", "old"}},
       "vllm",
       {"vllm", "http://old/v1", "new", 600s}},
      {"llama.cpp takes older settings whatever the backend",
       {{"VT_LOCAL_LLM_BACKEND", "vllm"},
        {"VT_LOCAL_LLM_BASE_URL", "http://old/v1"},
        {"VT_LOCAL_LLM_MODEL", "old"}},
       "llama.cpp",
       {"llama.cpp", "http://old/v1", "old", 600s}},
      {"llama.cpp settings",
       {{"VT_LLAMA_CPP_BASE_URL", "http://cpu:8080"},
        {"VT_LLAMA_CPP_MODEL", "gemma"},
        {"VT_LLAMA_CPP_TIMEOUT", "1h"},
        {"VT_LOCAL_LLM_BASE_URL", "http://old/v1"}},
       "llama.cpp",
       {"llama.cpp", "http://cpu:8080", "gemma", 1h}},
      {"bad timeouts fall back",
       {{"VT_LLAMA_CPP_TIMEOUT", "0s"}, {"VT_VLLM_TIMEOUT", "later"}},
       "llama.cpp",
       {"llama.cpp", "http://127.0.0.1:8080/v1", "", 600s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the row's own variables and so destroyed after them: those are undone first,
    // then the outer environment comes back.
    CleanEnv clean;
    // Held by pointer so that a growing vector moves only pointers, not the guards that restore
    // the variables.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    servedLLMConfig got = servedLLMConfigFromProvider(c.provider);
    EXPECT_EQ(got.Provider, c.want.Provider);
    EXPECT_EQ(got.BaseURL, c.want.BaseURL);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.Timeout, c.want.Timeout);
  }
}

TEST(DetectServedLLM, ReadsTheModelList) {
  struct Case {
    const char* name;
    FakeResponse answer;
    bool installed;
    std::vector<std::string> models;
  };
  // Installed says nothing about having models: an empty list still counts. The 500 row carries a
  // well-formed list to show that the status alone rules it out. In the first row " qwen3 " is
  // trimmed and the two blank ids are dropped, leaving two models.
  const Case cases[] = {
      {"models",
       {200,
        R"({"object":"list","data":[{"id":" qwen3 ","owned_by":"x"},{"id":""},{"id":"  "},{"id":"gemma"}]})"},
       true,
       {"qwen3", "gemma"}},
      {"empty list", {200, R"({"data":[]})"}, true, {}},
      {"not found", {404, "no such route"}, false, {}},
      {"server error", {500, R"({"data":[{"id":"x"}]})"}, false, {}},
      {"not JSON", {200, "<html>"}, false, {}},
      {"data of the wrong type", {200, R"({"data":{"id":"x"}})"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanEnv clean;
    FakeServer server;
    // Capturing the row by reference works because the server is destroyed at the end of each
    // iteration, before the table.
    server.On("GET", "/v1/models", [&](const FakeRequest&) { return c.answer; });
    // The trailing slash has to be removed, or the request would miss the registered /v1/models
    // route.
    ScopedEnv base("VT_VLLM_BASE_URL", server.url() + "/v1/");
    ProviderStatus got = detectServedLLM("vllm");
    EXPECT_EQ(got.Name, "vllm");
    EXPECT_EQ(got.Version, "vllm");
    EXPECT_EQ(got.Installed, c.installed);
    EXPECT_EQ(got.Authenticated, c.installed);
    EXPECT_EQ(got.Models, c.models);
    // Exactly one request, so a failed answer must not be retried.
    EXPECT_EQ(server.requests("GET", "/v1/models").size(), 1u);
  }
}

TEST(DetectServedLLM, ServerThatNeverAnswersEndsAtTheLimit) {
  CleanEnv clean;
  core::Context release;  // lets the hung handler go once the probe has given up
  FakeServer server;
  // The handler holds its own copy of the context, and the Cancel below has to reach that copy.
  // The 30 s cap ends the wait even if no Cancel comes.
  server.On("GET", "/v1/models", [release](const FakeRequest&) {
    release.WithTimeout(30s).Wait();
    return FakeResponse{200, R"({"data":[{"id":"late"}]})"};
  });
  ScopedEnv base("VT_LLAMA_CPP_BASE_URL", server.url());
  // Had the probe waited for the answer it would report the model; the limit ends it first.
  ProviderStatus got = detectServedLLM("llama.cpp", core::Context(), 200ms);
  // Without this the handler could stay in its wait for the rest of the 30 s.
  release.Cancel();
  EXPECT_EQ(got.Name, "llama.cpp");
  EXPECT_FALSE(got.Installed);
  EXPECT_TRUE(got.Models.empty());
}

TEST(DetectServedLLM, NothingListening) {
  CleanEnv clean;
  int port;
  {
    // Starting a server yields a real port number; the inner scope then destroys it, so the probe
    // finds no listener there.
    FakeServer gone;
    port = gone.port();
  }
  ScopedEnv base("VT_LLAMA_CPP_BASE_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1");
  // An empty name resolves to llama.cpp, which is why the llama.cpp variable is the one set above.
  ProviderStatus got = detectServedLLM("");
  EXPECT_EQ(got.String(), "  llama.cpp... \u2717 not found");
}

}  // namespace
}  // namespace vexa::engines::local_llm
