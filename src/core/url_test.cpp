#include "core/url.h"

#include <gtest/gtest.h>

namespace vexa::core {
namespace {

TEST(RedactURL, HidesTheWholeUserInformation) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"user and password", "https://bot:s3cret@gitea.example.com/acme/w.git",
       "https://xxxxx@gitea.example.com/acme/w.git"},
      {"token as the user name", "https://TOKEN@host/", "https://xxxxx@host/"},
      {"password holding @", "http://user:p@ss@w0rd@127.0.0.1:8080/api",
       "http://xxxxx@127.0.0.1:8080/api"},
      {"password holding : and percent escapes", "https://u:a:b%40c@host?q=1",
       "https://xxxxx@host?q=1"},
      {"no path", "http://u:p@host", "http://xxxxx@host"},
      {"@ in the path only", "https://host/a@b/c", "https://host/a@b/c"},
      {"@ in the query only", "https://host?to=a@b", "https://host?to=a@b"},
      {"no user information", "http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
      {"empty user information", "https://@host/", "https://@host/"},
      {"scp-like remote", "git@gitea.example.com:acme/w.git", "git@gitea.example.com:acme/w.git"},
      {"plain text", "clone", "clone"},
      {"empty", "", ""},
      {"in a message", "Get \"http://user:PASSW0RD@h:9/x\": Connection refused",
       "Get \"http://xxxxx@h:9/x\": Connection refused"},
      {"several URLs", "from https://a:b@one/x to ssh://git@two:22/y (mail me@three)",
       "from https://xxxxx@one/x to ssh://xxxxx@two:22/y (mail me@three)"},
      {"already hidden", "https://xxxxx@host/", "https://xxxxx@host/"},
      {"at the end of the text", "see http://t@", "see http://xxxxx@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

TEST(CheckServerURL, SaysWhatIsWrong) {
  struct Case {
    const char* name;
    std::string in, want, error;
  };
  const Case cases[] = {
      {"https", " https://vt.example.org ", "https://vt.example.org", ""},
      {"trailing slashes", "http://127.0.0.1:9000//", "http://127.0.0.1:9000", ""},
      {"no scheme", "127.0.0.1:9000", "", "server address must start with http:// or https://"},
      {"no host", "http:///x", "", "server address has no host"},
      {"a blank", "http://a b", "", "server address must not contain blanks or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkServerURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexa::core
