// Standard Base64 with padding (the alphabet with "+" and "/"), on libsodium: screenshots to and
// from the browser, Basic credentials, update keys and signatures.
//   std::string text = base64Encode(bytes);
//   auto bytes = base64Decode(text);                  // nullopt unless padded standard Base64
//   auto key = base64Decode(setting, " \t\r\n");      // white space between characters ignored
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::core {

[[nodiscard]] std::string base64Encode(std::string_view bytes);
// The bytes of text, or nullopt when it is not padded standard Base64; characters in ignore
// (null: none) may stand anywhere between the others.
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text,
                                                      const char* ignore = nullptr);

}  // namespace vexa::core
