// The coder kernel's write side: line edits, file creation, deletion, moves, removal of empty
// directories and the terminal submit_complete. Every check runs before the change; the
// change itself goes through the root handle and is atomic.
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/text.h"
#include "runtime/coder/coder_kernel.h"
#include "runtime/coder/coder_text.h"
#include "runtime/coder/internal/coder_ops.h"

namespace vexa::runtime {

using core::OJson;
using internal::fileError;
using internal::sortedObject;

namespace {

constexpr mode_t kNewDirMode = 0755;
// createFile sets this mode exactly, while the umask can still narrow kNewDirMode.
constexpr mode_t kNewFileMode = 0644;

// The directory part of a path beneath the root ("." for a name at the top).
std::string parentPath(const std::string& beneath) {
  // "src/a/b.cpp" gives "src/a"; "b.cpp" gives ".", for which makeDirs creates nothing.
  auto slash = beneath.rfind('/');
  return slash == std::string::npos ? "." : beneath.substr(0, slash);
}

KernelError scopeDenied(std::string message, const std::string& rel) {
  return KernelError{
      .Code = "write_scope_denied", .Message = std::move(message), .Details = OJson(rel)};
}

// The scope must allow the change for the path as named and for the path the change acts on,
// its links resolved: a link in scope does not carry the change to a target outside it.
template <typename Allowed>
std::optional<KernelError> scopedFor(const ResolvedPath& p, std::string message,
                                     const Allowed& allowed) {
  // Details carries whichever path was refused, so the caller can tell a refusal of the named path
  // from one of the resolved path.
  if (!allowed(p.Rel)) return scopeDenied(std::move(message), p.Rel);
  if (!allowed(p.Beneath)) return scopeDenied(std::move(message), p.Beneath);
  return std::nullopt;
}

}  // namespace

// Shared core of the three line edits. Lines are numbered from 1 and end is inclusive; end ==
// start - 1 is an empty range, which inserts before start. Size, scope, text and bounds are
// checked in turn, then the whole file is rewritten through replaceFile. The views in replacement
// must stay valid until the call returns.
HandlerResult CoderKernel::replaceLineRange(std::string_view path, std::int64_t start,
                                            std::int64_t end,
                                            const std::vector<std::string_view>& replacement,
                                            std::string_view operation) {
  // start is tested first, so start - 1 cannot overflow for the smallest integer. start 4 with end
  // 3 is an insertion; start 4 with end 2 is refused.
  if (start < 1 || end < start - 1) return kernelFail("invalid_range", "invalid line range");
  // Counts one newline between neighbouring lines: "ab", "c" and "" make 2 + 3 = 5 bytes. An empty
  // list is handled apart because size() - 1 would wrap.
  std::size_t replacement_bytes = replacement.empty() ? 0 : replacement.size() - 1;
  for (auto line : replacement) replacement_bytes += line.size();
  if (replacement_bytes > kMaxEditBytes) {
    return kernelFail("edit_too_large", "edit content exceeds max size");
  }
  auto p = resolveExistingPath(path);
  if (!p) return std::unexpected(p.error());
  // Scope is checked before the worktree is opened, so a refused path is never read.
  if (auto denied = scopedFor(*p, "path is not scoped for edit",
                              [&](const std::string& rel) { return hasPathOp(rel, "edit"); })) {
    return std::unexpected(*denied);
  }
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  // Filled by readAll from the same open file as the content; its mode is reused for the write
  // below.
  struct stat st {};
  auto content = dir->readAll(p->Beneath, &st, kMaxEditFileBytes);
  // Handled before the general case so that the caller learns the limit in max_bytes.
  if (!content && content.error().err == EFBIG) {
    return kernelFail("file_too_large", "file is too large to edit",
                      sortedObject({{"max_bytes", static_cast<std::int64_t>(kMaxEditFileBytes)}}));
  }
  if (!content) return std::unexpected(fileError(content.error(), "edit_failed", "failed to read file"));
  // A null byte is valid UTF-8, so it needs its own test to keep binary files out.
  if (content->find('\0') != std::string::npos || !core::validUTF8(*content)) {
    return kernelFail("not_text_readable", "file is not safely editable as UTF-8 text");
  }
  // The lines are views, so content must stay alive and unchanged until edited has been built.
  std::vector<std::string_view> lines = splitEditLines(*content);
  auto n = static_cast<std::int64_t>(lines.size());
  // start may be one past the last line so that text can be appended: in a 5-line file, start 6
  // with end 5 is accepted, while start 6 with end 6 is not.
  if (start > n + 1 || end > n) {
    return kernelFail("range_out_of_bounds", "line range is outside the file");
  }
  const std::string edited = replaceLineSpan(lines, start, end, replacement);
  // The replacement is a new file, so the old permission bits, including set-id and sticky, are
  // passed along; otherwise an executable script would lose its execute bit. A file removed since
  // the read is not created again.
  if (auto ok = dir->replaceFile(p->Beneath, edited, st.st_mode & 07777); !ok) {
    return std::unexpected(fileError(ok.error(), "edit_failed", "failed to write file"));
  }
  // Drives the reported range: start 4 with three new lines ends at 6. A deletion has count 0,
  // which would give 3, so the end is held at start. An insertion reports old_line_count 0.
  auto count = static_cast<std::int64_t>(replacement.size());
  return budgetResult(sortedObject({{"path", p->Rel},
                                    {"operation", std::string(operation)},
                                    {"changed_start_line", start},
                                    {"changed_end_line", std::max(start + count - 1, start)},
                                    {"old_line_count", std::max<std::int64_t>(end - start + 1, 0)},
                                    {"new_line_count", count},
                                    {"remaining_bytes", remainingBudget()}}));
}

// Content that splits into no lines turns the replacement into a deletion of the range.
HandlerResult CoderKernel::replaceLines(const JsonValue& raw) {
  std::string path, content;
  std::int64_t start = 0, end = 0;
  if (auto err = decodeParams(raw, "replaceLinesParams", [&](core::ObjectDecoder& d) {
        d.field("path", path)
            .field("start_line", start)
            .field("end_line", end)
            .field("content", content);
      })) {
    return std::unexpected(*err);
  }
  // content is a local that outlives this call, as the views split from it require.
  return replaceLineRange(path, start, end, splitEditLines(content), "replace_lines");
}

// Expressed as an empty range after the given line: after_line 0 becomes start 1, end 0 and
// inserts at the top; after_line 5 becomes start 6, end 5. A negative value gives a start below 1
// and is refused as invalid_range.
HandlerResult CoderKernel::insertLines(const JsonValue& raw) {
  std::string path, content;
  std::int64_t after = 0;
  if (auto err = decodeParams(raw, "insertLinesParams", [&](core::ObjectDecoder& d) {
        d.field("path", path).field("after_line", after).field("content", content);
      })) {
    return std::unexpected(*err);
  }
  // The largest after_line has no line after it; saturating keeps it an out-of-bounds range.
  std::int64_t start = after == std::numeric_limits<std::int64_t>::max() ? after : after + 1;
  return replaceLineRange(path, start, after, splitEditLines(content), "insert_lines");
}

HandlerResult CoderKernel::deleteLines(const JsonValue& raw) {
  std::string path;
  std::int64_t start = 0, end = 0;
  if (auto err = decodeParams(raw, "deleteLinesParams", [&](core::ObjectDecoder& d) {
        d.field("path", path).field("start_line", start).field("end_line", end);
      })) {
    return std::unexpected(*err);
  }
  // An empty replacement removes the lines. With end == start - 1 nothing is removed, yet the file
  // is still rewritten.
  return replaceLineRange(path, start, end, {}, "delete_lines");
}

// Creates missing parents and then the file. If the write fails, parent directories already made
// are left in place.
HandlerResult CoderKernel::createFile(const JsonValue& raw) {
  std::string path, content;
  if (auto err = decodeParams(raw, "createFileParams", [&](core::ObjectDecoder& d) {
        d.field("path", path).field("content", content);
      })) {
    return std::unexpected(*err);
  }
  // Checked before the path is resolved, so oversized content touches nothing on disk.
  if (content.size() > kMaxEditBytes) {
    return kernelFail("create_too_large", "file content exceeds max size");
  }
  auto p = resolveNewPath(path);
  if (!p) return std::unexpected(p.error());
  if (auto denied = scopedFor(*p, "path is not scoped for create", [&](const std::string& rel) {
        return hasKindOp(rel, "new", "create");
      })) {
    return std::unexpected(*denied);
  }
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  // Looked up before makeDirs so that a taken name is reported without creating anything. A
  // missing parent counts as a free name.
  auto exists = dir->entryExists(p->Beneath);
  // Only an escape stops here. Other lookup errors fall through to makeDirs and createFile, which
  // meet the cause themselves and report it as create_failed.
  if (!exists && exists.error().escape) return std::unexpected(fileError(exists.error(), "", ""));
  if (exists && *exists) return kernelFail("file_exists", "create_file target already exists");
  if (auto ok = dir->makeDirs(parentPath(p->Beneath), kNewDirMode); !ok) {
    return std::unexpected(
        fileError(ok.error(), "create_failed", "failed to create parent directories"));
  }
  if (auto ok = dir->createFile(p->Beneath, content, kNewFileMode); !ok) {
    // Something took the name between the check and the write: it is kept.
    if (!ok.error().escape && ok.error().err == EEXIST) {
      return kernelFail("file_exists", "create_file target already exists");
    }
    return std::unexpected(fileError(ok.error(), "create_failed", "failed to write file"));
  }
  return budgetResult(sortedObject({{"path", p->Rel},
                                    {"operation", "create_file"},
                                    {"bytes", static_cast<std::int64_t>(content.size())},
                                    {"remaining_bytes", remainingBudget()}}));
}

// Acts on the resolved path, which is why the scope has to cover that path as well as the named
// one.
HandlerResult CoderKernel::deleteFile(const JsonValue& raw) {
  auto p = resolveExistingPathParam(raw, "deleteFileParams");
  if (!p) return std::unexpected(p.error());
  if (auto denied = scopedFor(*p, "path is not scoped for delete",
                              [&](const std::string& rel) { return hasPathOp(rel, "delete"); })) {
    return std::unexpected(*denied);
  }
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  auto st = dir->stat(p->Beneath);
  if (!st) return std::unexpected(fileError(st.error(), "delete_failed", "failed to stat file"));
  // unlink would refuse a directory too, but as a general failure; this test gives the caller a
  // specific code.
  if (S_ISDIR(st->st_mode)) {
    return kernelFail("delete_denied", "delete_file does not delete directories");
  }
  if (auto ok = dir->unlink(p->Beneath); !ok) {
    return std::unexpected(fileError(ok.error(), "delete_failed", "failed to delete file"));
  }
  return budgetResult(sortedObject({{"path", p->Rel},
                                    {"operation", "delete_file"},
                                    {"remaining_bytes", remainingBudget()}}));
}

// The source must resolve as an existing path and the target as a new one. Scope is granted for
// the pair, so permission for each path on its own is not enough.
HandlerResult CoderKernel::moveFile(const JsonValue& raw) {
  std::string from, to;
  if (auto err = decodeParams(raw, "moveFileParams", [&](core::ObjectDecoder& d) {
        d.field("from", from).field("to", to);
      })) {
    return std::unexpected(*err);
  }
  auto src = resolveExistingPath(from);
  if (!src) return std::unexpected(src.error());
  auto dst = resolveNewPath(to);
  if (!dst) return std::unexpected(dst.error());
  // Both as named and as resolved: a link in scope must not carry the move to its target.
  if (!hasMoveOp(src->Rel, dst->Rel) || !hasMoveOp(src->Beneath, dst->Beneath)) {
    return kernelFail("write_scope_denied", "move is not explicitly scoped");
  }
  // One root handle serves both ends, since both Beneath paths are relative to the worktree root.
  auto dir = openWorktree(*dst);
  if (!dir) return std::unexpected(dir.error());
  // This check comes before makeDirs, so a taken target leaves no new directories behind. As in
  // createFile, only an escape ends the call on a lookup error.
  auto exists = dir->entryExists(dst->Beneath);
  if (!exists && exists.error().escape) return std::unexpected(fileError(exists.error(), "", ""));
  if (exists && *exists) return kernelFail("target_exists", "move target already exists");
  if (auto ok = dir->makeDirs(parentPath(dst->Beneath), kNewDirMode); !ok) {
    return std::unexpected(
        fileError(ok.error(), "move_failed", "failed to create target parent directories"));
  }
  if (auto ok = dir->rename(src->Beneath, dst->Beneath); !ok) {
    // The target can be taken after the check above; a rename that detects this reports the same
    // code as the check.
    if (!ok.error().escape && ok.error().err == EEXIST) {
      return kernelFail("target_exists", "move target already exists");
    }
    return std::unexpected(fileError(ok.error(), "move_failed", "failed to move file"));
  }
  return budgetResult(sortedObject({{"from", src->Rel},
                                    {"to", dst->Rel},
                                    {"operation", "move_file"},
                                    {"remaining_bytes", remainingBudget()}}));
}

HandlerResult CoderKernel::deleteEmptyDir(const JsonValue& raw) {
  auto p = resolveExistingPathParam(raw, "deleteEmptyDirParams");
  if (!p) return std::unexpected(p.error());
  if (auto denied = scopedFor(
          *p, "directory is not scoped for delete_empty",
          [&](const std::string& rel) { return hasKindOp(rel, "directory", "delete_empty"); })) {
    return std::unexpected(*denied);
  }
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  // list leaves out "." and "..", so an empty result means the directory has no entries. A path
  // that is not a directory fails here.
  auto entries = dir->list(p->Beneath);
  if (!entries) {
    return std::unexpected(
        fileError(entries.error(), "delete_empty_failed", "failed to read directory"));
  }
  if (!entries->empty()) return kernelFail("directory_not_empty", "directory is not empty");
  // An entry added since the listing makes this fail, so it is kept and the call reports
  // delete_empty_failed.
  if (auto ok = dir->rmdir(p->Beneath); !ok) {
    return std::unexpected(
        fileError(ok.error(), "delete_empty_failed", "failed to remove directory"));
  }
  return budgetResult(sortedObject({{"path", p->Rel},
                                    {"operation", "delete_empty_dir"},
                                    {"remaining_bytes", remainingBudget()}}));
}

// Records the outcome in completion_ and changes no files. The field is assigned only after every
// check has passed, so a refused call leaves an earlier value as it was; another accepted call
// replaces it.
HandlerResult CoderKernel::submitComplete(const JsonValue& raw) {
  std::string status, summary, commit_message;
  if (auto err = decodeParams(raw, "submitCompleteParams", [&](core::ObjectDecoder& d) {
        d.field("status", status).field("summary", summary).field("commit_message", commit_message);
      })) {
    return std::unexpected(*err);
  }
  // Trimmed and lowered before comparison, so " Done " is accepted as "done".
  status = core::asciiLower(core::trim(status));
  // A missing or blank status counts as success, so such a call also needs a commit message.
  if (status.empty()) status = "done";
  if (status != "done" && status != "failed") {
    return kernelFail("invalid_status", "status must be done or failed");
  }
  // Trimming comes before the test, so a summary of spaces alone is refused.
  summary = core::trim(summary);
  if (summary.empty()) return kernelFail("invalid_completion", "summary is required");
  commit_message = core::trim(commit_message);
  // A "failed" completion may leave the commit message empty; it is then stored and returned as an
  // empty string.
  if (status == "done" && commit_message.empty()) {
    return kernelFail("invalid_completion", "commit_message is required when status=done");
  }
  completion_ = CoderCompletionResult{
      .Status = status, .Summary = summary, .CommitMessage = commit_message};
  // Echoes the normalized values, not the raw input, so the caller sees what was stored. Unlike
  // the edits, the result carries no remaining_bytes.
  return JsonValue(sortedObject({{"accepted", true},
                                 {"status", status},
                                 {"summary", summary},
                                 {"commit_message", commit_message}}));
}

}  // namespace vexa::runtime
