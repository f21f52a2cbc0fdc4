/*
 * Checks that secrets and URL credentials turn into the mask xxxxx, on whole text and on text that
 * arrives in pieces. One table of inputs and wanted outputs drives both, so the pieces a stream
 * hands on must join up to what the whole text gives, wherever it is cut. The other stream tests
 * pin what goes out at once, what waits for later bytes, and how much may be held.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::core {
namespace {

// The table spells parts of this key out by hand and the split test searches for its first four
// bytes, so a new value must be changed there too.
constexpr const char* kKey = "vt-key-9f8e7d";
constexpr const char* kToken = "gitea-tok-12345";

void addTwoSecrets(SecretSet& set) {
  set.add(kKey);
  set.add(kToken);
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

const std::vector<Case>& cases() {
  // A line break inside a secret is kept but moves behind the mask: vt-key-, line feed, 9f8e7d
  // gives xxxxx, line feed. Parameter names must match in full, so tokens=3 stays.
  static const std::vector<Case> table = {
      {"no secret", "plain output line\n", "plain output line\n"},
      {"whole", std::string("key is ") + kKey + "\n", "key is xxxxx\n"},
      {"twice on a line", std::string(kKey) + " and " + kKey, "xxxxx and xxxxx"},
      {"two different", std::string(kKey) + "/" + kToken + "\n", "xxxxx/xxxxx\n"},
      {"across a line break", "echo vt-key-\n9f8e7d done\n", "echo xxxxx\n done\n"},
      {"across a CRLF", "vt-key\r\n-9f8e7d\n", "xxxxx\r\n\n"},
      {"line break before it stays", std::string("a\n") + kKey, "a\nxxxxx"},
      {"prefix only is kept", "vt-key-9f8e7 is not it\n", "vt-key-9f8e7 is not it\n"},
      {"user and password in a URL", "clone https://bot:pw@git.example/a.git\n",
       "clone https://xxxxx@git.example/a.git\n"},
      {"token query parameter", "GET http://h/api?x=1&token=abc123&y=2 done",
       "GET http://h/api?x=1&token=xxxxx&y=2 done"},
      {"access_token, any case", "see https://h/p?Access_Token=zz#frag\n",
       "see https://h/p?Access_Token=xxxxx#frag\n"},
      {"api_key ends at a quote", "\"http://h/?api_key=k1\"", "\"http://h/?api_key=xxxxx\""},
      {"other parameters kept", "http://h/?page=2&tokens=3", "http://h/?page=2&tokens=3"},
  };
  return table;
}

TEST(SecretSet, MasksSecretsAndURLCredentials) {
  SecretSet set;
  addTwoSecrets(set);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.redact(c.in), c.want);
  }
}

TEST(SecretSet, OverlappingSecretsBecomeOneMask) {
  SecretSet set;
  // The two share 1234: in the first text they cover bytes 1 to 8 and 5 to 12, and masking only
  // one would leave abcd or wxyz readable.
  set.add("abcd1234");
  set.add("1234wxyz");
  EXPECT_EQ(set.redact("<abcd1234wxyz>"), "<xxxxx>");
  EXPECT_EQ(set.redact("abcd1234 1234wxyz"), "xxxxx xxxxx");
}

TEST(SecretSet, IgnoresEmptyAndShortSecrets) {
  SecretSet set;
  // The last one has four bytes but only two after trimming, so length must be judged on the
  // trimmed text.
  for (const char* s : {"", "   ", "abc", " ab "}) set.add(s);
  EXPECT_EQ(set.maxLength(), 0u);
  EXPECT_EQ(set.redact("abc ab"), "abc ab");
  set.add(" abcd ");  // trimmed to four bytes: kept
  EXPECT_EQ(set.redact("xabcdx"), "xxxxxxx");
}

// Every case fed as two pieces split at every offset, and byte by byte: the joined output is
// what the whole text gives, and no piece handed on ever holds a secret's first 4 bytes.
TEST(StreamRedactor, SplitAtEveryOffsetGivesTheWholeResult) {
  SecretSet set;
  addTwoSecrets(set);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= c.in.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      StreamRedactor stream(set);
      std::string first = stream.feed(c.in.substr(0, at));
      std::string second = stream.feed(c.in.substr(at));
      std::string rest = stream.flush();
      EXPECT_EQ(first + second + rest, c.want);
      // The prefix-only row rightly prints vt-k, so the search below would fail on it.
      if (c.want.find("vt-k") != std::string::npos) continue;
      for (const std::string& piece : {first, second, rest}) {
        EXPECT_EQ(piece.find("vt-k"), std::string::npos) << piece;
        EXPECT_EQ(piece.find("gite"), std::string::npos) << piece;
      }
    }
    StreamRedactor bytes(set);
    std::string joined;
    for (char ch : c.in) joined += bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(joined + bytes.flush(), c.want);
  }
}

TEST(StreamRedactor, PassesFinishedLinesAtOnceAndHoldsAPossibleSecret) {
  SecretSet set;
  addTwoSecrets(set);
  StreamRedactor stream(set);
  EXPECT_EQ(stream.feed("step 1 done\n"), "step 1 done\n");
  EXPECT_EQ(stream.feed("thinking..."), "thinking...");  // no URL marks, no secret start
  // The scheme is held because a user and password could still follow it.
  EXPECT_EQ(stream.feed(" at https:"), " at ");
  EXPECT_EQ(stream.feed("//h/x\n"), "https://h/x\n");
  EXPECT_EQ(stream.feed("value: vt-key-"), "value: ");
  EXPECT_EQ(stream.feed("\n"), "");  // still maybe the key across a line break
  // The first line feed was inside the key, the second ended the line.
  EXPECT_EQ(stream.feed("9f8e7d\nnext\n"), "xxxxx\n\nnext\n");
  EXPECT_EQ(stream.feed("vt-"), "");
  EXPECT_EQ(stream.flush(), "vt-");
}

TEST(StreamRedactor, HoldsNoMoreThanItsBound) {
  const SecretSet set;
  StreamRedactor stream(set, /*maxHold=*/8);
  // Of 19 bytes the last 8 may stay, so the first 11 go out although the URL is unfinished.
  EXPECT_EQ(stream.feed("see http://abcdefgh"), "see http://");
  EXPECT_EQ(stream.pendingBytes(), 8u);
}

}  // namespace
}  // namespace vexa::core
