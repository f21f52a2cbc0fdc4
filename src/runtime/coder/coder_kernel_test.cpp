/*
 * Drives the coder kernel through its request interface and checks what comes back and what is
 * left on disk. Each test sets up a temporary directory or git repository, builds a kernel over it
 * with a scope and an IO budget, sends method names with JSON parameters, and compares outcome
 * codes or exact encoded JSON. A kernel keeps its consumed bytes from call to call, so in the
 * budget checks the order of calls is part of the expectation. Tests of stopped child processes
 * put a fake rg or git script first in PATH and then look for processes or files left behind.
 */
#include "runtime/coder/coder_kernel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "runtime/coder/coder_text.h"
#include "tests/support/coder_world.h"
#include "tests/support/git_sandbox.h"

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

// Pads the number to two digits so that name order equals numeric order: 7 gives "f07.txt" and 42
// gives "f42.txt". The std::min keeps the subtraction from wrapping below zero for longer numbers,
// so 123 gives "f123.txt".
std::string fmt_name(int i) {
  std::string n = std::to_string(i);
  return "f" + std::string(2 - std::min<std::size_t>(2, n.size()), '0') + n + ".txt";
}

// Every line names its own 1-based number, so a range read at the wrong offset shows up in the
// text as well as in the line field.
std::string numberedLines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Stray spaces, "./", double slashes and capitals are put into nearly every setting, and the
// kernel must store the cleaned form. A blank worktree falls back to the root, and a negative
// budget becomes 262144.
TEST(NewCoderKernel, NormalisesItsSettings) {
  CoderWorld w;
  auto k = NewCoderKernel(
      CoderInit{.RootDir = "  " + w.root + "/./ ",
                .Worktree = " ",
                .Scope = {entry(" ./src//a.go ", " Existing "), entry("b.txt", "NEW"),
                          entry("d", "directory"), moveEntry(" ./x ", "y/", {}),
                          entry("c.txt", "", {" EDIT ", "Delete"})},
                .IOBudgetBytes = -5});
  ASSERT_TRUE(k.has_value());
  const CoderInit& init = (*k)->Init();
  EXPECT_EQ(init.RootDir, w.root);
  EXPECT_EQ(init.Worktree, w.root);
  EXPECT_EQ((*k)->RootDir(), w.root);
  EXPECT_EQ((*k)->Role(), "coder");
  EXPECT_EQ(init.IOBudgetBytes, 262144);
  // Shows the defaults too: an existing entry without ops gets read and edit, a new one create and
  // edit, while directory and move entries get none and leave the key out. The entry with an empty
  // kind becomes existing, and its given ops are only trimmed and lowercased.
  EXPECT_EQ(core::encode(toJson(init.Scope)),
            R"([{"path":"src/a.go","kind":"existing","ops":["read","edit"]},)"
            R"({"path":"b.txt","kind":"new","ops":["create","edit"]},)"
            R"({"path":"d","kind":"directory"},)"
            R"({"kind":"move","from":"x","to":"y"},)"
            R"({"path":"c.txt","kind":"existing","ops":["edit","delete"]}])");

  // The root is the one setting tested here that has no fallback; whitespace alone counts as
  // absent and construction fails.
  auto blank = NewCoderKernel(CoderInit{.RootDir = " \t"});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "coder kernel rootDir is required");
}

TEST(NewCoderKernel, RegistersTheCoderMethods) {
  CoderWorld w;
  auto k = w.kernel();
  for (const char* method :
       {"add_note", "annotate_tool_call", "search_memory", "list_scope", "file_info", "list_dir",
        "grep_repo", "read_file", "read_diff", "replace_lines", "insert_lines", "delete_lines",
        "create_file", "delete_file", "move_file", "delete_empty_dir", "submit_complete"}) {
    SCOPED_TRACE(method);
    // No parameters are sent, so a method may well fail for its own reasons. Only unknown_method
    // would show that it was not registered.
    auto r = call(*k, method);
    EXPECT_NE(outcome(r), "unknown_method");
  }
  // The control case: without it, a kernel that never answered unknown_method would pass the loop
  // above.
  EXPECT_EQ(outcome(call(*k, "get_state_overview")), "unknown_method");
}

TEST(CoderScope, LooksEntriesUpByCleanPath) {
  CoderWorld w;
  // Both of the first two entries clean to src/a.go. The earlier one must win, so the later entry
  // of kind new, whose default ops include create, adds nothing.
  auto k = w.kernel({entry("src//a.go", "", {"edit"}), entry("src/a.go", "new"),
                     moveEntry("a.txt", "b/c.txt"), moveEntry("p.txt", "q.txt", {}),
                     CoderScopeEntry{.Kind = "existing", .Ops = {"move"}, .From = "m", .To = "n"}});
  EXPECT_EQ(k->scopeOpsForPath("./src/a.go"),
            (std::pair<std::string, std::vector<std::string>>{"existing", {"edit"}}));
  // A path without an entry yields an empty kind and an empty list, not an error.
  EXPECT_EQ(k->scopeOpsForPath("src/b.go"), (std::pair<std::string, std::vector<std::string>>{}));
  EXPECT_TRUE(k->hasPathOp("src/x/../a.go", "edit"));
  EXPECT_FALSE(k->hasPathOp("src/a.go", "create"));
  EXPECT_TRUE(k->hasMoveOp("./a.txt", "b//c.txt"));
  // A move entry allows one direction only, from a.txt to b/c.txt.
  EXPECT_FALSE(k->hasMoveOp("b/c.txt", "a.txt"));
  EXPECT_FALSE(k->hasMoveOp("p.txt", "q.txt"));  // kind "move" permits nothing by itself
  EXPECT_FALSE(k->hasMoveOp("m", "n"));          // the op alone needs kind "move"
}

TEST(CoderListScope, ShowsTheTaskScopeAndBudget) {
  CoderWorld w;
  auto k = w.kernel({entry("src/a.go")});
  auto r = call(*k, "list_scope");
  std::string want =
      R"({"ok":true,"result":{"completion_state":null,"consumed_bytes":0,)"
      R"("io_budget_bytes":262144,"remaining_bytes":262144,)"
      R"("scope":[{"path":"src/a.go","kind":"existing","ops":["read","edit"]}],)"
      R"("task_branch":"task/42-fix-the-parser","task_id":42,"task_title":"Fix the parser",)"
      R"("worktree":")" +
      w.root + R"("}})";
  EXPECT_EQ(encoded(r), want);
  // The charge is the length of the result text alone, without the envelope around it. The answer
  // above still says consumed_bytes 0 because it is composed before its own charge.
  auto charged = static_cast<std::int64_t>(r.Result.text().size());
  EXPECT_EQ(k->ConsumedBytes(), charged);

  ASSERT_TRUE(call(*k, "submit_complete", R"({"status":"failed","summary":"scope too small"})").OK);
  auto again = call(*k, "list_scope");
  EXPECT_EQ((*again.Result)["completion_state"].dump(),
            R"({"status":"failed","summary":"scope too small"})");
  // Equal to the size of the first answer only: submit_complete in between costs nothing, and this
  // second answer does not count itself.
  EXPECT_EQ((*again.Result)["consumed_bytes"], charged);
}

TEST(CoderListScope, RefusesAResultLargerThanTheBudget) {
  CoderWorld w;
  auto k = w.kernel({entry("src/a.go")}, 100);
  // The body the kernel would have sent. Its length is what needed_bytes must report, and it
  // varies with the temporary root path, so it is computed instead of written as a number.
  std::string refused =
      R"({"completion_state":null,"consumed_bytes":0,"io_budget_bytes":100,)"
      R"("remaining_bytes":100,"scope":[{"path":"src/a.go","kind":"existing","ops":["read","edit"]}],)"
      R"("task_branch":"task/42-fix-the-parser","task_id":42,"task_title":"Fix the parser",)"
      R"("worktree":")" +
      w.root + R"("})";
  auto r = call(*k, "list_scope");
  EXPECT_EQ(
      encoded(r),
      R"({"ok":false,"error":{"code":"io_budget_exhausted","message":"coder kernel IO budget )"
      R"(exhausted; Ventrel should start a new sub-session","details":{"needed_bytes":)" +
          std::to_string(refused.size()) + R"(,"remaining_bytes":100}}})");
  // A refused answer is not charged in part; the budget stays whole for a smaller request.
  EXPECT_EQ(k->ConsumedBytes(), 0);
}

TEST(CoderFileInfo, DescribesWhatIsAtThePath) {
  CoderWorld w;
  w.write("src/flags.go", "package flags\n\n// VNTRL_SUMMARY: Parses flags.\nfunc x() {}\n");
  w.write("late.go", std::string(40, '\n') + "// VNTRL_SUMMARY: too late\n");
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The explicit length 6 keeps the two trailing zero bytes, which a plain C string would
  // lose.
  w.write("bin.dat", std::string("\x7f"
                                 "ELF\0\0",
                                 6));
  w.write("empty.txt");
  w.mkdir("docs");
  auto k = w.kernel({entry("src/flags.go"), entry("docs", "directory", {"delete_empty"}),
                     entry("bin.dat", "existing", {"delete"})});
  struct Case {
    std::string path, want;
  };
  // An existing path outside the scope reports ops as null, while a missing path reports an empty
  // list. A file that is not readable as text has no line_count at all. For flags.go the size is
  // 14 + 1 + 32 + 12 = 59 bytes.
  const Case cases[] = {
      {"./src//flags.go",
       R"({"kind":"file","line_count":4,"ops":["read","edit"],"path":"src/flags.go",)"
       R"("size_bytes":59,"text_readable":true,"vntrl_summary":"Parses flags.","write_scope":true})"},
      {"late.go", R"({"kind":"file","line_count":41,"ops":null,"path":"late.go","size_bytes":67,)"
                  R"("text_readable":true,"write_scope":false})"},
      {"bin.dat",
       R"({"kind":"file","ops":["delete"],"path":"bin.dat","size_bytes":6,"text_readable":false,)"
       R"("write_scope":true})"},
      {"empty.txt", R"({"kind":"file","line_count":0,"ops":null,"path":"empty.txt","size_bytes":0,)"
                    R"("text_readable":true,"write_scope":false})"},
      {"docs", R"({"kind":"directory","ops":["delete_empty"],"path":"docs","size_bytes":4096,)"
               R"("write_scope":true})"},
      {"nope/missing.go",
       R"({"kind":"missing","ops":[],"path":"nope/missing.go","write_scope":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // One kernel serves all cases, so each charge is measured as a difference from the running
    // total.
    std::int64_t before = k->ConsumedBytes();
    auto r = call(*k, "file_info", R"({"path":)" + core::encodeString(c.path) + "}");
    ASSERT_TRUE(r.OK) << encoded(r);
    // A copy, so that overwriting the directory size below leaves the original result intact for
    // the length check at the end.
    OJson got = *r.Result;
    if (got["kind"] == "directory") got["size_bytes"] = 4096;  // file-system dependent
    EXPECT_EQ(core::encode(got), c.want);
    EXPECT_EQ(k->ConsumedBytes() - before, static_cast<std::int64_t>(r.Result.text().size()));
  }
}

TEST(CoderListDir, ListsSortedEntriesUpToTheLimit) {
  CoderWorld w;
  // Together with the four entries below this makes 94 names, f00.txt to f89.txt plus .hidden,
  // .git, sub and link_to_sub: more than the default limit of 80 and fewer than 200.
  for (int i = 0; i < 90; ++i) w.write(fmt_name(i));
  w.write(".hidden", "x");
  w.mkdir(".git");
  w.mkdir("sub");
  w.link("link_to_sub", "sub");
  auto k = w.kernel();
  struct Case {
    std::string params;
    std::size_t want_entries;
    bool truncated;
  };
  // A limit of 0 or 500 is replaced by the default 80, not clamped to the nearest bound, while 200
  // is still accepted. Asking for exactly 94 returns everything, so truncated must be false: the
  // flag means that entries were left out.
  const Case cases[] = {
      {R"({})", 80, true},
      {R"({"path":" ","max_entries":0})", 80, true},
      {R"({"path":".","max_entries":500})", 80, true},
      {R"({"max_entries":200})", 94, false},
      {R"({"max_entries":94})", 94, false},
      {R"({"max_entries":3})", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = call(*k, "list_dir", c.params);
    ASSERT_TRUE(r.OK) << encoded(r);
    EXPECT_EQ((*r.Result)["entries"].size(), c.want_entries);
    EXPECT_EQ((*r.Result)["truncated"], c.truncated);
    EXPECT_EQ((*r.Result)["path"], ".");
  }
  auto r = call(*k, "list_dir", R"({"max_entries":4})");
  // Names sort by byte value, so those starting with a dot come before the letters, and hidden
  // entries are listed like others.
  EXPECT_EQ((*r.Result)["entries"].dump(),
            R"([{"kind":"directory","name":".git"},{"kind":"file","name":".hidden"},)"
            R"({"kind":"file","name":"f00.txt"},{"kind":"file","name":"f01.txt"}])");
  auto tail = call(*k, "list_dir", R"({"max_entries":200})");
  auto entries = (*tail.Result)["entries"];
  // The link points at a directory but is listed as a file, so the kind describes the link itself
  // and not its target.
  EXPECT_EQ(entries[entries.size() - 2].dump(), R"({"kind":"file","name":"link_to_sub"})");
  EXPECT_EQ(entries.back().dump(), R"({"kind":"directory","name":"sub"})");

  EXPECT_EQ(outcome(call(*k, "list_dir", R"({"path":"missing"})")), "list_dir_failed");
  EXPECT_EQ(outcome(call(*k, "list_dir", R"({"path":"f00.txt"})")), "list_dir_failed");
}

TEST(CoderReadFile, ReadsABoundedRange) {
  CoderWorld w;
  w.write("big.txt", numberedLines(300));
  w.write("wide.txt", std::string(10000, 'a') + "\n" + std::string(10000, 'b') + "\n" +
                          std::string(10000, 'c') + "\n");
  w.write("crlf.txt", "one\r\ntwo\r\n");
  w.write("bin.dat", std::string("a\0b", 3));
  // Quotes, backslashes, a tab, markup characters, an accented letter, a delete byte and a line
  // separator in one file, with a quote and a backslash in its name as well. This makes the text
  // comparison in the loop cover escaping in both the lines and the path.
  w.write("q\"uote\\.txt", "say \"hi\" \\ \t <b>&amp;</b> caf\xc3\xa9 \x7f\u2028\nline two\n");
  w.mkdir("dir");
  auto k = w.kernel();
  struct Case {
    std::string name, params, want_code;
    std::string want_lines;  // first and last line numbers "first-last", or "null"
    bool truncated = false;
  };
  // The limit applies to the requested range, both ends included: 1 to 220 is 220 lines and
  // passes, 1 to 221 is refused even though the file has them. A range reaching past the end is
  // cut to 290-300, and one that starts at 301 succeeds with null lines.
  const Case cases[] = {
      {"220 lines", R"({"path":"big.txt","start_line":1,"end_line":220})", "ok", "1-220"},
      {"221 lines", R"({"path":"big.txt","start_line":1,"end_line":221})", "range_too_large", ""},
      {"beyond the end", R"({"path":"big.txt","start_line":290,"end_line":400})", "ok", "290-300"},
      {"past the end", R"({"path":"big.txt","start_line":301,"end_line":301})", "ok", "null"},
      {"no range", R"({"path":"big.txt"})", "bounded_range_required", ""},
      {"start 0", R"({"path":"big.txt","start_line":0,"end_line":3})", "bounded_range_required",
       ""},
      {"end before start", R"({"path":"big.txt","start_line":5,"end_line":4})",
       "bounded_range_required", ""},
      {"text where a number belongs", R"({"path":"big.txt","start_line":"1","end_line":2})",
       "invalid_params", ""},
      {"byte cap", R"({"path":"wide.txt","start_line":1,"end_line":3})", "ok", "1-2", true},
      {"binary", R"({"path":"bin.dat","start_line":1,"end_line":1})", "not_text_readable", ""},
      {"directory", R"({"path":"dir","start_line":1,"end_line":1})", "not_text_readable", ""},
      {"missing", R"({"path":"nope.txt","start_line":1,"end_line":1})", "not_text_readable", ""},
      {"escape", R"({"path":"../x","start_line":1,"end_line":1})", "invalid_path", ""},
      {"text and name that need escapes", R"({"path":"q\"uote\\.txt","start_line":1,"end_line":2})",
       "ok", "1-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*k, "read_file", c.params);
    ASSERT_EQ(outcome(r), c.want_code) << encoded(r);
    if (!r.OK) continue;
    // The result is written as text directly: exactly the encoding of the value it stands for.
    EXPECT_EQ(r.Result.text(), core::encode(*r.Result));
    const OJson& lines = (*r.Result)["lines"];
    // An empty selection is encoded as null and not as an empty array, so front() and back() may
    // be used only after this check.
    std::string got = lines.is_null() ? "null"
                                      : std::to_string(lines.front()["line"].get<int>()) + "-" +
                                            std::to_string(lines.back()["line"].get<int>());
    EXPECT_EQ(got, c.want_lines);
    EXPECT_EQ((*r.Result)["truncated"], c.truncated);
  }
  auto r = call(*k, "read_file", R"({"path":"./crlf.txt","start_line":1,"end_line":9})");
  // The answer reports the budget as it was before its own charge. Adding the size of the text to
  // what remains now gives that earlier figure back.
  std::string remaining =
      std::to_string(k->remainingBudget() + static_cast<std::int64_t>(r.Result.text().size()));
  EXPECT_EQ(encoded(r), R"({"ok":true,"result":{"end_line":9,"lines":[{"line":1,"text":"one"},)"
                        R"({"line":2,"text":"two"}],"path":"crlf.txt","remaining_bytes":)" +
                            remaining + R"(,"start_line":1,"truncated":false}})");
  auto err = call(*k, "read_file", R"({"path":"big.txt","start_line":1,"end_line":221})");
  EXPECT_EQ(err.Error->Message, "read_file supports at most 220 lines per call");
}

// What a peer receives for read_file, byte for byte: line ends, offsets, byte caps, escapes.
// "{R}" in want stands for the remaining budget the answer reports.
TEST(CoderReadFile, AnswersByteForByte) {
  CoderWorld w;
  struct Case {
    std::string name, content, params, want;
  };
  // Fits under the byte cap on its own, but two of them do not, which lets the cases tell a long
  // line from a capped answer.
  const std::string long_line(20000, 'y');
  const Case cases[] = {
      {"empty file", "", R"({"path":"f","start_line":1,"end_line":5})",
       R"({"end_line":5,"lines":null,"path":"f","remaining_bytes":{R},"start_line":1,)"
       R"("truncated":false})"},
      {"no trailing newline", "a\nb", R"({"path":"f","start_line":1,"end_line":3})",
       R"({"end_line":3,"lines":[{"line":1,"text":"a"},{"line":2,"text":"b"}],"path":"f","remaining_bytes":{R},"start_line":1,)"
       R"("truncated":false})"},
      {"carriage returns", "a\r\nb\rc\r\n\r\nd\r", R"({"path":"f","start_line":1,"end_line":9})",
       R"({"end_line":9,"lines":[{"line":1,"text":"a"},{"line":2,"text":"b\rc"},)"
       R"({"line":3,"text":""},{"line":4,"text":"d"}],"path":"f","remaining_bytes":{R},"start_line":1,"truncated":false})"},
      {"blank lines", "\n\n\n", R"({"path":"f","start_line":2,"end_line":9})",
       R"({"end_line":9,"lines":[{"line":2,"text":""},{"line":3,"text":""}],"path":"f","remaining_bytes":{R},"start_line":2,)"
       R"("truncated":false})"},
      {"offset and limit", numberedLines(300), R"({"path":"f","start_line":150,"end_line":152})",
       R"({"end_line":152,"lines":[{"line":150,"text":"line 150"},{"line":151,"text":"line 151"},)"
       R"({"line":152,"text":"line 152"}],"path":"f","remaining_bytes":{R},"start_line":150,"truncated":false})"},
      {"unicode", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\n\xe2\x80\xa8|\xe2\x80\xa9\n",
       R"({"path":"f","start_line":1,"end_line":2})",
       R"({"end_line":2,"lines":[{"line":1,"text":")"
       "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80"
       R"("},{"line":2,"text":"\u2028|\u2029"}],"path":"f","remaining_bytes":{R},"start_line":1,"truncated":false})"},
      {"control bytes", "\x01\x1b[31m\x7f\t\"\\/\b\f\n",
       R"({"path":"f","start_line":1,"end_line":1})",
       R"({"end_line":1,"lines":[{"line":1,"text":"\u0001\u001b[31m)"
       "\x7f"
       R"(\t\"\\/\b\f"}],"path":"f","remaining_bytes":{R},"start_line":1,"truncated":false})"},
      {"zero byte past the probe", std::string(9000, 'a') + "\nb" + std::string(1, '\0') + "c\n",
       R"({"path":"f","start_line":2,"end_line":2})",
       R"({"end_line":2,"lines":[{"line":2,"text":"b\u0000c"}],"path":"f","remaining_bytes":{R},"start_line":2,)"
       R"("truncated":false})"},
      {"invalid UTF-8", "ok\n\xc3(\n", R"({"path":"f","start_line":1,"end_line":1})",
       R"({"ok":false,"error":{"code":"not_text_readable",)"
       R"("message":"file is not safely readable as UTF-8 text"}})"},
      {"long line", long_line + "\nz\n", R"({"path":"f","start_line":1,"end_line":2})",
       R"({"end_line":2,"lines":[{"line":1,"text":")" + long_line +
           R"("},{"line":2,"text":"z"}],"path":"f","remaining_bytes":{R},"start_line":1,"truncated":false})"},
      {"long line past the byte cap", "x\n" + long_line + "\n" + long_line + "\n",
       R"({"path":"f","start_line":1,"end_line":3})",
       R"({"end_line":3,"lines":[{"line":1,"text":"x"},{"line":2,"text":")" + long_line +
           R"("}],"path":"f","remaining_bytes":{R},"start_line":1,"truncated":true})"},
      {"first line past the byte cap", std::string(30000, 'w') + "\n",
       R"({"path":"f","start_line":1,"end_line":1})",
       R"({"end_line":1,"lines":null,"path":"f","remaining_bytes":{R},"start_line":1,)"
       R"("truncated":true})"},
      {"line over the line limit", "a\n" + std::string(kMaxLineBytes + 1, 'v') + "\n",
       R"({"path":"f","start_line":1,"end_line":3})",
       R"({"ok":false,"error":{"code":"read_file_failed","message":"failed to read file",)"
       R"("details":"line longer than 1048576 bytes"}})"},
      {"path cleaned", "q\n", R"({"path":" ./d/../f ","start_line":1,"end_line":1})",
       R"({"end_line":1,"lines":[{"line":1,"text":"q"}],"path":"f","remaining_bytes":{R},"start_line":1,)"
       R"("truncated":false})"},
  };
  // The kernel outlives the cases and its budget shrinks with each answer, which is why the
  // expected texts hold a placeholder and not a number.
  auto k = w.kernel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.write("f", c.content);
    auto r = call(*k, "read_file", c.params);
    // A success is compared by its result text alone, a failure by the whole encoded response
    // including the envelope.
    std::string got = r.OK ? r.Result.text() : encoded(r);
    if (r.OK) {
      std::string remaining =
          std::to_string(k->remainingBudget() + static_cast<std::int64_t>(got.size()));
      // The trailing comma makes the whole number match, so a reported value that merely begins
      // with the expected digits is not accepted.
      std::size_t at = got.find(R"("remaining_bytes":)" + remaining + ",");
      ASSERT_NE(at, std::string::npos) << got;
      // 18 is the length of "remaining_bytes": with its quotes and colon, so the replacement
      // starts at the first digit.
      got.replace(at + 18, remaining.size(), "{R}");
    }
    EXPECT_EQ(got, c.want);
  }
}

// gtest builds a new fixture for each test, so links, pipes and scripts added by one test are not
// seen by the next.
class CoderGrepRepo : public ::testing::Test {
 protected:
  CoderGrepRepo() {
    w.write("a.txt", "needle one\nfoo\n");
    w.write("b/c.txt", "x\nneedle:two:three\n");
    w.write("-dash.txt", "--flag here\n");
    std::string many;
    // Exactly 80 numbered hits, equal to the default maximum; the next file adds two more, so
    // "^hit" has 82 matching lines.
    for (int i = 0; i < 80; ++i) many += "hit " + std::to_string(i) + "\n";
    w.write("many/eighty.txt", many);
    w.write("many/more.txt", "hit again\nhit again\n");
    w.write("a:b.txt", "x\ncolon in the name\n");
  }
  // Flattens each match to path:line:text and sorts the list, because ripgrep searches files in
  // parallel and their order may differ from run to run. The response must be a success, since the
  // result is read without a check.
  std::vector<std::string> matches(const Response& r) {
    std::vector<std::string> out;
    for (const auto& m : (*r.Result)["matches"]) {
      out.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()) +
                    ":" + m["text"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  CoderWorld w;
};

TEST_F(CoderGrepRepo, SearchesWithRipgrep) {
  auto k = w.kernel();
  struct Case {
    std::string name, params;
    // In the path:line:text form that matches() builds, and in sorted order.
    std::vector<std::string> want;
    bool truncated;
  };
  const Case cases[] = {
      {"no hit", R"({"pattern":"absent_word"})", {}, false},
      {"pattern starting with a dash",
       R"({"pattern":"--flag"})",
       {"-dash.txt:1:--flag here"},
       false},
      {"colons stay in the text",
       R"({"pattern":"needle","paths":["b"]})",
       {"b/c.txt:2:needle:two:three"},
       false},
      {"a single file keeps its path",
       R"({"pattern":"needle","paths":["./a.txt"]})",
       {"a.txt:1:needle one"},
       false},
      {"a path starting with a dash",
       R"({"pattern":"flag","paths":["-dash.txt"]})",
       {"-dash.txt:1:--flag here"},
       false},
      {"several paths",
       R"({"pattern":"needle","paths":["a.txt","b/c.txt"]})",
       {"a.txt:1:needle one", "b/c.txt:2:needle:two:three"},
       false},
      {"a colon in a file name stays in the path",
       R"({"pattern":"colon in"})",
       {"a:b.txt:2:colon in the name"},
       false},
      {"a file name with a colon given as a path",
       R"({"pattern":"colon","paths":["a:b.txt"]})",
       {"a:b.txt:2:colon in the name"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*k, "grep_repo", c.params);
    ASSERT_TRUE(r.OK) << encoded(r);
    EXPECT_EQ(matches(r), c.want);
    EXPECT_EQ((*r.Result)["truncated"], c.truncated);
    // Also holds for the case without hits: no match is a success with an empty array, not null
    // and not an error.
    EXPECT_TRUE((*r.Result)["matches"].is_array());
  }
}

TEST_F(CoderGrepRepo, StopsAtTheMaximum) {
  auto k = w.kernel();
  struct Case {
    std::string name, params;
    std::size_t want;
    bool truncated;
  };
  // The flag is set as soon as the maximum is reached. The first case has exactly 80 hits and
  // leaves nothing out, yet reports truncated; only staying below the maximum, 2 of 5, reports
  // false. Maxima of 0 and 81 are replaced by 80.
  const Case cases[] = {
      {"exactly the default maximum", R"({"pattern":"^hit \\d+$"})", 80, true},
      {"more than the default maximum", R"({"pattern":"^hit"})", 80, true},
      {"maximum 0 means 80", R"({"pattern":"^hit","max_matches":0})", 80, true},
      {"maximum 81 means 80", R"({"pattern":"^hit","max_matches":81})", 80, true},
      {"small maximum", R"({"pattern":"^hit","max_matches":5})", 5, true},
      {"fewer than the maximum", R"({"pattern":"^hit again","max_matches":5})", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*k, "grep_repo", c.params);
    ASSERT_TRUE(r.OK) << encoded(r);
    EXPECT_EQ((*r.Result)["matches"].size(), c.want);
    EXPECT_EQ((*r.Result)["truncated"], c.truncated);
  }
}

TEST_F(CoderGrepRepo, ReportsFailures) {
  // A path that looks harmless as text but leaves the worktree once resolved. It gets path_escape,
  // whereas a literal "../" gets invalid_path.
  w.link("out", w.outside);
  auto k = w.kernel();
  struct Case {
    std::string name, params, code, message;
  };
  const Case cases[] = {
      {"blank pattern", R"({"pattern":"  "})", "invalid_pattern", "pattern is required"},
      {"bad regular expression", R"({"pattern":"(unclosed"})", "grep_failed", "rg failed"},
      {"missing path", R"({"pattern":"x","paths":["nope"]})", "grep_failed", "rg failed"},
      {"escaping path", R"({"pattern":"x","paths":["a.txt","../outside"]})", "invalid_path",
       "path must be relative and inside the worktree"},
      {"link outside", R"({"pattern":"x","paths":["out"]})", "path_escape",
       "path resolves outside the worktree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*k, "grep_repo", c.params);
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
    // The wording of the details comes from ripgrep, so only their presence is checked.
    if (c.code == "grep_failed") {
      EXPECT_FALSE(r.Error->Details->get<std::string>().empty());
    }
  }
  EXPECT_EQ(k->ConsumedBytes(), 0);
}

TEST_F(CoderGrepRepo, StopsTheSearcherOnceItHasEnough) {
  // A searcher that prints more lines than asked for and then would run for a long time: the
  // call returns only because the searcher is stopped, and it is gone afterwards.
  std::string bin = w.tmp.path() + "/bin";
  // The shell writes its own pid here and then turns into sleep through exec, so this one pid
  // covers both the printing and the long wait.
  std::string pidfile = w.tmp.path() + "/rg.pid";
  // The records imitate the expected ripgrep output: path, a zero byte, line number, colon, text.
  // The zero byte is what keeps a colon in a file name apart from the separator.
  vexa::testing::writeScript(bin + "/rg", "#!/bin/sh\necho $$ > '" + pidfile +
                                              "'\nfor i in 1 2 3 4 5; do printf 'f.txt\\0%s:x\\n' "
                                              "$i; done\nexec sleep 600\n");
  // The fake directory goes in front and the old PATH stays behind it, since the script still
  // needs sleep from there.
  vexa::testing::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
  auto k = w.kernel();
  auto r = call(*k, "grep_repo", R"({"pattern":"x","max_matches":3})");
  ASSERT_TRUE(r.OK) << encoded(r);
  EXPECT_EQ((*r.Result)["matches"].size(), 3u);
  pid_t pid = static_cast<pid_t>(std::stol(slurp(pidfile)));
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie would still count as
  // existing, so ESRCH shows that the searcher was reaped before the call returned.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A searcher that never finishes: it starts a grandchild in its group and waits. The call must
// end with its Context, and nothing the searcher started may be left.
TEST_F(CoderGrepRepo, EndsWithTheCallAndKillsTheSearchersGroup) {
  std::string bin = w.tmp.path() + "/bin";
  std::string pids = w.tmp.path() + "/pids";
  // Both pids go to a temporary name that is then renamed, so whoever sees the pids file finds it
  // complete. The shell's wait keeps the leader alive beside its background sleep.
  vexa::testing::writeScript(bin + "/rg", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" + pids +
                                              ".tmp'\nmv '" + pids + ".tmp' '" + pids +
                                              "'\nwait\n");
  vexa::testing::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
  // Killed: no such process, or a zombie that init has not reaped yet.
  auto dead = [](pid_t pid) {
    if (::kill(pid, 0) == -1) return true;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name in parentheses. That name may itself contain a
    // parenthesis, so the search runs from the end of the text.
    auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
  };
  auto gone = [&] {
    std::istringstream in(slurp(pids));
    pid_t leader = 0, grandchild = 0;
    in >> leader >> grandchild;
    // If the file cannot be parsed the pids stay 0 and the answer is false. Testing them for 0
    // matters because kill() with pid 0 addresses the caller's own process group and would
    // succeed.
    return leader > 0 && grandchild > 0 && dead(leader) && dead(grandchild);
  };
  struct Case {
    std::string name, code;
    bool cancel;  // cancelled by the caller, else the kernel's time limit ends the call
  };
  const Case cases[] = {
      {"the caller cancels", "call_cancelled", true},
      {"the time limit passes", "call_timeout", false},
  };
  // The pids file of the previous case is removed first; otherwise its dead processes would
  // satisfy both waits below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pids.c_str());
    auto k = w.kernel();
    // Ten minutes keeps the time limit from ending the call in the cancel case. The 200 ms of the
    // other case must still leave the script time to record its pids, because gone() needs them.
    k->Base().SetCallTimeout(c.cancel ? std::chrono::minutes(10) : std::chrono::milliseconds(200));
    core::Context ctx;
    // Declared after ctx so that it is destroyed first: its destructor joins the thread, which
    // holds a reference to ctx.
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&] {
        // Cancelling earlier could stop the script before its grandchild exists, and there would
        // be no group left to check.
        vexa::testing::waitFor([&] { return core::pathExists(pids); });
        ctx.Cancel();
      });
    }
    // Calls Handle directly because the test has to pass in the Context that the other thread
    // cancels.
    auto r = k->Handle(ctx, Request{.Method = "grep_repo", .Params = OJson{{"pattern", "x"}}});
    EXPECT_EQ(outcome(r), c.code) << encoded(r);
    EXPECT_TRUE(vexa::testing::waitFor(gone));
  }
}

// A FIFO named as a path would block the searcher's open forever. Whatever refuses it, the
// call ends, no reader is left on the FIFO, and the kernel answers the next call.
TEST_F(CoderGrepRepo, AFifoDoesNotHangTheKernel) {
  std::string fifo = w.root + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto k = w.kernel();
  k->Base().SetCallTimeout(std::chrono::milliseconds(300));
  auto r = call(*k, "grep_repo", R"({"pattern":"x","paths":["pipe"]})");
  EXPECT_FALSE(r.OK) << encoded(r);
  // Opening for writing without blocking fails with ENXIO exactly when no reader has it open.
  EXPECT_TRUE(vexa::testing::waitFor([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == ENXIO;
  }));
  EXPECT_EQ(outcome(call(*k, "grep_repo", R"({"pattern":"needle","paths":["a.txt"]})")), "ok");
}

TEST(CoderReadDiff, ShowsTheWorkingTreeAgainstTheIndex) {
  vexa::testing::GitSandbox git;
  std::string repo = git.initRepo("repo");
  git.commitFile(repo, "a.txt", "one\n", "add a");
  git.commitFile(repo, "-b.txt", "two\n", "add b");
  git.writeFile(repo, "a.txt", "one\nmore\n");
  git.writeFile(repo, "-b.txt", "two\nthree\n");
  // Never added to the index, so the diff must not mention it.
  git.writeFile(repo, "untracked.txt", "new\n");
  auto k = NewCoderKernel(CoderInit{.RootDir = repo});
  ASSERT_TRUE(k.has_value());
  struct Case {
    std::string name, params, code;
    std::vector<std::string> contains, lacks;
  };
  const Case cases[] = {
      {"everything", R"({})", "ok", {"+more", "+three"}, {"untracked"}},
      {"one path", R"({"paths":["a.txt"]})", "ok", {"+more"}, {"three"}},
      {"a path starting with a dash", R"({"paths":["-b.txt"]})", "ok", {"+three"}, {"more"}},
      {"over the cap", R"({"max_bytes":10})", "diff_too_large", {}, {}},
      {"cap 0 means the default", R"({"max_bytes":0})", "ok", {"+more"}, {}},
      {"escaping path", R"({"paths":["../x"]})", "invalid_path", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(**k, "read_diff", c.params);
    ASSERT_EQ(outcome(r), c.code) << encoded(r);
    if (!r.OK) continue;
    std::string diff = (*r.Result)["diff"];
    // The reported size counts the bytes of the diff text itself, not of its JSON encoding.
    EXPECT_EQ((*r.Result)["bytes"], diff.size());
    for (const auto& s : c.contains) EXPECT_TRUE(core::contains(diff, s)) << s;
    for (const auto& s : c.lacks) EXPECT_FALSE(core::contains(diff, s)) << s;
  }
  // Reading stops one byte past the cap.
  auto big = call(**k, "read_diff", R"({"max_bytes":10})");
  EXPECT_EQ(encoded(big), R"({"ok":false,"error":{"code":"diff_too_large","message":"diff exceeds )"
                          R"(max_bytes; request narrower paths","details":{"bytes":11,)"
                          R"("max_bytes":10}}})");
}

// git stops once the diff passes the cap: a diff of many megabytes is neither produced nor
// kept whole. A fake git that would print without end shows it.
TEST(CoderReadDiff, StopsGitPastTheCap) {
  vexa::testing::GitSandbox git;
  std::string repo = git.initRepo("repo");
  auto k = NewCoderKernel(CoderInit{.RootDir = repo});
  ASSERT_TRUE(k.has_value());
  std::string bin = git.path("bin");
  // With exec the endless printer takes the place of the shell, so the process that was started is
  // the one that must be stopped.
  vexa::testing::writeScript(bin + "/git", "#!/bin/sh\nexec yes 'diff line'\n");
  // PATH changes only after the kernel is built, so the fake git is met by the read_diff call and
  // not during construction.
  vexa::testing::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
  auto r = call(**k, "read_diff");
  ASSERT_EQ(outcome(r), "diff_too_large") << encoded(r);
  // One byte over the cap is enough to know that the diff is too large, so this is the count
  // reported for output without end.
  EXPECT_EQ((*r.Error->Details)["bytes"], kReadDiffMaxBytes + 1);
}

// The worktree's .git file is the agent's to change. Pointed at a repository of its own whose
// configuration runs a command on every index read, it must neither run that command nor
// change which repository the diff comes from.
TEST(CoderReadDiff, UsesTheRepositoryFoundAtStart) {
  vexa::testing::GitSandbox git;
  std::string repo = git.initRepo("repo");
  git.commitFile(repo, "a.txt", "one\n", "add a");
  std::string wt = git.path("wt");
  // In a linked worktree .git is a small file naming the real git directory, which is what the
  // test overwrites later.
  git.run(repo, {"worktree", "add", "--quiet", "-b", "task", wt});
  git.writeFile(wt, "a.txt", "one\nmore\n");
  // Must come before .git is overwritten: the kernel has to learn its repository while the file
  // still points to the right one.
  auto k = NewCoderKernel(CoderInit{.RootDir = wt});
  ASSERT_TRUE(k.has_value());

  std::string marker = git.path("marker");
  std::string evil = wt + "/evil";
  git.run(git.root(), {"init", "--quiet", "--bare", evil});
  // Git runs the core.fsmonitor command when it refreshes the index, and the command leaves the
  // marker file as proof that it ran.
  git.run(git.root(),
          {"--git-dir=" + evil, "config", "core.fsmonitor", "touch '" + marker + "'; false"});
  // init --bare marks the repository as having no work tree, and git diff would then stop before
  // it ever read the index.
  git.run(git.root(), {"--git-dir=" + evil, "config", "core.bare", "false"});
  git.writeFile(wt, ".git", "gitdir: evil\n");
  // The planted repository is live: a plain git diff in the worktree runs its command.
  (void)git.tryRun(wt, {"diff"});
  // Proves that the setup can fail the test at all. The marker is removed right after, so one
  // found at the end can only come from the kernel's own call.
  ASSERT_TRUE(core::pathExists(marker)) << "the hostile fixture does not work";
  ::unlink(marker.c_str());

  auto r = call(**k, "read_diff");
  ASSERT_TRUE(r.OK) << encoded(r);
  // The added line can only show against the a.txt committed in the first repository; the planted
  // one has no commits.
  EXPECT_TRUE(core::contains((*r.Result)["diff"].get<std::string>(), "+more"));
  EXPECT_FALSE(core::pathExists(marker));
}

TEST(CoderReadDiff, FailsOutsideARepository) {
  vexa::testing::GitSandbox git;
  CoderWorld w;
  // Construction works without a repository; only the diff call itself fails.
  auto k = w.kernel();
  auto r = call(*k, "read_diff");
  EXPECT_EQ(outcome(r), "read_diff_failed");
  EXPECT_EQ(r.Error->Message, "git diff failed");
}

TEST(CoderScopePermissions, DecideEachWriteMethod) {
  struct Case {
    std::string name;
    std::vector<CoderScopeEntry> scope;
    std::string method, params, want;
  };
  // Creating needs kind new together with op create, and deleting an empty directory needs kind
  // directory together with delete_empty; the op under another kind is denied. A move needs a move
  // entry with the op and the same direction, and move ops on the two path entries do not replace
  // it. Delete is in no default list, so it must be given. Reading and file_info work without any
  // scope entry.
  const Case cases[] = {
      {"edit with op edit",
       {entry("e.txt")},
       "replace_lines",
       R"({"path":"e.txt","start_line":1,"end_line":1,"content":"x"})",
       "ok"},
      {"edit of a clean-path twin",
       {entry("sub//e.txt")},
       "insert_lines",
       R"({"path":"./sub/e.txt","after_line":0,"content":"x"})",
       "ok"},
      {"edit with read only",
       {entry("e.txt", "existing", {"read"})},
       "delete_lines",
       R"({"path":"e.txt","start_line":1,"end_line":1})",
       "write_scope_denied"},
      {"edit out of scope",
       {},
       "replace_lines",
       R"({"path":"e.txt","start_line":1,"end_line":1,"content":"x"})",
       "write_scope_denied"},
      {"edit with op in capitals",
       {entry("e.txt", "existing", {" EDIT "})},
       "replace_lines",
       R"({"path":"e.txt","start_line":1,"end_line":1,"content":"x"})",
       "ok"},
      {"edit of a new entry",
       {entry("e.txt", "new")},
       "replace_lines",
       R"({"path":"e.txt","start_line":1,"end_line":1,"content":"x"})",
       "ok"},
      {"create with kind new and no ops",
       {entry("n.txt", "new")},
       "create_file",
       R"({"path":"n.txt","content":"x"})",
       "ok"},
      {"create with kind existing",
       {entry("n.txt", "existing", {"create"})},
       "create_file",
       R"({"path":"n.txt","content":"x"})",
       "write_scope_denied"},
      {"create without op create",
       {entry("n.txt", "new", {"edit"})},
       "create_file",
       R"({"path":"n.txt","content":"x"})",
       "write_scope_denied"},
      {"delete with op delete",
       {entry("e.txt", "existing", {"delete"})},
       "delete_file",
       R"({"path":"e.txt"})",
       "ok"},
      {"delete with default ops",
       {entry("e.txt")},
       "delete_file",
       R"({"path":"e.txt"})",
       "write_scope_denied"},
      {"move explicitly scoped",
       {moveEntry("e.txt", "m/e.txt")},
       "move_file",
       R"({"from":"e.txt","to":"m/e.txt"})",
       "ok"},
      {"move entry without ops",
       {moveEntry("e.txt", "m/e.txt", {})},
       "move_file",
       R"({"from":"e.txt","to":"m/e.txt"})",
       "write_scope_denied"},
      {"move the other way",
       {moveEntry("m/e.txt", "e.txt")},
       "move_file",
       R"({"from":"e.txt","to":"m/e.txt"})",
       "write_scope_denied"},
      {"move with path entries only",
       {entry("e.txt", "existing", {"move"}), entry("m/e.txt", "new", {"move"})},
       "move_file",
       R"({"from":"e.txt","to":"m/e.txt"})",
       "write_scope_denied"},
      {"delete_empty of a directory entry",
       {entry("empty", "directory", {"delete_empty"})},
       "delete_empty_dir",
       R"({"path":"empty"})",
       "ok"},
      {"delete_empty without ops",
       {entry("empty", "directory")},
       "delete_empty_dir",
       R"({"path":"empty"})",
       "write_scope_denied"},
      {"delete_empty of another kind",
       {entry("empty", "existing", {"delete_empty"})},
       "delete_empty_dir",
       R"({"path":"empty"})",
       "write_scope_denied"},
      {"read out of scope",
       {},
       "read_file",
       R"({"path":"e.txt","start_line":1,"end_line":1})",
       "ok"},
      {"file_info out of scope", {}, "file_info", R"({"path":"e.txt"})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because the permitted calls change the files that later cases
    // expect.
    CoderWorld w;
    w.write("e.txt", "old\n");
    w.write("sub/e.txt", "old\n");
    w.mkdir("empty");
    auto before = testing::snapshot(w.root);
    auto k = w.kernel(c.scope);
    auto r = call(*k, c.method, c.params);
    EXPECT_EQ(outcome(r), c.want) << encoded(r);
    if (c.want == "write_scope_denied") {
      // A denied call must leave the tree as it was, so the refusal has to come before any change
      // on disk.
      EXPECT_EQ(testing::snapshot(w.root), before);
      if (c.method != "move_file") {
        EXPECT_TRUE(r.Error->Details->is_string());
      }
    }
  }
}

TEST(CoderBudget, ChargesSuccessfulFileResultsOnly) {
  CoderWorld w;
  w.write("a.txt", "alpha\nbeta\n");
  auto k = w.kernel({entry("a.txt")}, 1000);
  auto first = call(*k, "read_file", R"({"path":"a.txt","start_line":1,"end_line":2})");
  ASSERT_TRUE(first.OK);
  auto size = static_cast<std::int64_t>(first.Result.text().size());
  EXPECT_EQ((*first.Result)["remaining_bytes"], 1000);  // the budget before its own charge
  EXPECT_EQ(k->ConsumedBytes(), size);

  // Refused calls, submit_complete and the memory methods charge nothing.
  EXPECT_FALSE(call(*k, "read_file", R"({"path":"missing","start_line":1,"end_line":1})").OK);
  EXPECT_FALSE(call(*k, "replace_lines", R"({"path":"a.txt","start_line":9,"end_line":9})").OK);
  EXPECT_TRUE(call(*k, "add_note", R"({"text":"remember"})").OK);
  EXPECT_TRUE(
      call(*k, "submit_complete", R"({"status":"done","summary":"s","commit_message":"m"})").OK);
  EXPECT_EQ(k->ConsumedBytes(), size);

  auto second = call(*k, "read_file", R"({"path":"a.txt","start_line":2,"end_line":2})");
  // Only the first read has been charged, so neither the failures nor the note nor the completion
  // lowered this figure.
  EXPECT_EQ((*second.Result)["remaining_bytes"], 1000 - size);
}

TEST(CoderBudget, AnEditStaysOnDiskWhenItsResultIsRefused) {
  struct Case {
    std::string name, method, params, file, want_content;
  };
  const Case cases[] = {
      {"replace_lines", "replace_lines",
       R"({"path":"a.txt","start_line":1,"end_line":1,"content":"changed"})", "a.txt",
       "changed\nbeta\n"},
      {"create_file", "create_file", R"({"path":"n.txt","content":"made"})", "n.txt", "made"},
      {"delete_file", "delete_file", R"({"path":"a.txt"})", "a.txt", "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoderWorld w;
    w.write("a.txt", "alpha\nbeta\n");
    // 40 bytes is less than any of the three answers needs, while the edits themselves are within
    // scope. The write happens first and the charge for the answer second, so a refusal here does
    // not mean that nothing changed.
    auto k = w.kernel({entry("a.txt", "existing", {"edit", "delete"}), entry("n.txt", "new")}, 40);
    auto r = call(*k, c.method, c.params);
    ASSERT_EQ(outcome(r), "io_budget_exhausted");
    EXPECT_EQ((*r.Error->Details)["remaining_bytes"], 40);
    EXPECT_GT((*r.Error->Details)["needed_bytes"].get<int>(), 40);
    // slurp() returns "<missing>" for an absent file, which is how the delete case shows that the
    // file is gone.
    EXPECT_EQ(slurp(w.root + "/" + c.file), c.want_content);
    EXPECT_EQ(k->ConsumedBytes(), 0);
  }
}

TEST(CoderBudget, ExhaustsAndResets) {
  CoderWorld w;
  w.write("a.txt", "alpha\n");
  // One answer takes 120 bytes here. The first read leaves 80, the second would need 119 and is
  // refused, so the loop below serves one call and then ends.
  auto k = w.kernel({}, 200);
  std::string params = R"({"path":"a.txt","start_line":1,"end_line":1})";
  int served = 0;
  while (call(*k, "read_file", params).OK) ++served;
  EXPECT_GT(served, 0);
  // The refusal that ended the loop charged nothing, so the same request is refused again with the
  // same remainder.
  auto refused = call(*k, "read_file", params);
  EXPECT_EQ(outcome(refused), "io_budget_exhausted");
  EXPECT_EQ((*refused.Error->Details)["remaining_bytes"], k->remainingBudget());
  // Resetting clears the consumed count on the same kernel, and the request that was just refused
  // fits again.
  k->ResetIOBudget();
  EXPECT_EQ(k->ConsumedBytes(), 0);
  EXPECT_TRUE(call(*k, "read_file", params).OK);
}

}  // namespace
}  // namespace vexa::runtime
