// Standard Base64 with padding: screenshots arrive in it from the browser and leave in it
// for the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::browser::internal {

[[nodiscard]] std::string base64Encode(std::string_view bytes);
// nullopt when the text is not padded standard Base64 (line breaks are not allowed either).
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vexa::browser::internal
