#include "core/redact.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/text.h"
#include "core/url.h"

namespace vexa::core {

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [first, second)

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Whether c ends a word of output: blanks, quotes, angle brackets, backquotes, controls.
bool endsWord(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

enum class Match { None, Partial, Full };

// Whether secret starts at text[at], line breaks allowed between its characters; *end is one
// past the match for Full. Partial: text ends while the secret still matches. A text ending in
// a line break after fewer than kMinSecretBytes of a secret is not held for it: else every line
// ending in a secret's first letter would wait for the next piece.
Match matchAt(std::string_view text, std::size_t at, std::string_view secret, std::size_t* end) {
  std::size_t j = 0;
  std::size_t k = at;
  while (j < secret.size()) {
    if (k == text.size()) {
      const bool broken = k > at && isLineBreak(text[k - 1]);
      return j > 0 && (!broken || j >= kMinSecretBytes) ? Match::Partial : Match::None;
    }
    if (text[k] == secret[j]) {
      ++j;
      ++k;
    } else if (j > 0 && isLineBreak(text[k])) {
      ++k;
    } else {
      return Match::None;
    }
  }
  *end = k;
  return Match::Full;
}

struct Scan {
  std::vector<Span> runs;                     // merged, in order
  std::size_t hold = std::string_view::npos;  // first unfinished secret reaching the end
};

Scan scanSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  Scan scan;
  std::vector<Span> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const auto& secret : secrets) {
      std::size_t end = 0;
      Match m = matchAt(text, i, secret, &end);
      if (m == Match::Full) found.emplace_back(i, end);
      if (m == Match::Partial && scan.hold == std::string_view::npos) scan.hold = i;
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& span : found) {
    if (!scan.runs.empty() && span.first <= scan.runs.back().second) {
      scan.runs.back().second = std::max(scan.runs.back().second, span.second);
    } else {
      scan.runs.push_back(span);
    }
  }
  return scan;
}

// text[0, to) with each run masked; runs end at or before `to`, or start after it.
std::string render(std::string_view text, const std::vector<Span>& runs, std::size_t to) {
  std::string out;
  out.reserve(to);
  std::size_t pos = 0;
  for (const auto& [first, last] : runs) {
    if (first >= to) break;
    out.append(text.substr(pos, first - pos));
    out.append(kRedactedText);
    for (std::size_t k = first; k < last; ++k) {
      if (isLineBreak(text[k])) out += text[k];
    }
    pos = last;
  }
  if (pos < to) out.append(text.substr(pos, to - pos));
  return out;
}

constexpr std::array<std::string_view, 9> kCredentialParams = {
    "token",    "access_token", "refresh_token", "api_key",      "apikey",
    "password", "secret",       "client_secret", "private_token"};

// The length of "name=" when a credential parameter's name starts text, else 0.
std::size_t credentialParamAt(std::string_view text) {
  for (std::string_view name : kCredentialParams) {
    if (text.size() > name.size() && text[name.size()] == '=' &&
        asciiLower(text.substr(0, name.size())) == name) {
      return name.size() + 1;
    }
  }
  return 0;
}

}  // namespace

void SecretSet::add(std::string_view secret) {
  std::string value = trim(secret);
  if (value.size() < kMinSecretBytes) return;
  std::lock_guard lock(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) return;
  secrets_.push_back(std::move(value));
}

std::vector<std::string> SecretSet::snapshot() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

std::size_t SecretSet::maxLength() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : secrets_) n = std::max(n, s.size());
  return n;
}

std::string SecretSet::redact(std::string_view text) const {
  auto secrets = snapshot();
  if (secrets.empty()) return redactURLCredentials(text);
  Scan scan = scanSecrets(text, secrets);
  return redactURLCredentials(render(text, scan.runs, text.size()));
}

SecretSet& processSecrets() {
  static SecretSet set;
  return set;
}

void registerSecret(std::string_view secret) { processSecrets().add(secret); }

std::string redactSecrets(std::string_view text) { return processSecrets().redact(text); }

std::string redactURLCredentials(std::string_view text) {
  std::string in = redactURL(text);
  if (in.find('=') == std::string::npos) return in;
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    const char c = in[pos];
    out += c;
    ++pos;
    if (c != '?' && c != '&') continue;
    std::size_t key = credentialParamAt(std::string_view(in).substr(pos));
    if (key == 0) continue;
    std::size_t end = pos + key;
    while (end < in.size() && in[end] != '&' && in[end] != '#' &&
           !endsWord(static_cast<unsigned char>(in[end]))) {
      ++end;
    }
    out.append(in, pos, key);
    if (end > pos + key) out.append(kRedactedText);
    pos = end;
  }
  return out;
}

std::string StreamRedactor::feed(std::string_view piece) {
  pending_.append(piece);
  const std::string_view text = pending_;
  Scan scan = scanSecrets(text, secrets_->snapshot());
  // An unfinished last word that may be part of a URL ("https:", "?tok", "user@") waits for
  // its end; other text passes at once.
  std::size_t cut = text.size();
  while (cut > 0 && !endsWord(static_cast<unsigned char>(text[cut - 1]))) --cut;
  if (text.substr(cut).find_first_of(":?&@=") == std::string_view::npos) cut = text.size();
  cut = std::min(cut, scan.hold);
  if (text.size() - cut > maxHold_) cut = text.size() - maxHold_;
  for (const auto& [first, last] : scan.runs) {
    if (first < cut && cut < last) cut = text.size() - cut > maxHold_ ? last : first;
  }
  std::string out = redactURLCredentials(render(text, scan.runs, cut));
  pending_.erase(0, cut);
  return out;
}

std::string StreamRedactor::flush() {
  std::string out = secrets_->redact(pending_);
  pending_.clear();
  return out;
}

}  // namespace vexa::core
