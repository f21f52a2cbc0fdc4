// Lenient reads of the JSON an OpenCode server answers with, shared by the session driver, the
// answer classification and the carryover: missing members read as null, texts are trimmed.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace vexa::engines::opencode::internal {

// The URL without surrounding blanks and trailing slashes.
[[nodiscard]] std::string trimURL(std::string_view url);
// A text member trimmed; any other non-null value as its compact JSON, trimmed; "" for null.
[[nodiscard]] std::string textOf(const core::OJson& v);
// The member of an object; null when it is missing or the value is not an object.
[[nodiscard]] const core::OJson& member(const core::OJson& object, const char* key);
// A number; 0 for anything else.
[[nodiscard]] double numberOf(const core::OJson& v);
// The trimmed non-empty texts of a message's parts, joined with line feeds.
[[nodiscard]] std::string partsText(const core::OJson& message);
// Whether one of a message's parts is of type "compaction" (any case).
[[nodiscard]] bool hasCompactionPart(const core::OJson& message);

}  // namespace vexa::engines::opencode::internal
