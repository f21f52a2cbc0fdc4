// Reading a child's output line by line, for engines that relay a program's output.
//   streamReaderLines(pipe_fd, [&](std::string_view line) { emit(line); });
#pragma once

#include <functional>
#include <string_view>

namespace vexa::worker {

// Calls handler with every line read from fd, without its line end, until the end of the input.
// A read error, or a line longer than 1 MiB, ends the reading silently. Blocks; fd stays open.
void streamReaderLines(int fd, const std::function<void(std::string_view)>& handler);

}  // namespace vexa::worker
