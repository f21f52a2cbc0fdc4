// Blocking socket reads and writes bounded by an absolute deadline, and a unix-domain connect
// with a time limit: the few system calls both ends of the kernel IPC socket need.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace vexa::bridge::internal {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads through a 4096-byte buffer up to and including the first line feed and returns the
// bytes before it. Bytes after the line feed are consumed and dropped. Errors: "EOF" when the
// stream ends first, "i/o timeout" past the deadline, "line exceeds N bytes" past max_bytes,
// else the system's text.
[[nodiscard]] core::Result<std::string> readLine(int fd, const Deadline& deadline,
                                                 std::size_t max_bytes);

// Writes all of data; "i/o timeout" past the deadline. Never raises SIGPIPE.
[[nodiscard]] core::Result<void> writeAll(int fd, std::string_view data, const Deadline& deadline);

// Connects a new stream socket to the unix-domain socket at path. Errors read
// "dial unix <path>: <reason>".
[[nodiscard]] core::Result<core::UniqueFd> dialUnix(const std::string& path,
                                                    std::chrono::milliseconds timeout);

}  // namespace vexa::bridge::internal
