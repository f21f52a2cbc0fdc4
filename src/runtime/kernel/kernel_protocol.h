// The call protocol between an agent and a role kernel: one Request names a method and carries
// its JSON parameters; every Request gets one Response holding a result or a KernelError.
// Handlers decode their parameters with decodeParams and answer with a result or kernelFail:
//   HandlerResult readFile(const JsonValue& raw) {
//     std::string path;
//     if (auto err = decodeParams(raw, "readFileParams",
//                                 [&](core::ObjectDecoder& d) { d.field("path", path); }))
//       return std::unexpected(*err);
//     if (path.empty()) return kernelFail("invalid_path", "path is required");
//     return core::OJson{{"path", path}};
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace vexa::runtime {

using core::JsonValue;

// The kernel's role: "planner", "coder" or "reviewer".
using Role = std::string;
inline constexpr std::string_view kRolePlanner = "planner";
inline constexpr std::string_view kRoleCoder = "coder";
inline constexpr std::string_view kRoleReviewer = "reviewer";

// One method call. Params stay undecoded until the handler decodes them; absent when the
// call had none.
struct Request {
  std::string Method;
  JsonValue Params;
};

// A structured kernel failure: a lower-snake-case Code callers branch on, a one-line
// Message, and optional Details (as a rule a text, or a small object of numbers).
struct KernelError {
  std::string Code;
  std::string Message;
  JsonValue Details;
};

// The answer to one Request. Error is set exactly when OK is false.
struct Response {
  bool OK = false;
  JsonValue Result;
  std::optional<KernelError> Error;
};

// What a method implementation gives: a result value or a KernelError, never both.
using HandlerResult = std::expected<JsonValue, KernelError>;
// A method implementation; it receives the request's raw parameters (possibly absent).
using HandlerFunc = std::function<HandlerResult(const JsonValue& params)>;

[[nodiscard]] inline std::unexpected<KernelError> kernelFail(std::string code, std::string message,
                                                             JsonValue details = {}) {
  return std::unexpected(
      KernelError{.Code = std::move(code), .Message = std::move(message), .Details = details});
}

// Decodes a method's raw parameters into a parameter record. fields names the record's JSON
// keys through the decoder; keys match without regard to letter case and unknown keys are
// ignored. Absent parameters or JSON null leave every field at its default. A value of the
// wrong JSON type (a text for a number, a fractional number for an integer) or parameters
// that are not an object give "invalid_params", "invalid params" with the decoder's text as
// details. type_name names the record in that text.
[[nodiscard]] std::optional<KernelError> decodeParams(
    const JsonValue& raw, std::string_view type_name,
    const std::function<void(core::ObjectDecoder&)>& fields);

// Integer settings of the kernels: unset, empty or not an integer gives the fallback; zero
// and negative values are returned as given.
using core::envInt;

// JSON forms, members in declared order, optional members left out when absent or empty.
[[nodiscard]] core::OJson toJson(const Request& request);
[[nodiscard]] core::OJson toJson(const KernelError& error);
[[nodiscard]] core::OJson toJson(const Response& response);
// encode(toJson(response), options) written straight from the parts: a result that carries
// its text (JsonValue::withText) is copied, not encoded again. Compact output only.
[[nodiscard]] std::string encodeResponse(const Response& response,
                                         core::EncodeOptions options = {});
[[nodiscard]] core::Result<Request> decodeRequest(const core::OJson& value);
[[nodiscard]] core::Result<KernelError> decodeKernelError(const core::OJson& value);
[[nodiscard]] core::Result<Response> decodeResponse(const core::OJson& value);

}  // namespace vexa::runtime
