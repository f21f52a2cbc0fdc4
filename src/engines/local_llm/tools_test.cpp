/*
 * Exercises the tool catalogues, the path scope, the coder tools and the planner forwarding by
 * handing argument texts to the executor and comparing the returned text with the expected one.
 * The coder fixture builds a new tool context for a temporary directory on each run, so a case
 * picks its own scope, and files and bash commands there are real. The planner fixture instead
 * registers echoing handlers on a kernel, which makes the forwarded request visible in the reply.
 * Most tests are tables whose rows name the rule they hold; where a tool changes a file, the
 * file's text is checked as well as the answer. Tests that kill a command also look up its
 * background child in /proc, so they need Linux.
 */
#include "engines/local_llm/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "runtime/coder/beneath.h"
#include "runtime/kernel/kernel.h"
#include "tests/support/test_env.h"

namespace vexa::engines::local_llm {
namespace {

using testing::TempDir;

// Takes the arguments as raw text, as a model would send them, so that a test can also pass text
// that is not JSON.
localToolCall makeCall(std::string name, std::string arguments) {
  return {.ID = "call_1", .Type = "function", .Function = {std::move(name), std::move(arguments)}};
}

// A failed read becomes a text of its own instead of ending the test: a comparison then fails with
// the reason in its message, and a /proc entry that vanishes between the existence check and the
// read merely fails to match.
std::string fileText(const std::string& path) {
  auto text = core::readFile(path);
  return text ? *text : "<missing: " + text.error().message() + ">";
}

std::vector<std::string> names(const std::vector<localToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

TEST(LocalLLMToolSpecs, CoderCatalogueOnTheWire) {
  // The adjacent raw strings join into one JSON array without white space. Comparing the encoded
  // text byte for byte pins the order of tools and members, the required lists and
  // additionalProperties, which a comparison of parsed values would not do for the member order.
  const std::string want =
      R"([{"type":"function","function":{"name":"bash","description":"Execute a bash command in the project directory.","parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"],"additionalProperties":false}}},)"
      R"({"type":"function","function":{"name":"read_file","description":"Read the contents of a file. Optionally provide start_line/end_line for a targeted excerpt.","parameters":{"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer"},"end_line":{"type":"integer"}},"required":["path"],"additionalProperties":false}}},)"
      R"({"type":"function","function":{"name":"write_file","description":"Write content to a file, replacing the entire file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"],"additionalProperties":false}}},)"
      R"({"type":"function","function":{"name":"edit_file","description":"Edit part of a text file by replacing one substring with another.","parameters":{"type":"object","properties":{"path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"}},"required":["path","old_string","new_string"],"additionalProperties":false}}},)"
      R"({"type":"function","function":{"name":"replace_lines","description":"Replace a line range in a text file using line numbers from read_file output.","parameters":{"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer"},"end_line":{"type":"integer"},"content":{"type":"string"}},"required":["path","start_line","end_line","content"],"additionalProperties":false}}}])";
  EXPECT_EQ(encodeLocalToolSpecs(localLLMToolSpecs(true, true, true, true, true)), want);
}

TEST(LocalLLMToolSpecs, SwitchesKeepTheOrder) {
  struct Case {
    const char* name;
    // The flags stand in the parameter order of localLLMToolSpecs; since all are bool, a swapped
    // pair would still compile.
    bool bash, read, write, edit, replace;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"restricted late", false, false, false, false, true, {"replace_lines"}},
      {"scoped",
       true,
       true,
       false,
       true,
       true,
       {"bash", "read_file", "edit_file", "replace_lines"}},
      {"none", false, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(localLLMToolSpecs(c.bash, c.read, c.write, c.edit, c.replace)), c.want);
  }
}

TEST(LocalLLMToolSpecs, PlannerCatalogue) {
  // The order matters beyond this comparison: the schema cases below pick a tool by its position
  // in this list.
  const auto specs = localLLMPlannerToolSpecs();
  EXPECT_EQ(names(specs), (std::vector<std::string>{"list_design_docs",
                                                    "list_active_tasks",
                                                    "list_active_workstreams",
                                                    "read_loop_events",
                                                    "get_state_overview",
                                                    "list_repo_tree",
                                                    "expand_tree_node",
                                                    "get_file_summary",
                                                    "add_candidate_file",
                                                    "list_candidate_files",
                                                    "clear_candidate_files",
                                                    "read_file",
                                                    "create_workstream",
                                                    "create_task",
                                                    "cancel_task",
                                                    "cancel_workstream",
                                                    "report_progress",
                                                    "no_action",
                                                    "submit_complete",
                                                    "submit_bool"}));
  // The ordered variant keeps members as they were encoded. Plain nlohmann::json sorts its keys,
  // so dump() could not be compared with the schemas below.
  auto wire = nlohmann::ordered_json::parse(encodeLocalToolSpecs(specs));
  struct Case {
    std::size_t index;
    const char* want;  // the parameters schema
  };
  // Indexes count from zero in the list above: 0 is list_design_docs, 8 add_candidate_file, 13
  // create_task, 15 cancel_workstream and 19 submit_bool. A schema with nothing mandatory, as at 0
  // and 15, has no "required" member rather than an empty list.
  const Case cases[] = {
      {0, R"({"type":"object","properties":{},"additionalProperties":false})"},
      {8,
       R"({"type":"object","properties":{"path":{"type":"string"},"kind":{"type":"string","enum":["existing","new"]}},"required":["path","kind"],"additionalProperties":false})"},
      {13,
       R"({"type":"object","properties":{"title":{"type":"string"},"description":{"type":"string"},"priority":{"type":"integer"},"workstream_id":{"type":"integer"},"workstream":{"type":"string"},"files_list":{"type":"array","items":{"type":"integer"}},"scope_symbols":{"type":"array","items":{"type":"string"}}},"required":["title","description","priority","files_list"],"additionalProperties":false})"},
      {15,
       R"({"type":"object","properties":{"workstream_id":{"type":"integer"},"workstream":{"type":"string"}},"additionalProperties":false})"},
      {19,
       R"({"type":"object","properties":{"value":{"type":"boolean"}},"required":["value"],"additionalProperties":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(specs[c.index].Name);
    EXPECT_EQ(wire[c.index]["function"]["parameters"].dump(), c.want);
  }
  EXPECT_EQ(wire[13]["function"]["description"],
            "Create a scoped planner task using staged candidate-file ids in files_list.");
}

TEST(LocalLLMToolContext, Scope) {
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    std::string path;
    bool want;
  };
  // Paths are compared after joining and cleaning, without touching the disk.
  // "src/a.go/../../../etc/passwd" becomes "/w/src/a.go/../../../etc/passwd"; the three dot-dots
  // drop a.go, src and w, which leaves "/etc/passwd". "../w/src/b.go" cleans to "/w/src/b.go",
  // which is not the scoped file. The first two rows are true because pathAllowed judges the scope
  // alone; staying in the run's directory is a separate check made when a file tool executes.
  const Case cases[] = {
      {"no scope allows absolute paths elsewhere", {}, "/etc/passwd", true},
      {"blank scope entries are no scope", {"  ", ""}, "../outside", true},
      {"scoped file", {"src/a.go"}, "src/a.go", true},
      {"dot elements are cleaned", {"./src//a.go"}, "src/./a.go", true},
      {"absolute form of a scoped file", {"src/a.go"}, "/w/src/a.go", true},
      {"other file", {"src/a.go"}, "src/b.go", false},
      {"dot-dot back into the scope", {"src/a.go"}, "lib/../src/a.go", true},
      {"dot-dot out of the worktree", {"src/a.go"}, "../w/src/b.go", false},
      {"dot-dot that leaves through the scope",
       {"src/a.go"},
       "src/a.go/../../../etc/passwd",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = newLocalLLMToolContext("/w", c.scope);
    EXPECT_EQ(tools.pathAllowed("/w", c.path), c.want);
  }
  // Blank entries must leave the scope absent, not merely fail to match a path.
  EXPECT_FALSE(newLocalLLMToolContext("/w", {" "}).AllowedFiles.has_value());
  // Joined this is "/w/repo/a/../../b//c/.": the first dot-dot cancels a, the second cancels repo,
  // and the doubled slash and final dot disappear.
  EXPECT_EQ(normalizeToolPath("/w/repo", "a/../../b//c/."), "/w/b/c");
  EXPECT_EQ(normalizeToolPath("/w/repo", "/x/./y/../z"), "/x/z");
}

// Runs the tools as a code run in a directory of its own. An omitted scope means no restriction by
// file, so such calls get past the scope check and show what happens behind it.
class CoderToolsTest : public ::testing::Test {
 protected:
  std::string run(const std::string& tool, const std::string& arguments,
                  std::vector<std::string> scope = {}) {
    auto tools = newLocalLLMToolContext(dir.path(), scope);
    tools.Stage = "code";
    return localLLMExecuteTool(ctx, dir.path(), tools, makeCall(tool, arguments));
  }
  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }

  // Must stay declared before home, whose initialiser calls dir.path(): members are built in
  // declaration order.
  TempDir dir;
  // bash runs as a login shell: keep the developer's profile out of it.
  testing::ScopedEnv home{"HOME", dir.path()};
  core::Context ctx;
};

TEST_F(CoderToolsTest, ReadFile) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "l" + std::to_string(i) + "\n";
  dir.file("twelve.txt", twelve);
  dir.file("three.txt", "a\nb\nc");
  dir.file("empty.txt", "");
  // 9000 bytes lie above kReadFileLimit, so the result keeps 8000 of them and gains the truncation
  // mark.
  dir.file("big.txt", std::string(9000, 'x'));
  dir.file("secret.txt", "s");
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // Line numbers are prefixed once a start or end line is given; without them the text comes back
  // as it is. Out-of-range values are adjusted, not refused: with start 10 and end 5 the end rises
  // to 10 and gives "10: l10", and start 40 in a file of three lines falls to 3.
  const Case cases[] = {
      {"whole file", R"({"path":"three.txt"})", "a\nb\nc"},
      {"range", R"({"path":"twelve.txt","start_line":2,"end_line":3})", "2: l2\n3: l3"},
      {"end before start gives the start line",
       R"({"path":"twelve.txt","start_line":10,"end_line":5})", "10: l10"},
      {"start beyond the end gives the last line", R"({"path":"three.txt","start_line":40})",
       "3: c"},
      {"a final line feed makes an empty last line", R"({"path":"twelve.txt","start_line":99})",
       "13: "},
      {"only end_line", R"({"path":"three.txt","end_line":2})", "1: a\n2: b"},
      {"end beyond the file", R"({"path":"three.txt","start_line":2,"end_line":9})", "2: b\n3: c"},
      {"empty file with line numbers", R"({"path":"empty.txt","start_line":1,"end_line":4})",
       "1: "},
      {"long file is cut", R"({"path":"big.txt"})", std::string(8000, 'x') + "... [truncated]"},
      {"outside the scope with dot-dot", R"({"path":"src/../secret.txt"})",
       "read_file denied: " + path("secret.txt") + " is outside the allowed task scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // secret.txt exists but is left out of this scope, so its case proves a denial and not a
    // missing file. The denial names the cleaned path, and src need not exist since the cleaning
    // is lexical.
    EXPECT_EQ(run("read_file", c.args, {"twelve.txt", "three.txt", "empty.txt", "big.txt"}),
              c.want);
  }
  // Runs without a scope: with one, nope.txt would be denied before the open could fail.
  EXPECT_TRUE(run("read_file", R"({"path":"nope.txt"})").starts_with("read_file error: "));
}

TEST_F(CoderToolsTest, WriteFile) {
  // The count is in bytes, not characters: é takes two in UTF-8, so h, é, l, l, o and the line
  // feed make 7. Neither new nor new/dir exists yet, so the call has to create the parents too.
  EXPECT_EQ(run("write_file", R"({"path":"new/dir/a.txt","content":"héllo\n"})"),
            "wrote 7 bytes to " + path("new/dir/a.txt"));
  EXPECT_EQ(fileText(path("new/dir/a.txt")), "héllo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("new/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path("new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Starts with 0755 because a new file gets 0644: a write that replaced the file without carrying
  // over its mode would show in the check below.
  dir.file("run.sh", "old", 0755);
  EXPECT_EQ(run("write_file", R"({"path":"run.sh","content":"new"})"),
            "wrote 3 bytes to " + path("run.sh"));
  ASSERT_EQ(::stat(path("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "an existing file keeps its mode";

  EXPECT_EQ(run("write_file", R"({"path":"../x.txt","content":"x"})", {"run.sh"}),
            "write_file denied: " + core::cleanPath(dir.path() + "/../x.txt") +
                " is outside the allowed task scope");
  // The denial text alone would not prove that nothing was written before the refusal.
  EXPECT_FALSE(core::pathExists(core::cleanPath(dir.path() + "/../x.txt")));
}

TEST_F(CoderToolsTest, EditFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string args;
    std::string want_result;
    std::string want_after;
  };
  const std::string p = path("f.txt");
  // An empty old_string has its own refusal, as a plain search would find it at position 0 and
  // insert the new text there. In the last row the path is denied while f.txt inside the directory
  // exists and holds the searched text, so the untouched content shows that "../f.txt" was not
  // taken for it.
  const Case cases[] = {
      {"first occurrence only", "x = 1\nx = 1\n",
       R"({"path":"f.txt","old_string":"x = 1","new_string":"x = 2"})", "edited " + p,
       "x = 2\nx = 1\n"},
      {"empty old_string", "a", R"({"path":"f.txt","old_string":"","new_string":"b"})",
       "edit_file error: old_string must not be empty", "a"},
      {"not found", "a", R"({"path":"f.txt","old_string":"zz","new_string":"b"})",
       "edit_file error: old_string not found; call read_file with start_line/end_line around "
       "the target lines, then retry with the exact snippet",
       "a"},
      {"no change", "a", R"({"path":"f.txt","old_string":"a","new_string":"a"})",
       "edit_file error: replacement made no change", "a"},
      {"outside the scope", "a", R"({"path":"../f.txt","old_string":"a","new_string":"b"})",
       "edit_file denied: " + core::cleanPath(dir.path() + "/../f.txt") +
           " is outside the allowed task scope",
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that no row depends on what an earlier edit left behind.
    dir.file("f.txt", c.before);
    EXPECT_EQ(run("edit_file", c.args, {"f.txt"}), c.want_result);
    EXPECT_EQ(fileText(p), c.want_after);
  }
  // Without a scope the missing file reaches the read step, whose failures carry "read error" to
  // tell them from a refused edit.
  EXPECT_TRUE(run("edit_file", R"({"path":"gone.txt","old_string":"a","new_string":"b"})")
                  .starts_with("edit_file read error: "));
}

TEST_F(CoderToolsTest, ReplaceLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string args;
    std::string want_result;
    std::string want_after;
  };
  const std::string p = path("f.txt");
  const Case cases[] = {
      {"keeps a missing final line feed", "a\nb\nc",
       R"({"path":"f.txt","start_line":2,"end_line":2,"content":"B1\nB2"})",
       "replaced lines 2-2 in " + p, "a\nB1\nB2\nc"},
      {"keeps a final line feed", "a\nb\nc\n",
       R"({"path":"f.txt","start_line":1,"end_line":2,"content":"X"})",
       "replaced lines 1-2 in " + p, "X\nc\n"},
      {"one past the end appends", "a\nb\n",
       R"({"path":"f.txt","start_line":3,"end_line":3,"content":"c"})",
       "replaced lines 3-2 in " + p, "a\nb\nc\n"},
      {"carriage returns stay", "a\r\nb\r\n",
       R"({"path":"f.txt","start_line":1,"end_line":1,"content":"X"})",
       "replaced lines 1-1 in " + p, "X\nb\r\n"},
      {"end beyond the file is lowered", "a\nb\nc\n",
       R"({"path":"f.txt","start_line":2,"end_line":10,"content":"z"})",
       "replaced lines 2-3 in " + p, "a\nz\n"},
      {"start far beyond the end", "a\nb\n",
       R"({"path":"f.txt","start_line":4,"end_line":4,"content":"c"})",
       "replace_lines error: start_line 4 beyond file length 2", "a\nb\n"},
      {"zero line", "a\n", R"({"path":"f.txt","start_line":0,"end_line":1,"content":"c"})",
       "replace_lines error: start_line and end_line must be positive", "a\n"},
      {"end before start", "a\nb\n",
       R"({"path":"f.txt","start_line":2,"end_line":1,"content":"c"})",
       "replace_lines error: end_line must be >= start_line", "a\nb\n"},
      {"outside the scope", "a\n",
       R"({"path":"sub/../../f.txt","start_line":1,"end_line":1,"content":"c"})",
       "replace_lines denied: " + core::cleanPath(dir.path() + "/../f.txt") +
           " is outside the allowed task scope",
       "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.file("f.txt", c.before);
    EXPECT_EQ(run("replace_lines", c.args, {"f.txt"}), c.want_result);
    // Checked after refusals as well: an error must leave the file's bytes as they were.
    EXPECT_EQ(fileText(p), c.want_after);
  }
}

TEST_F(CoderToolsTest, Bash) {
  struct Case {
    const char* name;
    std::string command;
    std::string want;
  };
  // Trimming applies to the output as a whole: the blanks before "hi" go, but those after it stay
  // because the pwd line follows. An exit status appears only when there was no output at all, so
  // "echo broken; exit 3" answers just "broken". The last row produces 5000 bytes against
  // kBashOutputLimit of 4000.
  const Case cases[] = {
      {"output trimmed, in the directory", "echo '  hi  '; pwd", "hi  \n" + dir.path()},
      {"both streams", "echo out; echo err >&2", "out\nerr"},
      {"failure with output gives only the output", "echo broken; exit 3", "broken"},
      {"failure without output", "exit 3", "bash error: exit status 3"},
      {"success without output", "true", ""},
      {"long output is cut", "head -c 5000 /dev/zero | tr '\\0' y",
       std::string(4000, 'y') + "... [truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built as a JSON value so that dump() escapes the quotes and backslashes in the command;
    // pasting it into a literal would break on them.
    nlohmann::json a{{"command", c.command}};
    EXPECT_EQ(run("bash", a.dump()), c.want);
  }
}

TEST_F(CoderToolsTest, BashIsKilledWithTheTask) {
  // A derived context, so that cancelling it ends this command and leaves the fixture's own
  // context usable.
  core::Context task = ctx.WithCancel();
  auto tools = newLocalLLMToolContext(dir.path(), {});
  const std::string marker = path("started");
  // The order is essential: the child's pid is written before the marker appears, so once the
  // marker is seen child.pid is complete. The final wait keeps the shell alive with its background
  // child until the cancellation arrives.
  nlohmann::json a{{"command", "sleep 60 & echo $! > child.pid; touch started; wait"}};
  std::string result;
  // Set after result has been assigned. The atomic store and load order the two threads, so the
  // test may read result once it has seen true, without joining first.
  std::atomic<bool> done{false};
  // Declared after everything its lambda captures by reference: the jthread is destroyed first and
  // joins there, also when an assertion below returns early.
  std::jthread runner([&] {
    result = localLLMExecuteTool(task, dir.path(), tools, makeCall("bash", a.dump()));
    done = true;
  });
  ASSERT_TRUE(testing::waitFor([&] { return core::pathExists(marker); }));
  task.Cancel();
  ASSERT_TRUE(testing::waitFor([&] { return done.load(); }));
  EXPECT_TRUE(result.starts_with("bash error: ")) << result;
  const std::string pid = core::trim(fileText(path("child.pid")));
  // Killed counts as either gone or a zombie. A process whose parent has died is handed to another
  // one and keeps its /proc entry until reaped, with the state Z after the bracketed command name
  // in stat. The check polls because neither state need be reached by the time the call returns.
  EXPECT_TRUE(testing::waitFor([&] {
    return !core::pathExists("/proc/" + pid + "/stat") ||
           fileText("/proc/" + pid + "/stat").find(") Z ") != std::string::npos;
  })) << "the command's background child outlived the task";
}

// Links committed into the repository, and paths named outside it, must not let a file tool
// read or change anything beyond the run's directory, with a scope or without one.
TEST_F(CoderToolsTest, StayBeneathTheDirectory) {
  // A second temporary directory plays the world outside the run. Its files exist and are
  // readable, so a failed access must come from the confinement.
  TempDir outside;
  const std::string secret = outside.file("secret.txt", "outside secret\n");
  outside.file("sub/other.txt", "outside other\n");
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::vector<std::string> scope;
    std::string want_prefix;
  };
  // The first rows put a.txt in the scope, so the name passes the lexical check and the refusal
  // has to come from opening the link. The last two are refused from the path text alone, without
  // a scope, and their message speaks of the working directory instead of the task scope.
  const Case cases[] = {
      {"a link planted in the worktree must not carry a read or write outside it",
       "read_file",
       R"({"path":"a.txt"})",
       {"a.txt"},
       "read_file error: open a.txt: resolves outside"},
      {"edit through the planted link",
       "edit_file",
       R"({"path":"a.txt","old_string":"outside","new_string":"inside"})",
       {"a.txt"},
       "edit_file read error: open a.txt: resolves outside"},
      {"replace_lines through the planted link",
       "replace_lines",
       R"({"path":"a.txt","start_line":1,"end_line":1,"content":"x"})",
       {"a.txt"},
       "replace_lines read error: open a.txt: resolves outside"},
      {"write through the planted link",
       "write_file",
       R"({"path":"a.txt","content":"x"})",
       {},
       "write_file error: "},
      {"write into a linked directory",
       "write_file",
       R"({"path":"linked/new.txt","content":"x"})",
       {},
       "write_file mkdir error: "},
      {"read through a linked directory",
       "read_file",
       R"({"path":"linked/other.txt"})",
       {},
       "read_file error: open linked/other.txt: resolves outside"},
      {"absolute path elsewhere without a scope",
       "read_file",
       nlohmann::json{{"path", secret}}.dump(),
       {},
       "read_file denied: " + secret + " is outside the working directory"},
      {"dot-dot out without a scope",
       "write_file",
       R"({"path":"../x.txt","content":"x"})",
       {},
       "write_file denied: " + core::cleanPath(dir.path() + "/../x.txt") +
           " is outside the working directory"},
  };
  // One link leads to a file and one to a directory: following the last path element and following
  // one in the middle are separate ways out.
  ASSERT_EQ(::symlink(secret.c_str(), path("a.txt").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/sub").c_str(), path("linked").c_str()), 0);
  // Where the system lacks openat2 the path rules hold the line, with texts of their own.
  struct Fallback {
    explicit Fallback(bool on) { runtime::forceBeneathFallbackForTesting(on); }
    // Switches the fallback off again however the loop body is left, so that tests running later
    // in the process start with the normal behaviour.
    ~Fallback() { runtime::forceBeneathFallbackForTesting(false); }
  };
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without openat2" : "with openat2");
    Fallback mode(fallback);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string got = run(c.tool, c.args, c.scope);
      // The exact prefixes belong to the openat2 path. In fallback mode the wording may differ, so
      // there the answer has to contain "outside" and the files have to be unchanged.
      if (!fallback) {
        EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
      }
      EXPECT_NE(got.find("outside"), std::string::npos) << got;
      // Needed beside the check above, because the content of secret.txt itself contains the word
      // "outside" and would satisfy it.
      EXPECT_EQ(got.find("outside secret"), std::string::npos) << got;
      EXPECT_EQ(fileText(secret), "outside secret\n");
      EXPECT_EQ(fileText(outside.path() + "/sub/other.txt"), "outside other\n");
      EXPECT_FALSE(core::pathExists(outside.path() + "/sub/new.txt"));
      EXPECT_FALSE(core::pathExists(core::cleanPath(dir.path() + "/../x.txt")));
    }
  }
  // A link that stays inside is still followed.
  dir.file("real.txt", "inside\n");
  // The relative target is resolved from the link's own directory, so following it stays beneath
  // the run's directory.
  ASSERT_EQ(::symlink("real.txt", path("alias.txt").c_str()), 0);
  EXPECT_EQ(run("read_file", R"({"path":"alias.txt"})"), "inside\n");
}

TEST_F(CoderToolsTest, BashGetsNoWorkerCredentials) {
  // Set in the test process itself, whose environment the command would otherwise inherit. Each of
  // these three values contains "secret", so the grep below would print any that got through.
  testing::ScopedEnv api("VT_API_KEY", "api-secret");
  testing::ScopedEnv gitea("VT_GITEA_TOKEN", "gitea-secret");
  testing::ScopedEnv other("VT_SOME_PASSWORD", "other-secret");
  // The counterpart to the three above: it has to arrive, since a command started with an empty
  // environment would also show no credentials.
  testing::ScopedEnv plain("VEXA_TOOLS_TEST_PLAIN", "plain-value");
  // The whole environment may pass the output cut; only the lines of interest are printed.
  const std::string got =
      run("bash", R"({"command":"env | grep -e secret -e VEXA_TOOLS_TEST_PLAIN"})");
  for (const char* secret : {"api-secret", "gitea-secret", "other-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(got.find(secret), std::string::npos) << got;
  }
  EXPECT_NE(got.find("VEXA_TOOLS_TEST_PLAIN=plain-value"), std::string::npos) << got;
}

TEST_F(CoderToolsTest, BashHasATimeLimit) {
  auto tools = newLocalLLMToolContext(dir.path(), {});
  EXPECT_EQ(tools.BashTimeout, std::chrono::minutes(10));
  // Shortened from the default checked above; both commands sleep for 60 seconds, so it is the
  // limit that ends them.
  tools.BashTimeout = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::string command;
    std::string want;
  };
  // A timeout is reported even after output, unlike a failing exit status: the partial text comes
  // first and the error follows on a new line.
  const Case cases[] = {
      {"silent", "sleep 60 & echo $! > child.pid; wait",
       "bash error: command timed out after 300ms"},
      {"with output", "echo partial; sleep 60",
       "partial\nbash error: command timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json a{{"command", c.command}};
    EXPECT_EQ(localLLMExecuteTool(ctx, dir.path(), tools, makeCall("bash", a.dump())), c.want);
  }
  // Written by the first case; the second leaves it alone, so the pid is still that of the silent
  // command's background child.
  const std::string pid = core::trim(fileText(path("child.pid")));
  EXPECT_TRUE(testing::waitFor([&] {
    return !core::pathExists("/proc/" + pid + "/stat") ||
           fileText("/proc/" + pid + "/stat").find(") Z ") != std::string::npos;
  })) << "the command's background child outlived its time limit";
}

TEST_F(CoderToolsTest, ArgumentErrorsAndUnknownTools) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want_prefix;
  };
  // Decoding is strict about types: 5 is not converted to a path, nor 1.5 to a line. Tool names
  // are case-sensitive. The last two rows depend on the fixture's "code" stage and missing kernel:
  // a planner action is merely acknowledged, while a query, which needs an answer, gets the error
  // object.
  const Case cases[] = {
      {"empty arguments", "read_file", "", "tool argument parse error: "},
      {"not an object", "read_file", "[1,2]", "tool argument parse error: "},
      {"path as a number", "read_file", R"({"path":5})", "tool argument parse error: "},
      {"fractional line", "read_file", R"({"path":"a","start_line":1.5})",
       "tool argument parse error: "},
      {"unknown tool", "Read_File", R"({"path":"a"})", "unknown tool: Read_File"},
      {"planner action outside plan", "create_task", R"({"title":"t"})",
       "create_task acknowledged"},
      {"planner query without a kernel", "list_repo_tree", "{}",
       R"({"error":"planner kernel is unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = run(c.tool, c.args);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
  }
}

// A planner stand-in that answers every forwarded method with what it received.
class PlannerForwardingTest : public ::testing::Test {
 protected:
  // Registers the handlers before the kernel is put into the tool context, so a call made by a
  // test finds them all in place.
  void SetUp() override {
    auto made = runtime::NewBaseKernel("planner", dir.path(), runtime::KernelMemoryState{});
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<runtime::BaseKernel> kernel = std::move(*made);
    for (const char* m : {"list_repo_tree", "expand_tree_node", "add_candidate_file", "read_file",
                          "create_task", "submit_complete"}) {
      // Capturing m by value copies just the pointer, which stays valid after the loop because it
      // points to a string literal. Capturing this is what lets the handler count in calls.
      kernel->Register(m, [this, m](const runtime::JsonValue& params) -> runtime::HandlerResult {
        ++calls;
        // Absent parameters are echoed as null, which keeps them distinct from an empty object.
        // The ordered JSON type returns members in the order in which they arrived, so replies can
        // be compared as text.
        return core::OJson{{"method", m}, {"params", params.has_value() ? *params : nullptr}};
      });
    }
    // Gives the failing path: the reply must then be the kernel error itself. It does not count in
    // calls.
    kernel->Register("refuse", [](const runtime::JsonValue&) -> runtime::HandlerResult {
      return runtime::kernelFail("bad_thing", "refused here");
    });
    // The stage decides whether actions such as create_task are forwarded; in a code run they are
    // not.
    tools.Stage = "plan";
    tools.PlannerKernel = kernel;
  }
  std::string run(const std::string& tool, const std::string& arguments) {
    return localLLMExecuteTool(ctx, dir.path(), tools, makeCall(tool, arguments));
  }

  TempDir dir;
  core::Context ctx;
  localLLMToolContext tools;
  // Requests that reached an echoing handler. GoogleTest builds a new fixture for each test, so it
  // starts at zero.
  int calls = 0;
};

TEST_F(PlannerForwardingTest, RequestsReachTheKernel) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want;
  };
  // How much is passed on depends on the tool. list_repo_tree drops what the model sent and
  // forwards an empty object; expand_tree_node sends the path uncleaned; add_candidate_file keeps
  // even the unknown member "extra". read_file leaves out a line number that is not positive, so
  // start_line 0 disappears and end_line 4 remains.
  const Case cases[] = {
      {"no parameters whatever was sent", "list_repo_tree", R"({"path":"x"})",
       R"({"method":"list_repo_tree","params":{}})"},
      {"path as given", "expand_tree_node", R"({"path":"./src/../lib"})",
       R"({"method":"expand_tree_node","params":{"path":"./src/../lib"}})"},
      {"arguments passed on", "add_candidate_file", R"({"kind":"new","path":"a.go","extra":1})",
       R"({"method":"add_candidate_file","params":{"kind":"new","path":"a.go","extra":1}})"},
      {"read_file only positive lines", "read_file",
       R"({"path":"a.go","start_line":0,"end_line":4})",
       R"({"method":"read_file","params":{"path":"a.go","end_line":4}})"},
      {"actions forwarded in plan", "create_task", R"({"title":"T","files_list":[1]})",
       R"({"method":"create_task","params":{"title":"T","files_list":[1]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.tool, c.args), c.want);
  }
  // One handler call for each of the five cases: none is sent twice or answered without the
  // kernel.
  EXPECT_EQ(calls, 5);
}

TEST_F(PlannerForwardingTest, KernelCallReplies) {
  runtime::Kernel* k = tools.PlannerKernel.get();
  EXPECT_EQ(localLLMKernelCall(ctx, k, "refuse", core::JsonValue(core::OJson::object())),
            R"({"code":"bad_thing","message":"refused here"})");
  // Empty raw text means no parameters at all, so the handler sees none and echoes null, where
  // "{}" would give an empty object.
  EXPECT_EQ(localLLMKernelCall(ctx, k, "list_repo_tree", std::string_view("")),
            R"({"method":"list_repo_tree","params":null})");
  EXPECT_EQ(localLLMKernelCall(ctx, nullptr, "list_repo_tree", std::string_view("{}")),
            R"({"error":"planner kernel is unavailable"})");
  // The method is registered and would echo, so the error shows that unparsable text is stopped
  // before the request is made.
  EXPECT_TRUE(localLLMKernelCall(ctx, k, "create_task", std::string_view("{nope"))
                  .starts_with(R"({"error":"kernel params marshal error: )"));
}

}  // namespace
}  // namespace vexa::engines::local_llm
