// Errors as values. An Error carries a message, an optional sentinel kind that callers branch
// on, and the error it wraps; Result<T> is std::expected<T, Error>.
//   Result<Config> cfg = LoadConfig();
//   if (!cfg) return std::unexpected(wrap("load config", cfg.error()));
//   if (isKind(err, ErrorKind::EmptyBranch)) ...   // also true through any number of wraps
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::core {

// Sentinels that callers test for; most errors are ErrorKind::None.
enum class ErrorKind {
  None,
  Cancelled,         // the Context was cancelled or its deadline passed
  Timeout,           // an operation's own time limit ran out
  NotFound,          // a file or record does not exist
  EmptyBranch,       // a commit found nothing to commit
  InvalidArgument,   // the caller passed something unusable
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // The full text: this error's own context followed by the causes it wraps.
  const std::string& message() const { return message_; }
  // The innermost sentinel kind found along the wrap chain, or the error's own.
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // Makes "context: cause", keeping the cause's kind visible.
  friend Error wrap(std::string_view context, const Error& cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  std::shared_ptr<const Error> cause_;
};

[[nodiscard]] Error wrap(std::string_view context, const Error& cause);

// True when err or any error it wraps has the given kind.
[[nodiscard]] bool isKind(const Error& err, ErrorKind kind);

template <typename T>
using Result = std::expected<T, Error>;

// Shorthands for the failure side of a Result.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message,
                                                 ErrorKind kind = ErrorKind::None) {
  return std::unexpected(Error(std::move(message), kind));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error err) {
  return std::unexpected(std::move(err));
}
[[nodiscard]] inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
  return std::unexpected(wrap(context, cause));
}

// The system's own description of an errno value ("No such file or directory").
[[nodiscard]] std::string errnoText(int err);
// "context: strerror(err)" with the kind NotFound for ENOENT.
[[nodiscard]] Error errnoError(std::string_view context, int err);

}  // namespace vexa::core
