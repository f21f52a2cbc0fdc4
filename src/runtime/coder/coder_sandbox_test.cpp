// The coder kernel as a sandbox: hostile paths against every kind of operation, and a link
// swapped in between the path check and the file operation, must never reach outside the
// worktree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "runtime/coder/beneath.h"
#include "runtime/coder/coder_kernel.h"
#include "tests/support/coder_world.h"

namespace vexa::runtime {
namespace {

using core::OJson;
using testing::answeredWithoutWaitingOn;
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
  // The sink is replaced in the initializer, before the fallback is forced, and setLogSink hands
  // back the old one for the destructor to restore.
  ChecksAlone() : previous(core::setLogSink([](std::string_view) {})) {
    forceBeneathFallbackForTesting(true);
  }
  // The setting belongs to no object, so without this reset later tests would go on running
  // without openat2 and with their log lines dropped.
  ~ChecksAlone() {
    forceBeneathFallbackForTesting(false);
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
  // openat2 with RESOLVE_BENEATH refuses absolute links even when they point inside. The second
  // link can still be read because the path check has already followed it, and the operation opens
  // the resolved "inside.txt".
  w.link("link_in", "inside.txt");
  w.link("link_in_abs", w.root + "/inside.txt");
  w.link("link_out_file", w.outside + "/secret.txt");
  w.link("link_out_dir", w.outside);
  // The target's directory exists but the file does not, so an operation that followed this link
  // while creating would make a new file outside.
  w.link("dangling", w.outside + "/nothing.txt");
  w.link("loop_a", "loop_b");
  w.link("loop_b", "loop_a");
  // The file is written directly because it lies outside the worktree. A failed ASSERT_NE returns
  // from this function only; the calling test is marked as failed but runs on.
  std::string secret = w.outside + "/secret.txt";
  FILE* f = ::fopen(secret.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::fputs("secret\n", f);
  ::fclose(f);
}

// The order matters: an Op value is the index into kOpNames and into the want and checks_alone
// columns. kOps is the number of operations and must stay last.
enum Op { kRead, kEdit, kCreate, kDelete, kMoveFrom, kMoveTo, kOps };
constexpr const char* kOpNames[kOps] = {"read", "edit", "create", "delete", "move from", "move to"};

// encodeString adds the JSON quotes and escapes, so the path is spliced in without quotes around
// it. The two moves put the path under test at one end and an ordinary name at the other, so that
// each end is tried alone.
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
    // Listed instead of a default label, so a compiler that warns about incomplete switches can
    // point out an operation added to Op but not here.
    case kOps:
      break;
  }
  return {};
}

// One path with the expected outcome for each operation, in the order of Op. A column of
// checks_alone is filled only where the answer depends on openat2.
struct HostileCase {
  std::string path;  // "{outside}" stands for the outside directory
  std::array<std::string, kOps> want;
  // Where the checks alone answer differently (no openat2): "" keeps want.
  std::array<std::string, kOps> checks_alone = {};
};

// These two must stay above the arrays that copy them: objects at namespace scope are initialised
// in the order they are defined within a file.
const std::string kInvalid = "invalid_path";
const std::string kEscape = "path_escape";
const std::array<std::string, kOps> kAllInvalid = {kInvalid, kInvalid, kInvalid,
                                                   kInvalid, kInvalid, kInvalid};
// The name is taken by a file inside the worktree, so creating it or moving onto it is refused
// while the other operations go through.
const std::array<std::string, kOps> kExistingInside = {"ok", "ok", "file_exists",
                                                       "ok", "ok", "target_exists"};
// Creating and moving onto the name fail because the link itself holds it. Editing, deleting and
// moving away are denied because the scope would also have to allow that change for the link's
// target, inside.txt.
const std::array<std::string, kOps> kLinkToUnscoped = {
    "ok",           "write_scope_denied", "file_exists", "write_scope_denied", "write_scope_denied",
    "target_exists"};
// Nothing exists at the path, which the path check accepts with Exists false. The operations that
// need a file then fail with their own codes, and only creating and moving to the name succeed.
const std::array<std::string, kOps> kNewInside = {"not_text_readable", "edit_failed", "ok",
                                                  "delete_failed",     "move_failed", "ok"};

// In "link_out_dir/nothing.txt" the final name is missing, so resolveExistingPath accepts the path
// without seeing that its directory is outside. openat2 then refuses the open with "path_escape";
// with the checks alone the operation merely finds nothing. Creating there is an escape in both
// modes, because resolveNewPath resolves the parent directory.
const std::vector<HostileCase>& hostileCases() {
  // "sub/.." cleans to ".", the root itself, whose parent is outside, hence the escapes for create
  // and move to. "dangling" can be moved away, as a rename acts on the link and does not follow
  // it. The table is built once and shared by both modes, so rows keep the "{outside}" placeholder
  // and not a real directory.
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
      // The scope names the link, not its target: reads go through, changes do not.
      {"link_in", kLinkToUnscoped},
      {"link_in_abs", kLinkToUnscoped},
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
      // Each pair of path and operation gets a fresh world, since a successful edit, delete or
      // move would change what the next operation finds.
      CoderWorld w;
      buildHostileWorld(w);
      std::string path = core::replaceAll(c.path, "{outside}", w.outside);
      SCOPED_TRACE("path " + core::quote(path) + ", " + kOpNames[op]);
      // The scope grants the path under test every change tried here, so a refusal of the path
      // does not come from a missing entry for it. What a link leads to is deliberately not
      // granted.
      auto k = w.kernel(
          {CoderScopeEntry{.Path = path, .Kind = "new", .Ops = {"edit", "create", "delete"}},
           moveEntry(path, "moved.txt"), moveEntry("inside.txt", path)});
      auto outside_before = snapshot(w.outside);
      auto r = runOp(*k, static_cast<Op>(op), path);
      std::string want = c.want[op];
      if (checks_alone && !c.checks_alone[op].empty()) want = c.checks_alone[op];
      EXPECT_EQ(outcome(r), want) << encoded(r);
      EXPECT_EQ(snapshot(w.outside), outside_before);
      // The text searched for ends in a backslash and an "n", the way JSON writes the line end in
      // the file's content. An error that merely names secret.txt therefore does not count as a
      // leak.
      EXPECT_FALSE(core::contains(encoded(r), "secret\\n"));
    }
  }
}

TEST(CoderSandbox, HostilePathsNeverReachOutside) {
  // The want columns hold only with openat2, so a system without it fails here with a clear reason
  // instead of in scattered rows.
  ASSERT_TRUE(beneathSupported()) << "this system has no openat2";
  runHostileTable(false);
}

TEST(CoderSandbox, HostilePathsNeverReachOutsideWithTheChecksAlone) {
  ChecksAlone fallback;
  runHostileTable(true);
}

TEST(CoderSandbox, ResultsNameTheCleanPath) {
  CoderWorld w;
  buildHostileWorld(w);
  // The scope holds the clean name while the requests spell it ".//sub//./file.txt", so
  // replace_lines succeeds only if the scope lookup uses the cleaned form. It also runs last,
  // after the two calls that only read.
  auto k = w.kernel({entry("sub/file.txt")});
  for (const char* method : {"file_info", "read_file", "replace_lines"}) {
    SCOPED_TRACE(method);
    auto r = call(*k, method,
                  R"({"path":".//sub//./file.txt","start_line":1,"end_line":1,"content":"x"})");
    ASSERT_TRUE(r.OK) << encoded(r);
    EXPECT_EQ((*r.Result)["path"], "sub/file.txt");
  }
}

// Every tool that takes a path, with params holding {p} for it, and the scope that allows it
// to change what it names.
struct Tool {
  // Used in traces, and apart from method because move_file is listed twice, once for each end of
  // the move.
  const char* name;
  std::string method;
  // {p} stands without quotes, because callTool replaces it with an encoded JSON string that
  // brings its own.
  std::string params;
  std::function<std::vector<CoderScopeEntry>(const std::string&)> scope;
};

// Reading is not bound to the write scope, so the reading tools run with no entries at all. The
// helpers below grant each changing tool what it needs for the path, so that a refusal in the
// tests comes from the path rules.
std::vector<CoderScopeEntry> noScope(const std::string&) { return {}; }
std::vector<CoderScopeEntry> editScope(const std::string& p) {
  return {entry(p, "existing", {"read", "edit", "delete"})};
}
std::vector<CoderScopeEntry> createScope(const std::string& p) {
  return {entry(p, "new", {"create"})};
}
std::vector<CoderScopeEntry> dirScope(const std::string& p) {
  return {entry(p, "directory", {"delete_empty"})};
}

// Shared by the tests for git metadata and for special files. A new tool that takes a path belongs
// here, or neither test will cover it.
const std::vector<Tool>& pathTools() {
  static const std::vector<Tool> tools = {
      {"read_file", "read_file", R"({"path":{p},"start_line":1,"end_line":5})", noScope},
      {"file_info", "file_info", R"({"path":{p}})", noScope},
      {"list_dir", "list_dir", R"({"path":{p}})", noScope},
      {"grep_repo", "grep_repo", R"({"pattern":"e","paths":[{p}]})", noScope},
      {"read_diff", "read_diff", R"({"paths":[{p}]})", noScope},
      {"replace_lines", "replace_lines",
       R"({"path":{p},"start_line":1,"end_line":1,"content":"changed"})", editScope},
      {"insert_lines", "insert_lines", R"({"path":{p},"after_line":0,"content":"added"})",
       editScope},
      {"delete_lines", "delete_lines", R"({"path":{p},"start_line":1,"end_line":1})", editScope},
      {"create_file", "create_file", R"({"path":{p},"content":"created"})", createScope},
      {"delete_file", "delete_file", R"({"path":{p}})", editScope},
      {"move_file from", "move_file", R"({"from":{p},"to":"moved.txt"})",
       [](const std::string& p) { return std::vector{moveEntry(p, "moved.txt")}; }},
      {"move_file to", "move_file", R"({"from":"inside.txt","to":{p}})",
       [](const std::string& p) { return std::vector{moveEntry("inside.txt", p)}; }},
      {"delete_empty_dir", "delete_empty_dir", R"({"path":{p}})", dirScope},
  };
  return tools;
}

Response callTool(CoderKernel& k, const Tool& tool, const std::string& path) {
  return call(k, tool.method, core::replaceAll(tool.params, "{p}", core::encodeString(path)));
}

TEST(CoderSandbox, GitMetadataIsOutOfReach) {
  // The paths reach git's metadata by name, by letter case, through ".." and through links.
  // ".GIT/config" and "a/.Git/x" need not exist, as their text alone is refused. "to_git/new.txt"
  // does not exist either, but its parent resolves to .git, so the path beneath the root becomes
  // ".git/new.txt" and is refused.
  const std::string paths[] = {".git",      ".git/config", ".GIT/config",      "a/.Git/x",
                               ".git/refs", "sub/.git",    "sub/../.git/HEAD", "to_git",
                               "to_config", "to_refs",     "to_git/new.txt",   "to_sub_git"};
  for (const auto& tool : pathTools()) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(tool.name) + " " + path);
      CoderWorld w;
      w.write("inside.txt", "inside\n");
      w.write(".git/config", "[core]\n");
      w.write(".git/HEAD", "ref: refs/heads/main\n");
      w.mkdir(".git/refs");
      // In a linked worktree or a submodule .git is a regular file that names the real directory,
      // so the rule has to hold for files as well as directories.
      w.write("sub/.git", "gitdir: ../.git\n");
      w.link("to_git", ".git");
      w.link("to_config", ".git/config");
      w.link("to_refs", w.root + "/.git/refs");
      w.link("to_sub_git", "sub/.git");
      auto k = w.kernel(tool.scope(path));
      auto before = snapshot(w.tmp.path());
      auto r = callTool(*k, tool, path);
      EXPECT_EQ(outcome(r), "git_path_denied") << encoded(r);
      // Error is read only on failure, so an unexpected success is reported by the outcome check
      // above and does not end in reading an absent value.
      if (!r.OK) {
        EXPECT_EQ(r.Error->Message, "path must not have a .git element");
      }
      EXPECT_EQ(snapshot(w.tmp.path()), before);
    }
  }
}

TEST(CoderSandbox, NamesThatOnlyLookLikeGitStayReachable) {
  CoderWorld w;
  // hasGitElement compares whole elements of exactly four characters. ".git2" and "x.git" have
  // five, and ".github" only begins with the name.
  for (const char* name : {".gitignore", ".github/ci.yml", "x.git/a", ".git2"}) {
    SCOPED_TRACE(name);
    w.write(name, "text\n");
    auto k = w.kernel({entry(name)});
    EXPECT_EQ(outcome(call(*k, "replace_lines",
                           R"({"path":)" + core::encodeString(name) +
                               R"(,"start_line":1,"end_line":1,"content":"changed"})")),
              "ok");
  }
}

// With the scope naming only a link, a change must not reach the link's target; with the
// target in scope as well, it goes through.
TEST(CoderSandbox, ChangesNeedTheScopeOfWhatALinkLeadsTo) {
  // link_scope names the path as the request gives it and is granted in both passes. target_scope
  // names what the links lead to and is added in the second pass only.
  struct Case {
    const char* name;
    std::string method, params;
    std::vector<CoderScopeEntry> link_scope, target_scope;
  };
  const Case cases[] = {
      {"replace_lines",
       "replace_lines",
       R"({"path":"l_file","start_line":1,"end_line":1,"content":"changed"})",
       {entry("l_file")},
       {entry("other.txt")}},
      {"insert_lines",
       "insert_lines",
       R"({"path":"l_file","after_line":1,"content":"added"})",
       {entry("l_file")},
       {entry("other.txt")}},
      {"delete_lines",
       "delete_lines",
       R"({"path":"l_file","start_line":1,"end_line":1})",
       {entry("l_file")},
       {entry("other.txt")}},
      {"replace_lines below a linked directory",
       "replace_lines",
       R"({"path":"l_sub/file.txt","start_line":1,"end_line":1,"content":"changed"})",
       {entry("l_sub/file.txt")},
       {entry("sub/file.txt")}},
      {"create_file below a linked directory",
       "create_file",
       R"({"path":"l_sub/new.txt","content":"created"})",
       {entry("l_sub/new.txt", "new")},
       {entry("sub/new.txt", "new")}},
      {"delete_file",
       "delete_file",
       R"({"path":"l_file"})",
       {entry("l_file", "existing", {"delete"})},
       {entry("other.txt", "existing", {"delete"})}},
      {"move_file from a link",
       "move_file",
       R"({"from":"l_file","to":"moved.txt"})",
       {moveEntry("l_file", "moved.txt")},
       {moveEntry("other.txt", "moved.txt")}},
      {"move_file into a linked directory",
       "move_file",
       R"({"from":"inside.txt","to":"l_sub/moved.txt"})",
       {moveEntry("inside.txt", "l_sub/moved.txt")},
       {moveEntry("inside.txt", "sub/moved.txt")}},
      {"delete_empty_dir",
       "delete_empty_dir",
       R"({"path":"l_dir"})",
       {entry("l_dir", "directory", {"delete_empty"})},
       {entry("empty", "directory", {"delete_empty"})}},
  };
  for (const auto& c : cases) {
    // The two passes differ only in the scope. The second proves that the call is otherwise valid,
    // so the denial in the first can come only from the target's missing entry.
    for (bool target_in_scope : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (target_in_scope ? ", target in scope" : ""));
      CoderWorld w;
      w.write("inside.txt", "inside\n");
      w.write("other.txt", "other\n");
      w.write("sub/file.txt", "sub file\n");
      w.mkdir("empty");
      w.link("l_file", "other.txt");
      w.link("l_sub", "sub");
      w.link("l_dir", "empty");
      auto scope = c.link_scope;
      if (target_in_scope) scope.insert(scope.end(), c.target_scope.begin(), c.target_scope.end());
      auto k = w.kernel(scope);
      auto before = snapshot(w.root);
      auto r = call(*k, c.method, c.params);
      if (target_in_scope) {
        EXPECT_EQ(outcome(r), "ok") << encoded(r);
        // An "ok" alone would not show that anything was done, so the tree must differ as well.
        EXPECT_NE(snapshot(w.root), before);
        continue;
      }
      EXPECT_EQ(outcome(r), "write_scope_denied") << encoded(r);
      EXPECT_EQ(snapshot(w.root), before);
    }
  }
}

TEST(CoderSandbox, SpecialFilesAreRefusedBeforeTheyAreOpened) {
  for (const auto& tool : pathTools()) {
    // These two treat the path as a name about to be created, and resolveNewPath does not look at
    // the type of what already holds it. The comparison goes through std::string because two char
    // pointers would be compared by address.
    if (tool.method == "create_file" || tool.name == std::string("move_file to")) continue;
    // "l_pipe" shows that the type is taken from what the link leads to, not from the link.
    for (const char* path : {"pipe", "l_pipe", "sock"}) {
      SCOPED_TRACE(std::string(tool.name) + " " + path);
      CoderWorld w;
      w.write("inside.txt", "inside\n");
      std::string pipe = w.root + "/pipe";
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
      w.link("l_pipe", "pipe");
      int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(sock, 0);
      // Members not named here are zeroed, so the path copied in below ends with a zero byte. The
      // strict less-than check keeps room for that byte in the fixed-size sun_path.
      sockaddr_un addr{.sun_family = AF_UNIX};
      std::string sock_path = w.root + "/sock";
      ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
      std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
      // Binding is what creates the socket file in the worktree; no listener is needed, as the
      // kernel has to refuse the path by its type.
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      auto k = w.kernel(tool.scope(path));
      auto before = snapshot(w.root);
      // Opening a FIFO can block until its other end is opened, so a missing type check would show
      // up as a hang and not as a wrong answer. That is why the pipe is passed along with the
      // call.
      auto r = answeredWithoutWaitingOn(pipe, [&] { return callTool(*k, tool, path); });
      ::close(sock);
      EXPECT_EQ(outcome(r), "not_regular_file") << encoded(r);
      EXPECT_EQ(snapshot(w.root), before);
    }
  }
}

// tree/d (a directory) and tree/swap (a link to the outside directory), exchanged by
// exchange(); outside holds the same names as d and one of its own.
struct SwapWorld {
  SwapWorld() {
    w.write("d/f.txt", "inside\n");
    w.mkdir("d/e");
    w.link("swap", w.outside);
    writeOutside("f.txt", "outside\n");
    // A listing shows names and not contents. Apart from this file both directories hold f.txt and
    // e, so this name is what puts the word "outside" into a listing taken from the wrong side.
    writeOutside("only_outside.txt", "outside\n");
    ::mkdir((w.outside + "/e").c_str(), 0755);
  }
  // A separate function because gtest's fatal assertions return from the function they stand in,
  // which a constructor does not allow.
  void writeOutside(const std::string& name, const char* text) const {
    FILE* f = ::fopen((w.outside + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::fputs(text, f);
    ::fclose(f);
  }
  // RENAME_EXCHANGE swaps the two names in one atomic step, so neither is ever missing in between.
  // After one call d is the link to the outside and swap the real directory; a second call
  // restores the layout.
  bool exchange() const {
    return ::renameat2(AT_FDCWD, (w.root + "/d").c_str(), AT_FDCWD, (w.root + "/swap").c_str(),
                       RENAME_EXCHANGE) == 0;
  }
  // Grants every change in kSwappedCalls, so a refusal after the swap cannot come from the scope.
  std::vector<CoderScopeEntry> scope() const {
    return {entry("d/f.txt", "existing", {"read", "edit", "delete"}),
            entry("d/new.txt", "new", {"create", "delete"}), moveEntry("d/f.txt", "d/g.txt"),
            entry("d/e", "directory", {"delete_empty"})};
  }

  CoderWorld w;
};

// Every file operation, with the link swapped in at the moment between the check and the open.
struct SwappedCall {
  const char* method;
  const char* params;
};
// The sources d/f.txt and d/e exist on both sides and the targets d/new.txt and d/g.txt on
// neither, so each call could also be carried out outside if the swapped link were followed.
const SwappedCall kSwappedCalls[] = {
    {"read_file", R"({"path":"d/f.txt","start_line":1,"end_line":1})"},
    {"list_dir", R"({"path":"d"})"},
    {"replace_lines", R"({"path":"d/f.txt","start_line":1,"end_line":1,"content":"edited"})"},
    {"create_file", R"({"path":"d/new.txt","content":"new"})"},
    {"delete_file", R"({"path":"d/f.txt"})"},
    {"move_file", R"({"from":"d/f.txt","to":"d/g.txt"})"},
    {"delete_empty_dir", R"({"path":"d/e"})"},
};

// Runs the call with the swap made by the kernel's BeforeOpen hook, once, and undoes it after.
Response runSwapped(const SwapWorld& s, const SwappedCall& c) {
  bool swapped = false;
  // The hook may run more than once in a call, and a second exchange would put the real directory
  // back, so the flag stops after the first success. It is declared before the kernel because the
  // lambda holds a reference to it.
  auto k = s.w.kernel(s.scope(), 0, {.BeforeOpen = [&](std::string_view) {
                        if (!swapped) swapped = s.exchange();
                      }});
  auto r = call(*k, c.method, c.params);
  // Without this a call that never reached the hook would pass the tests with no swap made.
  EXPECT_TRUE(swapped) << "the call opened nothing";
  // Undone only if it was made, as an exchange here would otherwise create the swapped state. The
  // caller can then compare the tree with its snapshot from before the call.
  if (swapped) {
    EXPECT_TRUE(s.exchange());
  }
  return r;
}

TEST(CoderSandbox, ALinkSwappedInAfterTheCheckRedirectsNothing) {
  ASSERT_TRUE(beneathSupported()) << "this system has no openat2";
  for (const auto& c : kSwappedCalls) {
    SCOPED_TRACE(c.method);
    SwapWorld s;
    auto outside_before = snapshot(s.w.outside);
    auto inside_before = snapshot(s.w.root);
    auto r = runSwapped(s, c);
    // The path check still saw d as a real directory and passed. By the time of the open d is a
    // link leading out, which openat2 refuses to follow beyond the root handle.
    EXPECT_EQ(outcome(r), "path_escape") << encoded(r);
    EXPECT_EQ(snapshot(s.w.outside), outside_before);
    EXPECT_EQ(snapshot(s.w.root), inside_before);
  }
}

// The control for the test above: the same swap against the checks alone does get out, so
// the swap is a real attack and the root handle is what stops it.
TEST(CoderSandbox, TheSameSwapGetsOutWithTheChecksAlone) {
  ChecksAlone fallback;
  for (const auto& c : kSwappedCalls) {
    SCOPED_TRACE(c.method);
    SwapWorld s;
    auto outside_before = snapshot(s.w.outside);
    auto r = runSwapped(s, c);
    // A call can get out in two ways: a read brings back outside text, such as "outside" from
    // f.txt or the name only_outside.txt in a listing, while a change leaves a different snapshot.
    // Either one counts.
    bool read_outside = r.OK && core::contains(r.Result.text(), "outside");
    EXPECT_TRUE(read_outside || snapshot(s.w.outside) != outside_before) << encoded(r);
  }
}

// A short run against a swapper on another thread, at whatever moments the scheduler gives:
// whatever interleaving comes up, nothing outside is read or changed.
TEST(CoderSandbox, RandomSwapsRedirectNothing) {
  ASSERT_TRUE(beneathSupported()) << "this system has no openat2";
  SwapWorld s;
  auto outside_before = snapshot(s.w.outside);
  // One world and one kernel serve all rounds, so files may be moved or deleted along the way and
  // single outcomes are not predictable. Only what must hold under any interleaving is checked.
  auto k = s.w.kernel(s.scope());
  std::atomic<long> exchanges{0};
  int read_outside = 0;
  {
    // Leaving the block destroys the jthread, which requests a stop and joins. The swapper has
    // therefore ended before exchanges is read and the outside is compared.
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Only successful exchanges count, since the parity of the number tells which layout is
        // left at the end.
        if (s.exchange()) ++exchanges;
      }
    });
    for (int i = 0; i < 100; ++i) {
      for (const auto& c : kSwappedCalls) {
        auto r = call(*k, c.method, c.params);
        if (r.OK && core::contains(r.Result.text(), "outside")) ++read_outside;
      }
    }
  }
  // An odd number leaves d as the link: after 5 exchanges a sixth restores the first layout.
  if (exchanges % 2 == 1) {
    ASSERT_TRUE(s.exchange());
  }
  EXPECT_EQ(snapshot(s.w.outside), outside_before);
  EXPECT_EQ(read_outside, 0);
}

TEST(CoderSandbox, SaysAtStartWhenItReliesOnTheChecksAlone) {
  std::vector<std::string> lines;
  auto previous = core::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  CoderWorld w;
  {
    auto k = w.kernel();
    EXPECT_TRUE(lines.empty());
  }
  // Set by hand and not through ChecksAlone, whose constructor would replace the collecting sink
  // with one that drops the line this test waits for.
  forceBeneathFallbackForTesting(true);
  { auto k = w.kernel(); }
  // Both settings are restored before the assertions, because a failing ASSERT_EQ leaves the test
  // at once. The sink also refers to the local lines and must not outlive it.
  forceBeneathFallbackForTesting(false);
  core::setLogSink(previous);
  // Exactly one line is expected, from the second kernel only. It has to be a fatal check, as
  // lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(core::contains(lines[0],
                             "coder kernel: openat2 with RESOLVE_BENEATH is unavailable; "
                             "file operations in " +
                                 w.root + " rely on the path checks alone"))
      << lines[0];
}

}  // namespace
}  // namespace vexa::runtime
