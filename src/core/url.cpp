#include "core/url.h"

#include "core/redact.h"
#include "core/text.h"

namespace vexa::core {

namespace {

// Whether c ends a URL's authority, in a URL or in the text around one.
bool endsAuthority(unsigned char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '\\':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
    case ' ':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

}  // namespace

std::string redactURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = start;
    std::size_t last_at = std::string_view::npos;
    while (end < text.size() && !endsAuthority(static_cast<unsigned char>(text[end]))) {
      if (text[end] == '@') last_at = end;
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    if (last_at != std::string_view::npos && last_at > start) {
      out.append(kRedactedText);
      out.append(text.substr(last_at, end - last_at));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::string> checkServerURL(std::string_view raw) {
  std::string url = trim(raw);
  std::size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
  if (scheme == 0) return fail("server address must start with http:// or https://");
  while (url.size() > scheme && url.ends_with('/')) url.pop_back();
  if (url.size() == scheme || url[scheme] == '/') return fail("server address has no host");
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return fail("server address must not contain blanks or control characters");
    }
  }
  return url;
}

}  // namespace vexa::core
