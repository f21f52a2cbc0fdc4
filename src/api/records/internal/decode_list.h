// Decoding a JSON list of records with the client's reading rules: null is an empty list,
// anything but an array is an error, the first element that fails ends the decode.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vexa::api::internal {

template <typename T, typename Fn>
core::Result<std::vector<T>> decodeList(const core::OJson& value, const char* what, Fn decode) {
  std::vector<T> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return core::fail("json: cannot unmarshal " + std::string(core::jsonTypeName(value)) +
                      " into " + what);
  }
  for (const auto& item : value) {
    auto v = decode(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace vexa::api::internal
