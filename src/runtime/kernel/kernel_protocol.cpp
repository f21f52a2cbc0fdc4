/*
 * Converts requests, responses and errors between their structs and JSON, and decodes the params
 * of a single method. Null params, details and results are left out when writing and treated like
 * missing ones when reading, so the two directions agree. Decoders name the members first and
 * learn of a mismatch from finish(), which therefore has to be called before the decoded values
 * are used.
 */
#include "runtime/kernel/kernel_protocol.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace vexa::runtime {

using core::OJson;

// An empty return means success, also for null params, where fields is not called and the caller's
// variables keep their defaults. When an error is returned the caller should not use those
// variables.
std::optional<KernelError> decodeParams(const JsonValue& raw, std::string_view type_name,
                                        const std::function<void(core::ObjectDecoder&)>& fields) {
  if (raw.isNull()) return std::nullopt;
  core::ObjectDecoder decoder(*raw, type_name);
  fields(decoder);
  if (auto ok = decoder.finish(); !ok) {
    return KernelError{.Code = "invalid_params",
                       .Message = "invalid params",
                       .Details = OJson(ok.error().message())};
  }
  return std::nullopt;
}

OJson toJson(const Request& request) {
  OJson out = OJson::object();
  out["method"] = request.Method;
  if (!request.Params.isNull()) out["params"] = *request.Params;
  return out;
}

OJson toJson(const KernelError& error) {
  OJson out = OJson::object();
  out["code"] = error.Code;
  out["message"] = error.Message;
  if (!error.Details.isNull()) out["details"] = *error.Details;
  return out;
}

OJson toJson(const Response& response) {
  OJson out = OJson::object();
  out["ok"] = response.OK;
  if (!response.Result.isNull()) out["result"] = *response.Result;
  if (response.Error) out["error"] = toJson(*response.Error);
  return out;
}

// Assembles the object by hand so that a result already encoded by the kernel is pasted in and not
// encoded again. The members come in the order of toJson(Response): ok, result, error. A success
// without a result gives {"ok":true}.
std::string encodeResponse(const Response& response, core::EncodeOptions options) {
  // Forces compact output whatever the caller asked for, since the pasted text and the fixed
  // pieces around it are not re-indented.
  options.indent = -1;
  std::string out = response.OK ? R"({"ok":true)" : R"({"ok":false)";
  if (!response.Result.isNull()) {
    out += R"(,"result":)";
    if (const std::string* text = response.Result.encodedText()) {
      if (options.escape_html) {
        // The stored text was made without knowing the caller's options, so HTML escaping is
        // applied while it is appended.
        core::appendHTMLEscaped(out, *text);
      } else {
        out += *text;
      }
    } else {
      out += core::encode(*response.Result, options);
    }
  }
  if (response.Error) {
    out += R"(,"error":)";
    out += core::encode(toJson(*response.Error), options);
  }
  out += '}';
  return out;
}

core::Result<Request> decodeRequest(const OJson& value) {
  Request request;
  OJson params;
  core::ObjectDecoder d(value, "Request");
  d.field("method", request.Method).raw("params", params);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  // params was taken raw, with no type check here; the method's own decodeParams judges it later.
  // An explicit null leaves Params untouched, just like a missing member.
  if (!params.is_null()) request.Params = std::move(params);
  return request;
}

core::Result<KernelError> decodeKernelError(const OJson& value) {
  KernelError error;
  OJson details;
  core::ObjectDecoder d(value, "KernelError");
  d.field("code", error.Code).field("message", error.Message).raw("details", details);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  if (!details.is_null()) error.Details = std::move(details);
  return error;
}

core::Result<Response> decodeResponse(const OJson& value) {
  Response response;
  OJson result;
  core::ObjectDecoder d(value, "Response");
  d.field("ok", response.OK).raw("result", result);
  // The nested error object has its own decoder, and a failure there is returned through this
  // callback so that finish() below reports it for the whole response.
  d.with("error", [&](const OJson& v) -> core::Result<void> {
    auto error = decodeKernelError(v);
    if (!error) return std::unexpected(error.error());
    response.Error = std::move(*error);
    return {};
  });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  if (!result.is_null()) response.Result = std::move(result);
  return response;
}

}  // namespace vexa::runtime
