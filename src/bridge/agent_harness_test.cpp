#include "bridge/agent_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/support/test_env.h"
#include "tests/support/test_kernel.h"

namespace vexa::bridge {
namespace {

using core::OJson;

std::string answerText(const kernelIPCResponse& r) { return core::encode(runtime::toJson(r)); }

TEST(AgentHarness, TrimsItsTextsAndRelaysCallsMemberForMember) {
  auto harness =
      newAgentHarness(" acme-task-7-code\n", " code ", " /s/x.json ", testing::makeTestKernel());
  EXPECT_EQ(harness->kernelID(), "acme-task-7-code");
  EXPECT_EQ(harness->stage(), "code");
  EXPECT_EQ(harness->statePath(), "/s/x.json");
  EXPECT_EQ(answerText(harness->callKernel("echo", OJson{{"b", 1}, {"a", 2}})),
            R"({"ok":true,"result":{"b":1,"a":2}})");
  EXPECT_EQ(
      answerText(harness->callKernel("refuse", {})),
      R"({"ok":false,"error":{"code":"nope","message":"refused by test","details":{"n":1}}})");
  auto [text, done] = harness->completed();
  EXPECT_EQ(text, "");
  EXPECT_FALSE(done);
}

TEST(AgentHarness, CheckpointOfAKernelWithoutStateFileFails) {
  auto harness = newAgentHarness("k", "code", "/nonexistent/x.json", testing::makeTestKernel());
  auto ok = harness->checkpoint();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "unsupported kernel type vexa::runtime::BaseKernel");
  harness->resetSubSessionKernelState();  // nothing to reset; must not fail or block
}

TEST(AgentHarness, ServesConcurrentCallersOneAtATime) {
  auto probe = std::make_shared<testing::KernelProbe>();
  auto harness = newAgentHarness("k", "code", "", testing::makeTestKernel(probe));
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          auto r = harness->callKernel(i % 2 ? "busy" : "echo", OJson{{"t", t}, {"i", i}});
          bool right = r.OK && (i % 2 ? r.Result.text() == "{}"
                                      : r.Result.text() == core::encode(OJson{{"t", t}, {"i", i}}));
          if (!right) wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(probe->calls.load(), kThreads * kCalls);
  EXPECT_EQ(probe->max_in_flight.load(), 1);
}

TEST(AgentHarness, CloseAnswersWaitingAndLaterCalls) {
  auto harness = newAgentHarness("k", "code", "", testing::makeTestKernel());
  harness->close();
  harness->close();
  EXPECT_EQ(
      answerText(harness->callKernel("number", {})),
      R"({"ok":false,"error":{"code":"unknown_kernel_id","message":"unknown kernel_id: k"}})");
}

}  // namespace
}  // namespace vexa::bridge
