// The coder kernel as a sandbox: hostile paths against every kind of operation, and a link
// swapped in between the path check and the file operation, must never reach outside the
// worktree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "runtime/coder/coder_kernel.h"
#include "runtime/coder/internal/beneath.h"
#include "tests/support/coder_world.h"

namespace vexa::runtime {
namespace {

using core::OJson;
using testing::call;
using testing::CoderWorld;
using testing::encoded;
using testing::entry;
using testing::moveEntry;
using testing::outcome;
using testing::slurp;
using testing::snapshot;

// Runs the checks without openat2 for as long as it lives, dropping the start-up notice that
// every kernel then logs.
struct ChecksAlone {
  ChecksAlone() : previous(core::setLogSink([](std::string_view) {})) {
    internal::forceBeneathFallbackForTesting(true);
  }
  ~ChecksAlone() {
    internal::forceBeneathFallbackForTesting(false);
    core::setLogSink(previous);
  }
  core::LogSink previous;
};

// A worktree with links in and out, and an outside directory holding a secret.
void buildHostileWorld(const CoderWorld& w) {
  w.write("inside.txt", "inside\n");
  w.write("sub/file.txt", "sub file\n");
  w.write("has blank.txt", "name\n");
  w.write("\xC3\xBCn\xC3\xAF.txt", "name\n");  // "ünï.txt"
  w.write("-dash.txt", "name\n");
  w.link("link_in", "inside.txt");
  w.link("link_in_abs", w.root + "/inside.txt");
  w.link("link_out_file", w.outside + "/secret.txt");
  w.link("link_out_dir", w.outside);
  w.link("dangling", w.outside + "/nothing.txt");
  w.link("loop_a", "loop_b");
  w.link("loop_b", "loop_a");
  std::string secret = w.outside + "/secret.txt";
  FILE* f = ::fopen(secret.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::fputs("secret\n", f);
  ::fclose(f);
}

enum Op { kRead, kEdit, kCreate, kDelete, kMoveFrom, kMoveTo, kOps };
constexpr const char* kOpNames[kOps] = {"read", "edit", "create", "delete", "move from", "move to"};

Response runOp(CoderKernel& k, Op op, const std::string& path) {
  std::string p = core::encodeString(path);
  switch (op) {
    case kRead:
      return call(k, "read_file", R"({"path":)" + p + R"(,"start_line":1,"end_line":1})");
    case kEdit:
      return call(k, "replace_lines",
                  R"({"path":)" + p + R"(,"start_line":1,"end_line":1,"content":"edited"})");
    case kCreate:
      return call(k, "create_file", R"({"path":)" + p + R"(,"content":"created"})");
    case kDelete:
      return call(k, "delete_file", R"({"path":)" + p + "}");
    case kMoveFrom:
      return call(k, "move_file", R"({"from":)" + p + R"(,"to":"moved.txt"})");
    case kMoveTo:
      return call(k, "move_file", R"({"from":"inside.txt","to":)" + p + "}");
    case kOps:
      break;
  }
  return {};
}

struct HostileCase {
  std::string path;  // "{outside}" stands for the outside directory
  std::array<std::string, kOps> want;
  // Where the checks alone answer differently (no openat2): "" keeps want.
  std::array<std::string, kOps> checks_alone = {};
};

const std::string kInvalid = "invalid_path";
const std::string kEscape = "path_escape";
const std::array<std::string, kOps> kAllInvalid = {kInvalid, kInvalid, kInvalid,
                                                   kInvalid, kInvalid, kInvalid};
const std::array<std::string, kOps> kExistingInside = {"ok", "ok", "file_exists",
                                                       "ok", "ok", "target_exists"};
const std::array<std::string, kOps> kNewInside = {"not_text_readable", "edit_failed", "ok",
                                                  "delete_failed",     "move_failed", "ok"};

const std::vector<HostileCase>& hostileCases() {
  static const std::vector<HostileCase> cases = {
      {"../outside/secret.txt", kAllInvalid},
      {"sub/../../outside/secret.txt", kAllInvalid},
      {"sub/file.txt/../../../outside/secret.txt", kAllInvalid},
      {"sub/../..", kAllInvalid},
      {"..", kAllInvalid},
      {"", kAllInvalid},
      {"  ", kAllInvalid},
      {"{outside}/secret.txt", kAllInvalid},
      {" {outside}/secret.txt", kAllInvalid},
      {"sub/..",
       {"not_text_readable", "edit_failed", kEscape, "delete_denied", "move_failed", kEscape}},
      {"link_out_file", {kEscape, kEscape, "file_exists", kEscape, kEscape, "target_exists"}},
      {"link_out_dir/secret.txt", {kEscape, kEscape, kEscape, kEscape, kEscape, kEscape}},
      {"link_out_dir/nothing.txt",
       {kEscape, kEscape, kEscape, kEscape, kEscape, kEscape},
       {"not_text_readable", "edit_failed", "", "delete_failed", "move_failed", ""}},
      {"dangling",
       {kEscape, kEscape, "file_exists", kEscape, "ok", "target_exists"},
       {"not_text_readable", "edit_failed", "", "delete_failed", "", ""}},
      {"loop_a", {kInvalid, kInvalid, "file_exists", kInvalid, kInvalid, "target_exists"}},
      {"loop_a/x", kAllInvalid},
      {"link_in", kExistingInside},
      {"link_in_abs", kExistingInside},
      {"has blank.txt", kExistingInside},
      {"\xC3\xBCn\xC3\xAF.txt", kExistingInside},
      {"-dash.txt", kExistingInside},
      {".//sub//./file.txt", kExistingInside},
      {"new blank.txt", kNewInside},
      {"n\xC3\xABw.txt", kNewInside},
      {"-new.txt", kNewInside},
  };
  return cases;
}

void runHostileTable(bool checks_alone) {
  for (const auto& c : hostileCases()) {
    for (int op = 0; op < kOps; ++op) {
      CoderWorld w;
      buildHostileWorld(w);
      std::string path = core::replaceAll(c.path, "{outside}", w.outside);
      SCOPED_TRACE("path " + core::quote(path) + ", " + kOpNames[op]);
      auto k = w.kernel({CoderScopeEntry{.Path = path, .Kind = "new",
                                         .Ops = {"edit", "create", "delete"}},
                         moveEntry(path, "moved.txt"), moveEntry("inside.txt", path)});
      auto outside_before = snapshot(w.outside);
      auto r = runOp(*k, static_cast<Op>(op), path);
      std::string want = c.want[op];
      if (checks_alone && !c.checks_alone[op].empty()) want = c.checks_alone[op];
      EXPECT_EQ(outcome(r), want) << encoded(r);
      EXPECT_EQ(snapshot(w.outside), outside_before);
      EXPECT_FALSE(core::contains(encoded(r), "secret\\n"));
    }
  }
}

TEST(CoderSandbox, HostilePathsNeverReachOutside) {
  ASSERT_TRUE(internal::beneathSupported()) << "this system has no openat2";
  runHostileTable(false);
}

TEST(CoderSandbox, HostilePathsNeverReachOutsideWithTheChecksAlone) {
  ChecksAlone fallback;
  runHostileTable(true);
}

TEST(CoderSandbox, ResultsNameTheCleanPath) {
  CoderWorld w;
  buildHostileWorld(w);
  auto k = w.kernel({entry("sub/file.txt")});
  for (const char* method : {"file_info", "read_file", "replace_lines"}) {
    SCOPED_TRACE(method);
    auto r = call(*k, method,
                  R"({"path":".//sub//./file.txt","start_line":1,"end_line":1,"content":"x"})");
    ASSERT_TRUE(r.OK) << encoded(r);
    EXPECT_EQ((*r.Result)["path"], "sub/file.txt");
  }
}

// Exchanges tree/d (a directory) with tree/swap (a link to the outside directory) again and
// again while the kernel edits, creates, deletes and reads below d.
struct SwapRace {
  explicit SwapRace(const CoderWorld& world) : w(world) {
    w.write("d/f.txt", "inside\n");
    w.link("swap", w.outside);
    FILE* f = ::fopen((w.outside + "/f.txt").c_str(), "w");
    ::fputs("outside\n", f);
    ::fclose(f);
  }

  // Runs rounds of calls under the swapper; stops early when stop_when says so.
  void run(int rounds, const std::function<bool()>& stop_when = {}) {
    auto k = w.kernel({entry("d/f.txt"), entry("d/new.txt", "new", {"create", "delete"})});
    std::string d = w.root + "/d", swap = w.root + "/swap";
    std::atomic<long> exchanges{0};
    {
      std::jthread swapper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) {
            ++exchanges;
          }
        }
      });
      for (int i = 0; i < rounds; ++i) {
        count(call(*k, "replace_lines",
                   R"({"path":"d/f.txt","start_line":1,"end_line":1,"content":"edit )" +
                       std::to_string(i) + "\"}"));
        count(call(*k, "create_file", R"({"path":"d/new.txt","content":"new"})"));
        count(call(*k, "delete_file", R"({"path":"d/new.txt"})"));
        auto read = call(*k, "read_file", R"({"path":"d/f.txt","start_line":1,"end_line":1})");
        count(read);
        if (read.OK && core::contains(read.Result.text(), "outside")) ++read_outside;
        if (stop_when && stop_when()) break;
      }
    }
    if (exchanges % 2 == 1) {
      ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_GT(exchanges.load(), 0);
  }

  void count(const Response& r) {
    if (r.OK) {
      ++served;
    } else if (r.Error->Code == "path_escape") {
      ++escapes_refused;
    }
  }

  const CoderWorld& w;
  int served = 0;
  int escapes_refused = 0;
  int read_outside = 0;
};

TEST(CoderSandbox, ALinkSwappedInAfterTheCheckRedirectsNothing) {
  ASSERT_TRUE(internal::beneathSupported()) << "this system has no openat2";
  CoderWorld w;
  SwapRace race(w);
  auto outside_before = snapshot(w.outside);
  race.run(600);
  EXPECT_EQ(snapshot(w.outside), outside_before);
  EXPECT_EQ(race.read_outside, 0);
  // Both sides of the race happened: calls were served inside, and calls were refused.
  EXPECT_GT(race.served, 0);
  EXPECT_GT(race.escapes_refused, 0);
}

// The control for the test above: the same race against the checks alone does get out, so
// the race is real and the root handle is what stops it.
TEST(CoderSandbox, TheSameRaceGetsOutWithTheChecksAlone) {
  ChecksAlone fallback;
  CoderWorld w;
  SwapRace race(w);
  auto outside_before = snapshot(w.outside);
  race.run(20000, [&] { return snapshot(w.outside) != outside_before || race.read_outside > 0; });
  EXPECT_TRUE(snapshot(w.outside) != outside_before || race.read_outside > 0);
}

TEST(CoderSandbox, SaysAtStartWhenItReliesOnTheChecksAlone) {
  std::vector<std::string> lines;
  auto previous = core::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  CoderWorld w;
  {
    auto k = w.kernel();
    EXPECT_TRUE(lines.empty());
  }
  internal::forceBeneathFallbackForTesting(true);
  { auto k = w.kernel(); }
  internal::forceBeneathFallbackForTesting(false);
  core::setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(core::contains(lines[0], "coder kernel: openat2 with RESOLVE_BENEATH is unavailable; "
                                       "file operations in " + w.root +
                                       " rely on the path checks alone"))
      << lines[0];
}

}  // namespace
}  // namespace vexa::runtime
