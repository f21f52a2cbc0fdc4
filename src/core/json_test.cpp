/*
 * Checks the JSON encoder, the canonical-text reader, the parser and the object decoder, partly
 * with fixed tables and partly by playing one function off against another. A slow string encoder
 * written here is the reference for the fast one. Randomly built values are encoded, passed
 * through canonicalCompactJson and compared with what encode gives for the same value. The
 * generators start from fixed seeds, so a failing round comes back on the next run of the same
 * build.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/text.h"

namespace vexa::core {
namespace {

// The got column is filled while the table is being built, so every encode call has run before the
// loop compares anything.
TEST(Encode, OrderEscapingAndNumbers) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // An OJson object keeps insertion order, so zeta stays ahead of alpha, while the Json row above
  // the others comes out sorted by key.
  OJson declared = OJson::object();
  declared["zeta"] = 1;
  declared["alpha"] = 2;
  // The float rows pin the number form: 1.0 loses its fraction, a positive exponent carries a plus
  // sign, and a small one has no padding zero, as in 1e-7.
  const Case cases[] = {
      {"sorted map", encode(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {"declared order kept", encode(declared), R"({"zeta":1,"alpha":2})"},
      {"html escaping on request", encode(Json("<a&b>"), {.escape_html = true}),
       R"("\u003ca\u0026b\u003e")"},
      {"html kept by default", encode(Json("<a&b>")), R"("<a&b>")"},
      {"invalid utf-8 replaced", encode(Json(std::string("a\xff"))), "\"a\uFFFD\""},
      {"control characters", encode(Json(std::string("\x01\n\t"))), R"("\u0001\n\t")"},
      {"line separator", encode(Json("\u2028")), R"("\u2028")"},
      {"whole float", encode(Json(1.0)), "1"},
      {"fraction", encode(Json(0.1)), "0.1"},
      {"shortest round trip", encode(Json(1.0 / 3)), "0.3333333333333333"},
      {"large float", encode(Json(1e21)), "1e+21"},
      {"small float", encode(Json(1e-7)), "1e-7"},
      {"empty containers", encode(Json{{"a", Json::array()}, {"b", Json::object()}}),
       R"({"a":[],"b":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The plain character-at-a-time form of the string encoder: the fast encoder must agree with
// it byte for byte.
std::string referenceString(std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // There is no increment in the loop header, because the step depends on how many bytes the
  // decoded character took.
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    char32_t c = r.value;
    // The raw byte is tested along with the decoded value and size, so a byte of 0x80 or more
    // cannot reach the switch, whatever it decoded to.
    if (c < 0x80 && r.size == 1 && static_cast<unsigned char>(s[i]) < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (c == 0x2028 || c == 0x2029) {
      // Both separators are escaped whether or not escape_html is set.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c == 0xFFFD && r.size == 1) {
      // Size 1 tells a byte that did not decode from a genuine U+FFFD in the input. The genuine
      // one is three bytes long and is copied by the last branch, with the same bytes as result.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out + '"';
}

// Works in two passes: 3000 random mixtures first, then each piece at each offset inside a run of
// plain letters.
TEST(Encode, FastStringsAgreeWithTheSimpleEncoder) {
  // Pieces that stress every branch: plain runs, escapes, HTML characters, valid multi-byte
  // characters, the line separators, and broken, overlong and surrogate sequences.
  const std::string pieces[] = {
      "plain text ",
      "\"",
      "\\",
      "\n",
      "\r\t\b\f",
      std::string(1, '\0'),
      "\x01\x1f\x7f",
      "<a&b>",
      "é",
      "€",
      "😀",
      "\u2028",
      "\u2029",
      "\xef\xbf\xbd",
      "\xff",
      "\xc3",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\x80\x80",
      std::string(300, 'x'),
  };
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // Gives 0 to 11 parts, so the empty string is covered too. As 12 is a multiple of 3, the
    // random-byte rounds below have 0, 3, 6 or 9 parts.
    const int parts = round % 12;
    for (int p = 0; p < parts; ++p) {
      if (round % 3 == 0) {
        s += static_cast<char>(byte(rng));  // random bytes
      } else {
        s += pieces[pick(rng)];
      }
    }
    for (bool html : {false, true}) {
      ASSERT_EQ(encodeString(s, html), referenceString(s, html)) << quote(s) << " html=" << html;
    }
  }
  // Plain text is judged many bytes at a time: every piece at every offset of a long run, and
  // a run ending at every length, must still be found exactly.
  for (const std::string& piece : pieces) {
    // The filler adds up to 40 bytes around the piece, so only the position changes, from directly
    // at the start to 39 bytes in.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string s = std::string(at, 'a') + piece + std::string(40 - at, 'b');
      for (bool html : {false, true}) {
        ASSERT_EQ(encodeString(s, html), referenceString(s, html)) << quote(s) << " html=" << html;
        // Cutting at at + 1 keeps the filler and the first byte of the piece. For a multi-byte
        // character this leaves a broken sequence at the very end of the text, where a reader must
        // not look past the end.
        ASSERT_EQ(encodeString(s.substr(0, at + 1), html),
                  referenceString(s.substr(0, at + 1), html));
      }
      // Ties three functions together: plain encoder output must be its own canonical form, and
      // HTML-escaping that finished text must equal encoding with escaping from the start.
      std::string encoded = encodeString(s);
      auto canonical = canonicalCompactJson(encoded);
      ASSERT_TRUE(canonical.has_value()) << encoded;
      ASSERT_EQ(*canonical, encoded);
      std::string escaped;
      appendHTMLEscaped(escaped, encoded);
      ASSERT_EQ(escaped, encodeString(s, true));
    }
  }
}

// Random values whose strings hold the same hostile pieces, and integers at the edges.
OJson randomValue(std::mt19937& rng, int depth) {
  static const std::string pieces[] = {
      "plain",        "\"",      "\\",  "\n", "\r\t\b\f", std::string(1, '\0'),
      "\x01\x1f\x7f", "<a&b>",   "é",   "😀",  "\u2028",   "\xff",
      "\xed\xa0\x80", "\\u003c", "key", ""};
  auto text = [&] {
    std::string out;
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) out += pieces[rng() % std::size(pieces)];
    return out;
  };
  // Below depth 4 containers may be drawn; from depth 4 on only cases 0 to 4, the scalars, are
  // possible. This is what ends the recursion.
  switch (depth > 3 ? rng() % 5 : rng() % 7) {
    case 0:
      return OJson(text());
    case 1: {
      static const std::int64_t ints[] = {0, 1, -1, 42, INT64_MAX, INT64_MIN};
      return OJson(ints[rng() % std::size(ints)]);
    }
    case 2:
      // The largest unsigned value needs its own case, as it does not fit the signed table above.
      // No case yields a float, because canonicalCompactJson refuses fractions and exponents.
      return OJson(std::uint64_t{UINT64_MAX});
    case 3:
      return OJson(rng() % 2 == 0);
    case 4:
      return OJson(nullptr);
    case 5: {
      OJson a = OJson::array();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i)
        a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      OJson o = OJson::object();
      // A key drawn twice overwrites its earlier value, so the object never holds a repeated key.
      // The right side is evaluated first, so the value takes its numbers from rng before the key
      // does.
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) o[text()] = randomValue(rng, depth + 1);
      return o;
    }
  }
}

// Each round checks an intact encoding, then its form as a JSON string, then a damaged copy; the
// tables after the loop fix single cases.
TEST(CanonicalCompactJson, PassesEncoderOutputAndRefusesTheRest) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    OJson v = randomValue(rng, 0);
    const std::string plain = encode(v);
    for (bool html : {false, true}) {
      auto got = canonicalCompactJson(encode(v, {.escape_html = html}));
      ASSERT_TRUE(got.has_value()) << encode(v, {.escape_html = html});
      ASSERT_EQ(*got, plain);
    }
    // Its string form, appended behind other text, is the encoder's.
    std::string quick = "x", slow = "x";
    // Both buffers start with "x", so a function that replaced the existing content instead of
    // appending to it would show up.
    appendCanonicalAsString(quick, plain);
    appendEncodedString(slow, plain);
    ASSERT_EQ(quick, slow) << plain;
    // Damaged text: whatever passes must be what a parse and encode would give.
    std::string damaged = encode(v, {.escape_html = rng() % 2 == 0});
    // An empty string would make the remainder below divide by zero.
    if (!damaged.empty()) {
      std::size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0:
          // The new byte may happen to equal the old one. That is harmless, since the check below
          // lets text pass as long as the result is right.
          damaged[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          damaged.erase(at, 1);
          break;
        default:
          // The literal has 14 characters and its closing NUL, so indexes 0 to 14 stay inside it
          // and a NUL byte is among the insertions.
          damaged.insert(at, 1, " ,:{}[]\"\\0-.e\x80"[rng() % 15]);
      }
    }
    // Damage can leave valid text, such as one digit changed to another, so acceptance is no
    // failure in itself. A refusal is not checked here.
    if (auto got = canonicalCompactJson(damaged)) {
      auto parsed = parseJson(damaged);
      ASSERT_TRUE(parsed.has_value()) << quote(damaged);
      ASSERT_EQ(*got, encode(*parsed)) << quote(damaged);
    }
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"white space", R"({"a": 1})"},
      {"leading space", " 1"},
      {"fraction", "1.5"},
      {"exponent", "1e3"},
      {"minus zero", "-0"},
      {"leading zero", "01"},
      {"beyond 64 bits", "18446744073709551616"},
      {"below int64", "-9223372036854775809"},
      {"repeated key", R"({"a":1,"b":2,"a":3})"},
      {"repeated key sharing its first letter with another", R"({"ab":1,"ac":2,"ab":3})"},
      {"repeated empty key", R"({"":1,"":2})"},
      {"repeated key among many",
       R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"k10":0,)"
       R"("k11":0,"k12":0,"k13":0,"k14":0,"k15":0,"k16":0,"k17":0,"k3":1})"},
      {"repeated key once unescaped", R"({"<":1,"\u003c":2})"},
      {"escape the encoder never writes", R"("\u0041")"},
      {"short escape spelled long", R"("\u000a")"},
      {"upper-case hex", R"("\u001F")"},
      {"solidus escape", R"("\/")"},
      {"raw line separator", "\"\u2028\""},
      {"invalid UTF-8", "\"\xff\""},
      {"raw control", "\"\x01\""},
      {"trailing comma", "[1,]"},
      {"two values", "1 2"},
      {"unterminated", R"({"a":[1)"},
      {"too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(canonicalCompactJson(c.text).has_value()) << c.name;
  }
  EXPECT_EQ(
      canonicalCompactJson(R"({"a":"\u003cb\u003e \u0026 \"\\u003c\"","n":-9223372036854775808})"),
      R"({"a":"<b> & \"\\u003c\"","n":-9223372036854775808})");
  // The limit itself is allowed; the table above refuses one level more.
  EXPECT_EQ(canonicalCompactJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')),
            std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
}

TEST(JsonValue, CarriedTextIsTheEncodingAndHTMLEscapingItMatches) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    JsonValue v = JsonValue::withText(randomValue(rng, 0));
    ASSERT_NE(v.encodedText(), nullptr);
    EXPECT_EQ(*v.encodedText(), encode(*v));
    EXPECT_EQ(v.text(), encode(*v));
    std::string escaped;
    appendHTMLEscaped(escaped, *v.encodedText());
    EXPECT_EQ(escaped, encode(*v, {.escape_html = true}));
  }
  // Direct construction attaches no text, so the pointer from encodedText() must be checked before
  // it is followed. Building from {} gives no value at all.
  EXPECT_EQ(JsonValue(OJson(1)).encodedText(), nullptr);
  EXPECT_FALSE(JsonValue::withText({}).has_value());
}

TEST(Encode, IndentedStateFileForm) {
  OJson v = OJson::object();
  v["name"] = "x";
  v["list"] = OJson::array({1, 2});
  v["empty"] = OJson::array();
  v["obj"] = OJson::object();
  // Each level indents by two spaces, empty containers stay on one line, and no line feed follows
  // the last brace.
  EXPECT_EQ(encodeIndented(v),
            "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {}\n}");
}

TEST(Parse, ErrorsAreValuesAndInvalidUTF8IsTolerated) {
  auto bad = parseJson("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("json: ")) << bad.error().message();
  // The bad byte does not fail the parse; the decoded string holds U+FFFD in its place.
  auto tolerant = parseJson("\"a\xff\"");
  ASSERT_TRUE(tolerant.has_value());
  EXPECT_EQ(tolerant->get<std::string>(), "a\uFFFD");
}

TEST(Parse, NestingIsBoundedBeforeAnythingRecurses) {
  // For example, nested(2, '[', ']') gives [[]], which is well formed, so only its depth can get
  // it refused.
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The row of 200,000 open brackets stands for input that could exhaust the stack if each level
  // recursed. In the last row the brackets sit in a string, and the escaped quote after them must
  // not end that string early.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, '[', ']'), true},
      {"arrays past the limit", nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"an endless open line", std::string(200'000, '['), false},
      {"objects past the limit",
       [] {
         std::string t;
         // Running up to and including kMaxJsonDepth opens one object more than allowed, matched
         // by the same number of closing braces.
         for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) t += R"({"a":)";
         return t + "1" + std::string(kMaxJsonDepth + 1, '}');
       }(),
       false},
      {"brackets inside strings do not count", "[\"" + std::string(100'000, '[') + "\\\"\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message());
    // The second test keeps error() from being called on a result that holds a value, when a row
    // was wrongly accepted.
    if (!c.ok && !parsed) {
      EXPECT_TRUE(parsed.error().message().starts_with("json: syntax error"));
    }
    if (parsed) {
      // Encoding also has to cope with a value nested right up to the limit.
      EXPECT_FALSE(encode(*parsed).empty());
    }
  }
}

TEST(ObjectDecoder, ZeroValuesUnknownKeysAndTypeErrors) {
  auto v = parseJson(R"({"Name":"n","count":3,"flag":null,"extra":[1],"list":["a","b"]})");
  ASSERT_TRUE(v.has_value());
  // The targets flag and missing start with values that differ from false and "", so a field left
  // alone can be told from one reset to zero.
  std::string name;
  std::int64_t count = 0;
  bool flag = true;
  std::vector<std::string> list;
  std::string missing = "keep";
  ObjectDecoder d(*v, "Thing");
  d.field("name", name)
      .field("count", count)
      .field("flag", flag)
      .field("list", list)
      .field("missing", missing);
  // The unknown key "extra" is no error. Problems surface here, at the end of the chain, not at
  // the single field calls.
  ASSERT_TRUE(d.finish().has_value());
  EXPECT_EQ(name, "n");  // case-insensitive match
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(flag);  // null leaves the value
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(missing, "keep");

  struct Case {
    const char* name;
    const char* json;
  };
  const Case wrong[] = {
      {"string for int", R"({"count":"3"})"},
      {"fraction for int", R"({"count":1.5})"},
      {"number for string", R"({"name":1})"},
      {"not an object", R"([1])"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    auto j = parseJson(c.json);
    ASSERT_TRUE(j.has_value());
    std::string s;
    std::int64_t i = 0;
    ObjectDecoder dec(*j, "Thing");
    // Both fields are requested in each row. An absent key is no error, so a failure comes from
    // the wrong type alone.
    dec.field("count", i).field("name", s);
    EXPECT_FALSE(dec.finish().has_value());
  }
}

}  // namespace
}  // namespace vexa::core
