/*
 * Builds error values and searches their chains. wrap links each new error to a copy of its cause,
 * and isKind follows those links outward to inward.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace vexa::core {

Error wrap(std::string_view context, const Error& cause) {
  Error out;
  out.message_.reserve(context.size() + 2 + cause.message_.size());
  out.message_.append(context).append(": ").append(cause.message_);
  out.kind_ = cause.kind_;
  // Copying the cause lets the new error outlive the caller's; the copy shares any deeper causes.
  out.cause_ = std::make_shared<const Error>(cause);
  return out;
}

bool isKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error errnoError(std::string_view context, int err) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += errnoText(err);
  // msg already includes the errno text, so only ENOENT remains distinguishable by kind.
  return Error(std::move(msg), err == ENOENT ? ErrorKind::NotFound : ErrorKind::None);
}

}  // namespace vexa::core
