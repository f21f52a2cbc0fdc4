// The error texts of api::Client that callers recognise.
//   if (api::isRefusedKey(err)) out << "unauthorized: " << err.message();
#pragma once

#include <string_view>

#include "core/error.h"

namespace vexa::api {

// The whole message of a request the server answered with 401.
inline constexpr std::string_view kRefusedKeyMessage =
    "the server refused the API key (HTTP 401): pass --api-key or set VT_API_KEY";

// Whether err, or an error it wraps, is the server refusing the API key.
[[nodiscard]] inline bool isRefusedKey(const core::Error& err) {
  return err.message().ends_with(kRefusedKeyMessage);
}

}  // namespace vexa::api
