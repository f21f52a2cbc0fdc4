// Files reached through a directory held open rather than through a path, so that what a
// path names cannot change between a check and its use: opening beneath a directory without
// leaving it, and writing a file into an open directory.
//   UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
//   auto fd = openBeneath(root.get(), "shots/a.jpg", O_RDONLY, 0, dir);
//   if (!fd && isKind(fd.error(), ErrorKind::InvalidArgument)) ...   // it leads outside dir
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace vexa::core {

// True when openat2 with RESOLVE_BENEATH works on this system (checked once).
[[nodiscard]] bool openat2Supported();
// One openat2 lookup of path beneath root_fd (RESOLVE_BENEATH, no magic links, O_CLOEXEC added),
// tried again while a rename elsewhere races it: the descriptor, or errno (EXDEV when the lookup
// would leave the directory). Only where openat2Supported().
[[nodiscard]] std::expected<UniqueFd, int> openat2Beneath(int root_fd, const std::string& path,
                                                          int flags, mode_t mode);

// Opens a relative path beneath the directory held open by root_fd (O_CLOEXEC added): links
// are followed only while they stay beneath it, so an absolute path, a ".." above the directory
// or a link that leads out fails with the kind InvalidArgument ("open <path>: leads outside
// <root>"; root only names the directory). Where the system lacks openat2, no link is followed
// at all: see openBeneathNoLinks. Other failures carry errno's text (NotFound for ENOENT).
[[nodiscard]] Result<UniqueFd> openBeneath(int root_fd, std::string_view path, int flags,
                                           mode_t mode, std::string_view root);
// What openBeneath does without openat2: walks the path an element at a time and refuses ".."
// and every link (ELOOP), inside the directory or not.
[[nodiscard]] Result<UniqueFd> openBeneathNoLinks(int root_fd, std::string_view path, int flags,
                                                  mode_t mode, std::string_view root);

// As writeFileAtomic (core/files.h), for the entry name of the directory held open by dir_fd:
// the file stays in that directory whatever happens to the path that led to it. shown names
// the file in errors.
[[nodiscard]] Result<void> writeFileAtomicAt(int dir_fd, const std::string& name,
                                             std::string_view data, mode_t mode,
                                             const std::string& shown);

// The absolute path, without links, that the kernel knows for an open descriptor.
[[nodiscard]] Result<std::string> descriptorPath(int fd);

}  // namespace vexa::core
