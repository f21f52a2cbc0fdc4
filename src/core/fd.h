// File descriptors: an owner that closes on destruction, and a write of a whole buffer.
#pragma once

#include <string_view>
#include <utility>

namespace vexa::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data to a blocking descriptor, going on after interrupted or partial writes.
// On failure returns false with errno set by the failing write.
[[nodiscard]] bool writeAll(int fd, std::string_view data);

}  // namespace vexa::core
