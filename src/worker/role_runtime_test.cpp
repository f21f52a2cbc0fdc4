/*
 * Checks how stages map to roles and how the VT_ variables decide engines and models, mostly
 * through tables of cases. Tests that read settings build a RoleEnv first, so variables set
 * outside the test run cannot change the outcome; a ScopedEnv on top of it changes one variable
 * for a single block. Refusal and summary lines are compared in full, so a change to their wording
 * has to be made here too.
 */
#include "worker/role_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "tests/support/test_env.h"

namespace vexa::worker {
namespace {

using testing::ScopedEnv;

// Clears the nine role variables, then sets the given ones, for the life of the object.
class RoleEnv {
 public:
  // Goes through all 3 * 3 names rather than only those in `set`, so a variable absent from the
  // map is cleared instead of keeping its outer value. A key that is not one of the nine names is
  // ignored without notice, so a misspelt one leaves its variable cleared.
  explicit RoleEnv(const std::map<std::string, std::string>& set = {}) {
    for (const char* role : {"PLANNER", "CODER", "REVIEWER"}) {
      for (const char* suffix : {"_MODEL", "_SESSION_ENGINE", "_INFERENCE_ENGINE"}) {
        std::string name = std::string("VT_") + role + suffix;
        auto it = set.find(name);
        vars_.push_back(std::make_unique<ScopedEnv>(
            name, it == set.end() ? std::nullopt : std::optional<std::string>(it->second)));
      }
    }
  }

 private:
  // The settings last as long as these objects, so a RoleEnv must outlive the calls it is meant
  // for. They are held through pointers, so growth of the vector moves the pointers and not the
  // ScopedEnv objects.
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

TEST(StageRoleName, MapsStagesToRoles) {
  struct Case {
    const char* stage;
    const char* want;
  };
  // "planning" shows that the whole word is compared and not just its start. Stages that no other
  // role claims, the empty one included, go to the coder.
  const Case cases[] = {
      {"plan", "planner"},
      {"Plan", "planner"},
      {" review ", "reviewer"},
      {"REVIEW\n", "reviewer"},
      {"code", "coder"},
      {"merge", "coder"},
      {"", "coder"},
      {"planning", "coder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(stageRoleName(c.stage), c.want);
  }
}

TEST(InferInferenceEngineFromModel, TakesLowerCasedPrefixBeforeFirstSlash) {
  struct Case {
    const char* model;
    const char* want;
  };
  // Only the first slash counts, so in the second case the rest of the model name may hold
  // another. "/qwen3" has an empty prefix and gives the same result as a name without a slash.
  const Case cases[] = {
      {"ollama/qwen3", "ollama"},
      {" vLLM /Qwen/Qwen3-32B ", "vllm"},
      {"qwen3", ""},
      {"", ""},
      {"/qwen3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(inferInferenceEngineFromModel(c.model), c.want);
  }
}

TEST(RoleRuntimeConfigForStage, ReadsRoleVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* stage;
    roleRuntimeConfig want;
  };
  // `want` is filled by position: session engine, inference engine, model. A session engine set to
  // ollama leaves the inference engine empty, since that one comes only from its own variable or
  // the model's prefix.
  const Case cases[] = {
      {"nothing set", {}, "code", {"opencode", "", ""}},
      {"model with engine prefix",
       {{"VT_CODER_MODEL", "vllm/Qwen3-32B"}},
       "code",
       {"opencode", "vllm", "vllm/Qwen3-32B"}},
      {"model without prefix", {{"VT_CODER_MODEL", " qwen3 "}}, "code", {"opencode", "", "qwen3"}},
      {"inference variable beats the model prefix",
       {{"VT_PLANNER_MODEL", "ollama/qwen3"}, {"VT_PLANNER_INFERENCE_ENGINE", " LLAMA.CPP "}},
       "Plan",
       {"opencode", "llama.cpp", "ollama/qwen3"}},
      {"session engine lower-cased",
       {{"VT_REVIEWER_SESSION_ENGINE", " Ollama "}},
       "review",
       {"ollama", "", ""}},
      {"blank session engine means opencode",
       {{"VT_REVIEWER_SESSION_ENGINE", "  "}},
       "review",
       {"opencode", "", ""}},
      {"other roles' variables do not leak",
       {{"VT_REVIEWER_SESSION_ENGINE", "ollama"}, {"VT_PLANNER_MODEL", "x/y"}},
       "code",
       {"opencode", "", ""}},
      {"unknown stage uses the coder's variables",
       {{"VT_CODER_SESSION_ENGINE", "vllm"}},
       "merge",
       {"vllm", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so no case sees the variables of the one before.
    RoleEnv env(c.env);
    roleRuntimeConfig got = roleRuntimeConfigForStage(c.stage);
    EXPECT_EQ(got.SessionEngine, c.want.SessionEngine);
    EXPECT_EQ(got.InferenceEngine, c.want.InferenceEngine);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(executionEngineForStage(c.stage), c.want.SessionEngine);
  }
}

TEST(RoleRuntimeConfigForStage, RereadsTheEnvironmentOnEveryCall) {
  RoleEnv env;
  EXPECT_EQ(executionEngineForStage("review"), "opencode");
  {
    // Nested inside env, so the end of the block brings back the cleared state and the default
    // engine with it.
    ScopedEnv engine("VT_REVIEWER_SESSION_ENGINE", "Ollama");
    EXPECT_EQ(executionEngineForStage("review"), "ollama");
    // The reviewer's variable must not reach the planner.
    EXPECT_EQ(executionEngineForStage("plan"), "opencode");
  }
  EXPECT_EQ(executionEngineForStage("review"), "opencode");
}

TEST(ChooseModelForStage, RoleVariableBeforeMetaBlock) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* meta_model;
    const char* want;
  };
  // A variable that holds only a blank counts as unset, and the model comes back trimmed from
  // either source. The stage is always code, so the reviewer's variable in the last case has no
  // effect.
  const Case cases[] = {
      {"variable wins", {{"VT_CODER_MODEL", " ollama/qwen3 "}}, "vllm/other", "ollama/qwen3"},
      {"blank variable falls back to meta",
       {{"VT_CODER_MODEL", " "}},
       " vllm/other ",
       "vllm/other"},
      {"neither", {}, "", ""},
      {"another role's variable is ignored", {{"VT_REVIEWER_MODEL", "r"}}, "m", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoleEnv env(c.env);
    taskMeta meta;
    meta.Model = c.meta_model;
    EXPECT_EQ(chooseModelForStage("code", meta), c.want);
  }
}

TEST(RoleRuntimeSummaryLines, OneLinePerRoleInStageOrder) {
  {
    // The inner block ends this RoleEnv before the next one is built, so the two never overlap.
    RoleEnv env;
    EXPECT_EQ(roleRuntimeSummaryLines(),
              (std::vector<std::string>{
                  "  planner: session_engine=opencode inference_engine=unset model=unset",
                  "  coder: session_engine=opencode inference_engine=unset model=unset",
                  "  reviewer: session_engine=opencode inference_engine=unset model=unset",
              }));
  }
  // The model qwen3 has no slash, so the reviewer's inference engine stays unset although its
  // session engine is known. "OLLAMA" is printed in lower case.
  RoleEnv env({{"VT_CODER_MODEL", "vllm/Qwen3-32B"},
               {"VT_REVIEWER_SESSION_ENGINE", "OLLAMA"},
               {"VT_REVIEWER_MODEL", "qwen3"}});
  EXPECT_EQ(roleRuntimeSummaryLines(),
            (std::vector<std::string>{
                "  planner: session_engine=opencode inference_engine=unset model=unset",
                "  coder: session_engine=opencode inference_engine=vllm model=vllm/Qwen3-32B",
                "  reviewer: session_engine=ollama inference_engine=unset model=qwen3",
            }));
}

TEST(RuntimeVisiblePrompt, EmptyOnlyForPlan) {
  // The leading blanks and the final newline show that the prompt is passed on untrimmed.
  const std::string prompt = "  Fix the login page.\n";
  struct Case {
    const char* stage;
    std::string want;
  };
  const Case cases[] = {
      {"plan", ""}, {" PLAN ", ""}, {"code", prompt}, {"review", prompt}, {"", prompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(runtimeVisiblePrompt(c.stage, prompt), c.want);
  }
}

// At start the worker names each role it will refuse, the tasks refused and the variable that
// changes it; a role whose engine is here says nothing.
TEST(RefusedRoleLines, NamesEachRoleWhoseEngineIsMissing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> available;
    std::vector<std::string> want;
  };
  // In the second case the coder runs on ollama, which is present, and so gets no line, while the
  // other two roles stay on the missing default. The last two cases differ in where the inference
  // engine was named, and the line must give that variable.
  const Case cases[] = {
      {"every role served", {}, {"opencode", "ollama"}, {}},
      {"default engine missing",
       {{"VT_CODER_SESSION_ENGINE", "ollama"}},
       {"ollama"},
       {"planner engine opencode is not detected here (available: ollama): plan tasks will be "
        "refused; set VT_PLANNER_SESSION_ENGINE to change it",
        "reviewer engine opencode is not detected here (available: ollama): review tasks will be "
        "refused; set VT_REVIEWER_SESSION_ENGINE to change it"}},
      {"inference engine from the model",
       {{"VT_CODER_MODEL", "acme/coder-1"}},
       {"opencode"},
       {"coder inference engine acme is not detected here (available: opencode): code tasks "
        "will be refused; set VT_CODER_MODEL to change it"}},
      {"inference engine named",
       {{"VT_REVIEWER_INFERENCE_ENGINE", "vllm"}},
       {"opencode"},
       {"reviewer inference engine vllm is not detected here (available: opencode): review tasks "
        "will be refused; set VT_REVIEWER_INFERENCE_ENGINE to change it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoleEnv env(c.env);
    // Comparing whole vectors also fixes the order of the lines: plan, code, review.
    EXPECT_EQ(refusedRoleLines(c.available), c.want);
  }
}

}  // namespace
}  // namespace vexa::worker
