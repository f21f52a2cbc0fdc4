/*
 * Drives the coder kernel's editing methods through real files in a throwaway worktree and checks
 * both the JSON answer and what is left on disk. Each test builds a CoderWorld, puts files in it,
 * makes a kernel with a list of scope entries and sends method calls as JSON text. Table-driven
 * tests mostly build a new world per row, because an edit changes the file the next row would
 * start from. Refusals are checked as closely as successes: error code, often the message, and
 * that the old content survived. The last test covers completion, where the calls share one kernel
 * and their order matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/coder/coder_kernel.h"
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

// Names in dir other than the ones given: temporary files an edit left behind.
std::vector<std::string> strayNames(const std::string& dir, const std::set<std::string>& known) {
  std::vector<std::string> out;
  // The iterator lists this one directory without descending and leaves out "." and "..", so a
  // temporary file made in a subdirectory would not show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!known.contains(name)) out.push_back(name);
  }
  return out;
}

// A file is its text split at line feeds, so a final line feed yields one more, empty element.
// Edits work on that list and join it again: inserting "c" after element 2 of "a", "b", "" gives
// "a", "b", "c", "" and so "a\nb\nc\n", while inserting after element 3 gives "a\nb\n\nc" with no
// final line feed.
TEST(CoderLineEdits, FollowTheLineModel) {
  const std::string lf = "a\nb\n";    // three elements: "a", "b", ""
  const std::string bare = "a\nb";    // two elements
  const std::string crlf = "a\r\nb\r\n";
  // The params leave out the path, which the loop adds. One column serves both outcomes, since no
  // expected file text here reads like an error code.
  struct Case {
    std::string name, file, method, params;
    std::string want;  // the file afterwards, or the error code
  };
  // With n elements, start_line may go up to n + 1 and end_line down to start_line - 1, which
  // replaces nothing and inserts before start_line. For the three elements of lf, 4 and 3 append,
  // 5 and 4 are out of bounds, and 3 and 1 are an invalid range. The rows at 9223372036854775807
  // need bounds checks that do not first add one to the value, as that would overflow.
  const Case cases[] = {
      {"insert after the last line", lf, "insert_lines", R"({"after_line":2,"content":"c"})",
       "a\nb\nc\n"},
      {"replace both lines", lf, "replace_lines", R"({"start_line":1,"end_line":2,"content":"x"})",
       "x\n"},
      {"delete the second line", lf, "delete_lines", R"({"start_line":2,"end_line":2})", "a\n"},
      {"insert after the final empty element", lf, "insert_lines",
       R"({"after_line":3,"content":"c"})", "a\nb\n\nc"},
      {"insert before the first line", lf, "insert_lines", R"({"after_line":0,"content":"z"})",
       "z\na\nb\n"},
      {"content ending in a line feed adds an empty line", lf, "insert_lines",
       R"({"after_line":1,"content":"c\n"})", "a\nc\n\nb\n"},
      {"empty content leaves one empty line", lf, "replace_lines",
       R"({"start_line":1,"end_line":1,"content":""})", "\nb\n"},
      {"end one before start inserts", lf, "replace_lines",
       R"({"start_line":2,"end_line":1,"content":"x"})", "a\nx\nb\n"},
      {"insert at n + 1", lf, "replace_lines", R"({"start_line":4,"end_line":3,"content":"x"})",
       "a\nb\n\nx"},
      {"delete everything", lf, "delete_lines", R"({"start_line":1,"end_line":3})", ""},
      {"after_line -1", lf, "insert_lines", R"({"after_line":-1,"content":"c"})",
       "invalid_range"},
      {"after_line at the integer limit", lf, "insert_lines",
       R"({"after_line":9223372036854775807,"content":"c"})", "range_out_of_bounds"},
      {"end_line at the integer limit", lf, "replace_lines",
       R"({"start_line":1,"end_line":9223372036854775807,"content":"c"})", "range_out_of_bounds"},
      {"start 0", lf, "replace_lines", R"({"start_line":0,"end_line":0,"content":"c"})",
       "invalid_range"},
      {"end two before start", lf, "replace_lines",
       R"({"start_line":3,"end_line":1,"content":"c"})", "invalid_range"},
      {"end beyond the last element", lf, "replace_lines",
       R"({"start_line":1,"end_line":4,"content":"c"})", "range_out_of_bounds"},
      {"start beyond n + 1", lf, "replace_lines", R"({"start_line":5,"end_line":4,"content":"c"})",
       "range_out_of_bounds"},
      {"no final line feed: append", bare, "insert_lines", R"({"after_line":2,"content":"c"})",
       "a\nb\nc"},
      {"no final line feed: replace", bare, "replace_lines",
       R"({"start_line":1,"end_line":2,"content":"x"})", "x"},
      {"no final line feed: delete", bare, "delete_lines", R"({"start_line":2,"end_line":2})",
       "a"},
      {"no final line feed: after n", bare, "insert_lines", R"({"after_line":3,"content":"c"})",
       "range_out_of_bounds"},
      {"carriage returns go everywhere", crlf, "replace_lines",
       R"({"start_line":1,"end_line":1,"content":"x"})", "x\nb\n"},
      {"carriage returns in the content", crlf, "insert_lines",
       R"({"after_line":0,"content":"z\r\ny"})", "z\ny\na\nb\n"},
      {"a lone carriage return stays", "a\rb\n", "insert_lines",
       R"({"after_line":2,"content":"c"})", "a\rb\n\nc"},
      {"empty file", "", "insert_lines", R"({"after_line":0,"content":"a"})", "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row gives every case the untouched file and an unspent budget.
    CoderWorld w;
    std::string path = w.write("f.txt", c.file);
    auto k = w.kernel({entry("f.txt")});
    OJson params = *core::parseJson(c.params);
    // Added after parsing so the rows stay short; the object is then encoded again, since call
    // takes JSON text.
    params["path"] = "f.txt";
    auto r = call(*k, c.method, core::encode(params));
    // An unexpected outcome still fails the row: a wrong refusal compares its code with file text,
    // and a wrong success compares the file with an error code.
    if (r.OK) {
      EXPECT_EQ(slurp(path), c.want);
    } else {
      EXPECT_EQ(r.Error->Code, c.want);
      // A refused edit must leave the file byte for byte as it was, carriage returns included.
      EXPECT_EQ(slurp(path), c.file);
    }
  }
}

TEST(CoderLineEdits, ReportTheChangedRange) {
  struct Case {
    std::string method, params, want;
  };
  // The insert row passes "./f.txt" and expects "f.txt": answers carry the cleaned path, not the
  // one the caller typed.
  const Case cases[] = {
      {"replace_lines", R"({"path":"f.txt","start_line":2,"end_line":3,"content":"x\ny\nz"})",
       R"({"changed_end_line":4,"changed_start_line":2,"new_line_count":3,"old_line_count":2,)"
       R"("operation":"replace_lines","path":"f.txt"})"},
      {"insert_lines", R"({"path":"./f.txt","after_line":1,"content":"x"})",
       R"({"changed_end_line":2,"changed_start_line":2,"new_line_count":1,"old_line_count":0,)"
       R"("operation":"insert_lines","path":"f.txt"})"},
      {"delete_lines", R"({"path":"f.txt","start_line":1,"end_line":2})",
       R"({"changed_end_line":1,"changed_start_line":1,"new_line_count":0,"old_line_count":2,)"
       R"("operation":"delete_lines","path":"f.txt"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CoderWorld w;
    w.write("f.txt", "1\n2\n3\n4\n");
    auto k = w.kernel({entry("f.txt")});
    auto r = call(*k, c.method, c.params);
    ASSERT_TRUE(r.OK) << encoded(r);
    OJson got = *r.Result;
    // Checked on its own and then removed, so the expected strings hold just the fields that
    // describe the edit. 262144 bytes is 256 KiB, the full budget of a kernel that has answered
    // nothing yet.
    EXPECT_EQ(got["remaining_bytes"], 262144);
    got.erase("remaining_bytes");
    // Comparing encoded text also pins the key order, which is ascending.
    EXPECT_EQ(core::encode(got), c.want);
  }
}

TEST(CoderLineEdits, RefuseWhatTheyCannotEditSafely) {
  struct Case {
    std::string name, content, params, code, message;
  };
  const Case cases[] = {
      {"content over 64 KiB",
       "a\n", R"({"start_line":1,"end_line":1,"content":")" + std::string(65537, 'x') + "\"}",
       "edit_too_large", "edit content exceeds max size"},
      {"binary file", std::string("a\0b\n", 4), R"({"start_line":1,"end_line":1,"content":"x"})",
       "not_text_readable", "file is not safely editable as UTF-8 text"},
      {"invalid utf-8 deep in the file", std::string(20000, 'a') + "\xff\n",
       R"({"start_line":1,"end_line":1,"content":"x"})", "not_text_readable",
       "file is not safely editable as UTF-8 text"},
      {"out of bounds", "a\n", R"({"start_line":3,"end_line":3,"content":"x"})",
       "range_out_of_bounds", "line range is outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoderWorld w;
    std::string path = w.write("f.txt", c.content);
    auto k = w.kernel({entry("f.txt")});
    OJson params = *core::parseJson(c.params);
    params["path"] = "f.txt";
    auto r = call(*k, "replace_lines", core::encode(params));
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
    // The bad bytes must come back unchanged too: a refused file is not cleaned up or rewritten.
    EXPECT_EQ(slurp(path), c.content);
  }
  // Both paths are in the scope, so these calls get past the scope check and fail on reading: a
  // directory cannot be read as a file, and the other path does not exist.
  CoderWorld w;
  w.mkdir("dir");
  auto k = w.kernel({entry("dir"), entry("missing.txt")});
  EXPECT_EQ(outcome(call(*k, "delete_lines", R"({"path":"dir","start_line":1,"end_line":1})")),
            "edit_failed");
  auto missing = call(*k, "delete_lines", R"({"path":"missing.txt","start_line":1,"end_line":1})");
  EXPECT_EQ(outcome(missing), "edit_failed");
  EXPECT_EQ(missing.Error->Message, "failed to read file");
}

// A file larger than the edit limit is refused before anything is read or set aside for it:
// a sparse terabyte costs nothing on disk and would not fit in memory. Each line edit and
// each size around the limit.
TEST(CoderLineEdits, RefuseAFileOverTheSizeLimit) {
  // The size is set with truncate instead of by writing content, which keeps even the largest row
  // cheap.
  struct Case {
    std::string name, method, params;
    off_t size;
    std::string code;
  };
  const auto limit = static_cast<off_t>(kMaxEditFileBytes);
  // The row exactly at the limit shows where the boundary lies: it passes the size check and is
  // then refused for its content, since a hole reads as NUL bytes. One byte more gives
  // file_too_large instead.
  const Case cases[] = {
      {"replace in a sparse terabyte", "replace_lines",
       R"({"start_line":1,"end_line":1,"content":"x"})", off_t{1} << 40, "file_too_large"},
      {"insert one byte past the limit", "insert_lines", R"({"after_line":0,"content":"x"})",
       limit + 1, "file_too_large"},
      {"delete one byte past the limit", "delete_lines", R"({"start_line":1,"end_line":1})",
       limit + 1, "file_too_large"},
      {"exactly at the limit is read", "replace_lines",
       R"({"start_line":1,"end_line":1,"content":"x"})", limit, "not_text_readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoderWorld w;
    std::string path = w.write("big.txt");
    // Growing a file with truncate leaves a hole that takes up no data blocks, which is how a file
    // of 2^40 bytes fits on the test machine.
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    auto k = w.kernel({entry("big.txt")});
    OJson params = *core::parseJson(c.params);
    params["path"] = "big.txt";
    auto r = call(*k, c.method, core::encode(params));
    EXPECT_EQ(outcome(r), c.code) << encoded(r);
    // The whole answer is compared here so that max_bytes, 67108864 or 64 MiB, stays part of the
    // error a caller sees.
    if (c.code == "file_too_large") {
      EXPECT_EQ(encoded(r), R"({"ok":false,"error":{"code":"file_too_large","message":"file is )"
                            R"(too large to edit","details":{"max_bytes":67108864}}})");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The size is compared instead of the content, because reading a terabyte back is exactly what
    // has to be avoided.
    EXPECT_EQ(st.st_size, c.size);
  }
}

// An edit replaces the file with a new one, so the permission bits have to be carried over on
// purpose; otherwise the new file would get the mode it was created with.
TEST(CoderAtomicWrites, KeepPermissionBitsAndLeaveNoTemporaryFile) {
  for (unsigned mode : {0644u, 0755u, 0600u, 0640u}) {
    // The trace prints the mode in decimal, so a failure for 0755 shows as 493.
    SCOPED_TRACE(mode);
    CoderWorld w;
    std::string path = w.write("f.sh", "echo one\n", mode);
    struct stat before {};
    ::stat(path.c_str(), &before);
    auto k = w.kernel({entry("f.sh")});
    ASSERT_TRUE(call(*k, "replace_lines",
                     R"({"path":"f.sh","start_line":1,"end_line":1,"content":"echo two"})")
                    .OK);
    struct stat after {};
    ::stat(path.c_str(), &after);
    // The mask 07777 drops the file type bits of st_mode and keeps the permission, set-id and
    // sticky bits.
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(slurp(path), "echo two\n");
    EXPECT_EQ(strayNames(w.root, {"f.sh"}), std::vector<std::string>{});
  }
}

// Renaming a new file over an old one needs write permission on the directory, not on the file. A
// read-only file would therefore be replaced without complaint unless the edit checks for it.
TEST(CoderAtomicWrites, RefuseAFileThatMayNotBeWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write read-only files";
  CoderWorld w;
  std::string path = w.write("ro.txt", "keep\n", 0444);
  auto k = w.kernel({entry("ro.txt")});
  auto r = call(*k, "replace_lines", R"({"path":"ro.txt","start_line":1,"end_line":1,"content":"x"})");
  EXPECT_EQ(outcome(r), "edit_failed");
  EXPECT_EQ(r.Error->Message, "failed to write file");
  EXPECT_EQ(slurp(path), "keep\n");
}

// Writes that fail half way (the file-size limit stands in for a full disk) leave the old
// content, or no file at all, and no temporary file.
TEST(CoderAtomicWrites, AFailedWriteLeavesTheOldContent) {
  // The old file is 1010 bytes and fits under the 4096-byte limit set below; the edited one would
  // be over 60000 bytes and does not. The new content stays below 64 KiB, so the failure comes
  // from the write and not from the check on content size.
  CoderWorld w;
  std::string old_content = "old line\n" + std::string(1000, 'o') + "\n";
  std::string path = w.write("f.txt", old_content);
  auto k = w.kernel({entry("f.txt"), entry("n.txt", "new")});
  std::string big(60000, 'n');
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the kernel can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Copying the old limit keeps the hard limit as it was, and lowering just the soft one lets an
  // unprivileged process raise it again.
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both calls run under the small limit, and the checks wait until limit and handler are
  // restored, so that the test's own output and file access are not caught by it.
  auto edit = call(*k, "replace_lines",
                   R"({"path":"f.txt","start_line":1,"end_line":1,"content":")" + big + "\"}");
  auto create = call(*k, "create_file", R"({"path":"n.txt","content":")" + big + "\"}");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(outcome(edit), "edit_failed");
  EXPECT_EQ(edit.Error->Message, "failed to write file");
  EXPECT_EQ(outcome(create), "create_failed");
  EXPECT_EQ(create.Error->Message, "failed to write file");
  EXPECT_EQ(slurp(path), old_content);
  // n.txt is not among the known names, so a half-written target counts as a stray file just like
  // a temporary one.
  EXPECT_EQ(strayNames(w.root, {"f.txt"}), std::vector<std::string>{});
}

// Creating makes the parent directories and writes the content as given: the leading spaces and
// the carriage return stay, which makes 2 + 5 + 2 = 9 bytes. Line edits, by contrast, drop
// carriage returns.
TEST(CoderCreateFile, WritesNewFilesOnly) {
  CoderWorld w;
  w.write("exists.txt", "x");
  // The link's target does not exist, so an existence check that follows links would call the name
  // free, and writing through it would create a file outside the worktree.
  w.link("dangling", w.outside + "/nothing");
  auto k = w.kernel({entry("deep/er/new.txt", "new"), entry("exists.txt", "new"),
                     entry("dangling", "new"), entry("big.txt", "new")});
  auto r = call(*k, "create_file", R"({"path":"./deep//er/new.txt","content":"  exact\r\n"})");
  ASSERT_TRUE(r.OK) << encoded(r);
  EXPECT_EQ(core::encode(*r.Result),
            R"({"bytes":9,"operation":"create_file","path":"deep/er/new.txt","remaining_bytes":262144})");
  EXPECT_EQ(slurp(w.root + "/deep/er/new.txt"), "  exact\r\n");
  struct stat st {};
  ::stat((w.root + "/deep/er/new.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::stat((w.root + "/deep/er").c_str(), &st);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  struct Case {
    std::string params, code, message;
  };
  // The refusals differ in their reason: the name is taken, the content is one byte over 64 KiB,
  // or the path has no scope entry.
  const Case cases[] = {
      {R"({"path":"exists.txt","content":"y"})", "file_exists", "create_file target already exists"},
      {R"({"path":"dangling","content":"y"})", "file_exists", "create_file target already exists"},
      {R"({"path":"big.txt","content":")" + std::string(65537, 'b') + "\"}", "create_too_large",
       "file content exceeds max size"},
      {R"({"path":"other.txt","content":"y"})", "write_scope_denied",
       "path is not scoped for create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto refused = call(*k, "create_file", c.params);
    ASSERT_FALSE(refused.OK);
    EXPECT_EQ(refused.Error->Code, c.code);
    EXPECT_EQ(refused.Error->Message, c.message);
  }
  EXPECT_EQ(slurp(w.root + "/exists.txt"), "x");
  // Looks at the far end of the dangling link, to show that the refused call did not write through
  // it.
  EXPECT_FALSE(std::filesystem::exists(w.outside + "/nothing"));
  EXPECT_FALSE(std::filesystem::exists(w.root + "/big.txt"));
}

// A scope entry that allows deleting is not enough: the directory has one and is still refused.
// The missing file fails with an error instead of counting as already deleted.
TEST(CoderDeleteFile, RemovesFilesNotDirectories) {
  CoderWorld w;
  w.write("a.txt", "x");
  w.mkdir("dir");
  auto k = w.kernel({entry("a.txt", "existing", {"delete"}), entry("dir", "existing", {"delete"}),
                     entry("gone.txt", "existing", {"delete"})});
  auto r = call(*k, "delete_file", R"({"path":"a.txt"})");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(core::encode(*r.Result),
            R"({"operation":"delete_file","path":"a.txt","remaining_bytes":262144})");
  EXPECT_FALSE(std::filesystem::exists(w.root + "/a.txt"));
  auto dir = call(*k, "delete_file", R"({"path":"dir"})");
  EXPECT_EQ(outcome(dir), "delete_denied");
  EXPECT_EQ(dir.Error->Message, "delete_file does not delete directories");
  auto gone = call(*k, "delete_file", R"({"path":"gone.txt"})");
  EXPECT_EQ(outcome(gone), "delete_failed");
  EXPECT_EQ(gone.Error->Message, "failed to stat file");
}

// The move creates the target's missing directories and reports both paths cleaned. The scope
// names source and target as a pair, so each move tried here has its own entry.
TEST(CoderMoveFile, RenamesWithinTheScope) {
  CoderWorld w;
  w.write("a.txt", "x");
  w.write("b.txt", "y");
  w.write("c.txt", "z");
  auto k = w.kernel({moveEntry("a.txt", "new/dir/a.txt"), moveEntry("b.txt", "c.txt"),
                     moveEntry("missing.txt", "m.txt")});
  auto r = call(*k, "move_file", R"({"from":"./a.txt","to":"new//dir/a.txt"})");
  ASSERT_TRUE(r.OK) << encoded(r);
  EXPECT_EQ(core::encode(*r.Result),
            R"({"from":"a.txt","operation":"move_file","remaining_bytes":262144,"to":"new/dir/a.txt"})");
  EXPECT_EQ(slurp(w.root + "/new/dir/a.txt"), "x");
  EXPECT_FALSE(std::filesystem::exists(w.root + "/a.txt"));

  // A plain rename would silently replace c.txt, so the target has to be checked first; the
  // content "z" shows that it was left alone.
  auto taken = call(*k, "move_file", R"({"from":"b.txt","to":"c.txt"})");
  EXPECT_EQ(outcome(taken), "target_exists");
  EXPECT_EQ(taken.Error->Message, "move target already exists");
  EXPECT_EQ(slurp(w.root + "/c.txt"), "z");
  auto missing = call(*k, "move_file", R"({"from":"missing.txt","to":"m.txt"})");
  EXPECT_EQ(outcome(missing), "move_failed");
  EXPECT_EQ(missing.Error->Message, "failed to move file");
}

TEST(CoderDeleteEmptyDir, RemovesOnlyEmptyDirectories) {
  CoderWorld w;
  w.mkdir("empty");
  // The directory holds nothing but a dot file, which has to count as content even though plain
  // listings hide it.
  w.write("full/.keep");
  auto k = w.kernel({entry("empty", "directory", {"delete_empty"}),
                     entry("full", "directory", {"delete_empty"}),
                     entry("none", "directory", {"delete_empty"})});
  auto full = call(*k, "delete_empty_dir", R"({"path":"full"})");
  EXPECT_EQ(outcome(full), "directory_not_empty");
  EXPECT_EQ(full.Error->Message, "directory is not empty");
  auto none = call(*k, "delete_empty_dir", R"({"path":"none"})");
  EXPECT_EQ(outcome(none), "delete_empty_failed");
  EXPECT_EQ(none.Error->Message, "failed to read directory");
  // The trailing slash is cleaned away before the scope lookup. The full 262144 bytes also show
  // that the two refused calls before this one cost nothing.
  auto r = call(*k, "delete_empty_dir", R"({"path":"empty/"})");
  ASSERT_TRUE(r.OK) << encoded(r);
  EXPECT_EQ(core::encode(*r.Result),
            R"({"operation":"delete_empty_dir","path":"empty","remaining_bytes":262144})");
  EXPECT_FALSE(std::filesystem::exists(w.root + "/empty"));
  EXPECT_TRUE(std::filesystem::exists(w.root + "/full/.keep"));
}

TEST(CoderSubmitComplete, RecordsTheLastAcceptedDecision) {
  CoderWorld w;
  // One byte is too little for any JSON object, so these answers get through just because
  // submit_complete is not charged.
  auto k = w.kernel({}, 1);  // a spent budget does not matter
  struct Case {
    std::string name, params, want;
  };
  // The rows run in order on one kernel. Two are accepted, first a failed and then a done
  // decision, and the second replaces the first. Status is trimmed and lowercased before it is
  // checked, so " DONE " gets as far as the missing commit message; summary and message are stored
  // trimmed.
  const Case cases[] = {
      {"done in capitals without a message", R"({"status":" DONE ","summary":"s"})",
       R"({"ok":false,"error":{"code":"invalid_completion","message":"commit_message is required when status=done"}})"},
      {"unknown status", R"({"status":"partial","summary":"s"})",
       R"({"ok":false,"error":{"code":"invalid_status","message":"status must be done or failed"}})"},
      {"blank summary", R"({"status":"failed","summary":"  "})",
       R"({"ok":false,"error":{"code":"invalid_completion","message":"summary is required"}})"},
      {"failed without a message", R"({"status":"failed","summary":" scope too small "})",
       R"({"ok":true,"result":{"accepted":true,"commit_message":"","status":"failed","summary":"scope too small"}})"},
      {"empty status means done", R"({"summary":"Added retries","commit_message":" Add retries "})",
       R"({"ok":true,"result":{"accepted":true,"commit_message":"Add retries","status":"done","summary":"Added retries"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(call(*k, "submit_complete", c.params)), c.want);
  }
  EXPECT_EQ(k->CompletionResult(),
            (CoderCompletionResult{.Status = "done", .Summary = "Added retries",
                                   .CommitMessage = "Add retries"}));
  // A refused call keeps the accepted one; the kernel keeps serving calls.
  EXPECT_FALSE(call(*k, "submit_complete", R"({"status":"nope"})").OK);
  EXPECT_EQ(k->CompletionResult()->Status, "done");
  // Shows that the budget really was spent: a charged method is refused on the same kernel that
  // has just accepted a completion.
  EXPECT_EQ(outcome(call(*k, "list_scope")), "io_budget_exhausted");
}

}  // namespace
}  // namespace vexa::runtime
