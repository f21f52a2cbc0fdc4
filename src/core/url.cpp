#include "core/url.h"

#include "core/redact.h"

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

}  // namespace vexa::core
