#include "core/child_registry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/files.h"
#include "core/subprocess.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

pid_t readPid(const std::string& path) {
  auto text = readFile(path);
  return text && !text->empty() ? static_cast<pid_t>(std::stoi(*text)) : -1;
}

// True once pid is gone or a zombie (reparented to init or a subreaper, which reaps it later).
bool processEnded(pid_t pid) {
  return ::kill(pid, 0) != 0 ||
         readFile("/proc/" + std::to_string(pid) + "/stat").value_or("").find(" Z ") !=
             std::string::npos;
}

// In a process of its own (a death test's child): starts a child that ignores
// SIGTERM and has a grandchild in its group, waits until both wrote their pids, keeps the
// Process alive past the end, and leaves through `leave`.
template <typename Leave>
void startChildrenThen(const std::string& dir, Leave leave) {
  auto proc = Process::Start(
      Command{.program = "sh",
              .args = {"-c", "trap '' TERM; sleep 300 & echo $! > " + dir +
                                 "/grandchild.pid.tmp; mv " + dir + "/grandchild.pid.tmp " + dir +
                                 "/grandchild.pid; echo $$ > " + dir + "/child.pid.tmp; mv " + dir +
                                 "/child.pid.tmp " + dir + "/child.pid; wait"}});
  if (!proc) std::_Exit(90);
  if (!testing::waitFor([&] { return pathExists(dir + "/child.pid"); })) std::_Exit(91);
  (void)proc->release();  // no destructor may clean up: only the exit path does
  leave();
}

TEST(ChildRegistryDeathTest, NothingStartedOutlivesTheProcess) {
  // The default death test style forks, so the child shares the temporary directory's path.
  struct Case {
    const char* name;
    void (*leave)();
    int exit_code;  // when signal is 0
    int signal;     // the signal that ends the process, or 0
  };
  const Case cases[] = {
      {"forced exit", [] { exitKillingChildGroups(7); }, 7, 0},
      {"fatal signal",
       [] {
         killChildGroupsOnFatalSignals();
         ::raise(SIGTERM);
         std::_Exit(92);
       },
       0, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.signal == 0) {
      EXPECT_EXIT(startChildrenThen(dir.path(), c.leave), ::testing::ExitedWithCode(c.exit_code),
                  "");
    } else {
      EXPECT_EXIT(startChildrenThen(dir.path(), c.leave), ::testing::KilledBySignal(c.signal), "");
    }
    for (const char* name : {"child.pid", "grandchild.pid"}) {
      SCOPED_TRACE(name);
      pid_t pid = readPid(dir.path() + "/" + name);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(testing::waitFor([&] { return processEnded(pid); }));
      if (!processEnded(pid)) ::kill(pid, SIGKILL);
    }
  }
}

TEST(ChildRegistry, GroupsAreRegisteredUntilReaped) {
  std::size_t before = childGroupCount();
  auto proc = Process::Start(Command{.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(childGroupCount(), before + 1);
  auto failed = spawnRegisteredGroup([]() -> Result<pid_t> { return fail("no such program"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such program");
  EXPECT_EQ(childGroupCount(), before + 1);
  proc->reset();
  EXPECT_EQ(childGroupCount(), before);
}

}  // namespace
}  // namespace vexa::core
