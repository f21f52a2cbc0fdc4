/*
 * Checks the environment readers against real process variables, set for a scope through
 * ScopedEnv. The first test runs one value through all five readers, so each row shows how the
 * forms disagree about the same text. The second fills the environment with withheld and permitted
 * names and inspects what agentEnvironment passes on.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(Env, EachFormWithItsFallback) {
  struct Case {
    std::optional<std::string> value;
    std::string text;
    std::int64_t integer;
    std::chrono::nanoseconds duration;
    bool flag;
  };
  // A result of -1 or 7s is the fallback. A bare "42" is an integer but no duration, "2" is an
  // integer but not true, and the twenty-digit row exceeds 64 bits, so it falls back instead of
  // wrapping.
  const Case cases[] = {
      {std::nullopt, "", -1, 7s, false},
      {"", "", -1, 7s, false},
      {"  42 \n", "42", 42, 7s, false},
      {"1m30s", "1m30s", -1, 90s, false},
      {" 250ms", "250ms", -1, 250ms, false},
      {"1", "1", 1, 7s, true},
      {" YES ", "YES", -1, 7s, true},
      {"On", "On", -1, 7s, true},
      {"true", "true", -1, 7s, true},
      {"2", "2", 2, 7s, false},
      {"off", "off", -1, 7s, false},
      {"99999999999999999999", "99999999999999999999", -1, 7s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VEXA_ENV_TEST", c.value);
    EXPECT_EQ(envRaw("VEXA_ENV_TEST"), c.value);
    EXPECT_EQ(envText("VEXA_ENV_TEST"), c.text);
    EXPECT_EQ(envInt("VEXA_ENV_TEST", -1), c.integer);
    EXPECT_EQ(envDuration("VEXA_ENV_TEST", 7s), c.duration);
    EXPECT_EQ(envBool("VEXA_ENV_TEST"), c.flag);
  }
}

TEST(AgentEnvironment, LeavesOutWhatOnlyTheWorkerMayHold) {
  ScopedEnv api("VT_API_KEY", "api-secret");
  ScopedEnv gitea("VT_GITEA_TOKEN", "gitea-secret");
  ScopedEnv other("VT_ANY_NEW_CREDENTIAL", "other-secret");
  ScopedEnv password("OPENCODE_SERVER_PASSWORD", "pw-secret");
  ScopedEnv plain("VEXA_ENV_TEST", "kept=value");
  // Contains "VT_" but not at the start, so a substring match would wrongly drop it.
  ScopedEnv lookalike("XVT_API_KEY", "not ours");
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : agentEnvironment()) got[name] = value;
  for (const char* name :
       {"VT_API_KEY", "VT_GITEA_TOKEN", "VT_ANY_NEW_CREDENTIAL", "OPENCODE_SERVER_PASSWORD"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(got.contains(name));
  }
  EXPECT_EQ(got["VEXA_ENV_TEST"], "kept=value");
  EXPECT_EQ(got["XVT_API_KEY"], "not ours");
  // Indexing the map creates an empty entry for a missing name, matching the "" expected when PATH
  // is unset.
  EXPECT_EQ(got["PATH"], envRaw("PATH").value_or(""));
}

}  // namespace
}  // namespace vexa::core
