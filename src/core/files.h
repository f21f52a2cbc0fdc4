// File-system helpers: the home directory, atomic writes with a final mode, directories with
// a mode, lexical path cleaning, relative paths and symlink resolution. Paths are texts.
//   if (auto ok = writeFileAtomic(path, data, 0600); !ok) return failWrap("save config",
//   ok.error());
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vexa::core {

// HOME trimmed of white space, or nullopt when unset or blank.
[[nodiscard]] std::optional<std::string> homeFromEnv();
// HOME trimmed, else the home directory in the user database, else nullopt.
[[nodiscard]] std::optional<std::string> homeDir();
// The login name of the current user (USER, else the user database), or "" when unknown.
[[nodiscard]] std::string currentUserName();

// The system's temporary directory: TMPDIR when set and non-empty, else "/tmp".
[[nodiscard]] std::string tempDir();
// Creates a new directory in tempDir() named prefix + random suffix (mode 0700).
[[nodiscard]] Result<std::string> makeTempDir(std::string_view prefix);

// Writes data to path through a temporary file in the same directory created with `mode`
// (exactly, regardless of umask) before any byte is written, flushed, then renamed over path.
// Readers see the old content or the new, never a mix.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                                           mode_t mode);
[[nodiscard]] Result<std::string> readFile(const std::string& path);
// The rest of an open file, up to its end; path only names it in errors ("read <path>: ...").
[[nodiscard]] Result<std::string> readOpenFile(int fd, const std::string& path);

// Creates path and any missing parents with mode (subject to umask, like mkdir -p).
[[nodiscard]] Result<void> makeDirs(const std::string& path, mode_t mode);

[[nodiscard]] bool pathExists(const std::string& path);  // follows symlinks
[[nodiscard]] bool isDirectory(const std::string& path);
[[nodiscard]] bool isRegularFile(const std::string& path);

// Lexical cleaning: collapses "//", removes "." elements, resolves ".." against the preceding
// element; "" becomes "."; "/.." becomes "/". No file-system access.
[[nodiscard]] std::string cleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans the result ("" when all are empty).
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b);
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
[[nodiscard]] std::string baseName(std::string_view path);  // last element, "." for ""
[[nodiscard]] std::string dirName(std::string_view path);   // all but the last element, cleaned
[[nodiscard]] bool isAbsPath(std::string_view path);
// Absolute and cleaned, relative to the working directory.
[[nodiscard]] Result<std::string> absPath(std::string_view path);
// A path that, joined to base, names target lexically; an error when that needs knowledge of
// the working directory (one absolute, one relative) or of the file system.
[[nodiscard]] Result<std::string> relPath(std::string_view base, std::string_view target);
// The path with every symbolic link resolved; the path must exist. Relative input stays
// relative when no link leads outside it.
[[nodiscard]] Result<std::string> resolveSymlinks(std::string_view path);

}  // namespace vexa::core
