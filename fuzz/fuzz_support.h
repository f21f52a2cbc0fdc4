// Helpers shared by the fuzz targets: a property check that stops the fuzzer with a message,
// and descriptors that hand a fuzz input to readers that take a file descriptor.
//   vexa::fuzz::Check(reparsed.has_value(), "encoded request does not decode again");
//   int fd = vexa::fuzz::InputFile().Load(data, size);   // read from offset 0 until the end
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vexa::fuzz {

// A property every input must keep; a broken one is a finding, reported like a crash.
inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// One in-memory file reused for every input: a reader sees exactly the input, then the end.
class InputFile {
 public:
  InputFile() : fd_(::memfd_create("fuzz-input", 0)) { Check(fd_ >= 0, "memfd_create"); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { ::close(fd_); }

  int Load(const std::uint8_t* data, std::size_t size) {
    Check(::ftruncate(fd_, 0) == 0, "ftruncate");
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      Check(n > 0, "pwrite");
      done += static_cast<std::size_t>(n);
    }
    Check(::lseek(fd_, 0, SEEK_SET) == 0, "lseek");
    return fd_;
  }

 private:
  int fd_;
};

// A connected stream socket holding the input and then the peer's end of stream, for readers
// that use recv. Inputs larger than the socket's buffer are refused (Load returns -1).
class InputSocket {
 public:
  static constexpr std::size_t kMaxInput = 64 * 1024;

  InputSocket() = default;
  InputSocket(const InputSocket&) = delete;
  InputSocket& operator=(const InputSocket&) = delete;
  ~InputSocket() { CloseBoth(); }

  int Load(const std::uint8_t* data, std::size_t size) {
    CloseBoth();
    if (size > kMaxInput) return -1;
    int fds[2];
    Check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    read_ = fds[0];
    write_ = fds[1];
    int buffer = static_cast<int>(2 * kMaxInput);
    (void)::setsockopt(write_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(write_, data + done, size - done, MSG_NOSIGNAL);
      Check(n > 0, "send");
      done += static_cast<std::size_t>(n);
    }
    Check(::shutdown(write_, SHUT_WR) == 0, "shutdown");
    return read_;
  }

 private:
  void CloseBoth() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
    read_ = write_ = -1;
  }

  int read_ = -1;
  int write_ = -1;
};

}  // namespace vexa::fuzz
