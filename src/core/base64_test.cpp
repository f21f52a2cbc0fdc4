/*
 * Checks base64Encode and base64Decode against one table in both directions, then which texts the
 * decoder refuses and how the ignore set changes that.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::core {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The last row gives its length, 4, because its bytes include a NUL, where a string built from
  // the literal alone would end.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {std::string("\xff\xfe\x00?", 4), "//4APw=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  // "Zm9" lacks its padding, "Zm-_" uses the URL-safe alphabet, and "Zm9v\n" fails because no
  // ignore set is passed.
  for (const char* bad : {"Zm9", "Zg=v", "Zm9v\n", "====", "Z===", "Zm-_", "Zg==Zg==", "Zm9v "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

TEST(Base64, IgnoresOnlyTheCharactersItIsGiven) {
  EXPECT_EQ(base64Decode(" Zm9v\nYmFy\r\n", " \t\r\n"), "foobar");
  EXPECT_FALSE(base64Decode("Zm9v-YmFy", " \t\r\n").has_value());
  EXPECT_FALSE(base64Decode("Zm9v YmFy").has_value());
}

}  // namespace
}  // namespace vexa::core
