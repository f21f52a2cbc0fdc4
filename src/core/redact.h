// Keeping secrets out of everything that leaves the process: printed lines, log lines and the
// task output the worker sends to the server. The worker registers the credentials it resolves
// (API key, Gitea token, OpenCode password) with the process's SecretSet at start; every console
// and log line then passes through redactSecrets, and a task's output, which arrives in pieces,
// through a StreamRedactor, which holds back the end of a piece that may be the start of a secret.
//   core::registerSecret(apiKey);                    // ignored when shorter than 4 bytes
//   core::redactSecrets("key=" + apiKey) == "key=xxxxx"
//   core::StreamRedactor stream;
//   send(stream.feed(piece)); ... send(stream.flush());
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::core {

// What a secret is replaced with; the same text redactURL puts in place of user information.
inline constexpr std::string_view kRedactedText = "xxxxx";
// Shorter values are not registered: masking them would garble ordinary text.
inline constexpr std::size_t kMinSecretBytes = 4;

// A set of secret strings. Thread-safe.
class SecretSet {
 public:
  // Adds a secret (blank-trimmed); one under kMinSecretBytes, or already known, is ignored.
  void add(std::string_view secret);
  // The text with every occurrence of a secret masked, also when line breaks ("\n", "\r") were
  // put inside it: each run of overlapping or adjacent occurrences becomes one kRedactedText,
  // followed by the line breaks the run held. Then URL credentials are masked
  // (redactURLCredentials).
  [[nodiscard]] std::string redact(std::string_view text) const;
  [[nodiscard]] std::size_t maxLength() const;
  [[nodiscard]] std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;  // guarded by mu_
};

// The process's secrets, fed at worker start.
[[nodiscard]] SecretSet& processSecrets();
void registerSecret(std::string_view secret);
// processSecrets().redact(text).
[[nodiscard]] std::string redactSecrets(std::string_view text);

// redactURL, and the values of credential query parameters ("?token=", "&access_token=",
// "api_key", "apikey", "private_token", "password", "secret", "client_secret", any case)
// masked wherever they follow "?" or "&".
[[nodiscard]] std::string redactURLCredentials(std::string_view text);

// Redacts text that arrives in pieces. feed gives back what is safe to pass on: everything
// except a tail that may still become a secret or a URL credential with the next piece (the
// start of a secret, or an unfinished last word holding one of ":?&@="; at most maxHold bytes).
// A secret cut by a line break within its first 4 bytes is masked only when the line break is
// not also where one piece ends and the next begins. flush gives back the rest, redacted. Not
// thread-safe: one stream per writer.
class StreamRedactor {
 public:
  explicit StreamRedactor(const SecretSet& secrets = processSecrets(), std::size_t maxHold = 4096)
      : secrets_(&secrets), maxHold_(maxHold) {}

  [[nodiscard]] std::string feed(std::string_view piece);
  [[nodiscard]] std::string flush();
  [[nodiscard]] std::size_t pendingBytes() const { return pending_.size(); }

 private:
  const SecretSet* secrets_;
  std::size_t maxHold_;
  std::string pending_;
};

}  // namespace vexa::core
