// Hiding credentials in URLs before they are shown, and checking a server address a user typed.
// Every URL that is printed or logged goes through redactURL first, so a token or password in a
// server or remote URL never reaches a terminal, a log or an error message.
//   redactURL("https://bot:s3cret@host/a.git") == "https://xxxxx@host/a.git"
//   redactURL("Get \"http://TOKEN@host/x\": refused") == "Get \"http://xxxxx@host/x\": refused"
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vexa::core {

// The text with the user information of every "scheme://user:password@host" URL in it replaced
// by "xxxxx", whole: a user name alone may be a token, and a password may hold "@". The user
// information runs to the last "@" before the end of the authority (the first "/", "?", "#",
// "\", blank, quote or control character). Text without such a URL comes back unchanged;
// scp-like "git@host:path" has no secret and is kept.
[[nodiscard]] std::string redactURL(std::string_view text);

// A server address as a user typed it: trimmed, http:// or https:// with a host, no blanks or
// control characters; given back without trailing slashes. The error says what is wrong
// ("server address must start with http:// or https://").
[[nodiscard]] Result<std::string> checkServerURL(std::string_view raw);

}  // namespace vexa::core
