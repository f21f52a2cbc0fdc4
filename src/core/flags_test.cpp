/*
 * Pins down how a FlagSet turns an argument list into variable values, leftover arguments, errors
 * and help text. The table-driven tests send their arguments through one helper, which registers a
 * string, a boolean and an integer flag and returns the outcome together with what was stored.
 * Tests on repeated flags and on help text build their own FlagSet, since they depend on other
 * registrations. Messages and help are compared as exact strings, so a change of wording or
 * spacing fails here.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace vexa::core {
namespace {

struct Parsed {
  std::string server;
  // Starts as true so that "--worker=false" leaves a visible change; likewise max starts at 1, so
  // a parsed 0 differs from a flag that was not given.
  bool worker = true;
  std::int64_t max = 1;
  FlagSet::ParseResult result;
  std::vector<std::string> rest;
};

// The flags write through pointers into p, and the leftover arguments are copied out because fs
// ends with this call.
Parsed parse(const std::vector<std::string>& args, bool interspersed = false) {
  Parsed p;
  FlagSet fs("vexa");
  fs.SetInterspersed(interspersed);
  fs.String("server", &p.server, "VT server URL");
  fs.Bool("worker", &p.worker, "Worker mode");
  fs.Int("max-workers", &p.max, "Maximum");
  p.result = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string server;
    bool worker;
    std::int64_t max;
    std::vector<std::string> rest;
  };
  // A boolean takes a value only after '=': "--worker false" leaves worker true and puts "false"
  // in rest. Parsing stops at "title", so the "--worker=false" behind it stays an argument and
  // worker keeps its default.
  const Case cases[] = {
      {"two dashes and next argument", {"--server", "http://x", "--max-workers", "3"}, "http://x", true, 3, {}},
      {"one dash and equals", {"-server=http://y", "-max-workers=0"}, "http://y", true, 0, {}},
      {"boolean off", {"--worker=false"}, "", false, 1, {}},
      {"boolean takes no next argument", {"--worker", "false"}, "", true, 1, {"false"}},
      {"stop at first non-flag", {"title", "--worker=false"}, "", true, 1, {"title", "--worker=false"}},
      {"double dash ends flags", {"--", "-x"}, "", true, 1, {"-x"}},
      {"single dash is an argument", {"-"}, "", true, 1, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    // A failed parse ends the whole test here, as the values below would mean nothing; the EXPECT
    // checks let later cases run.
    ASSERT_EQ(p.result.outcome, FlagSet::Outcome::Ok) << p.result.error;
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.worker, c.worker);
    EXPECT_EQ(p.max, c.max);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, Interspersed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string server;
    std::int64_t max;
    std::vector<std::string> rest;
  };
  // Positionals are collected while flags around them still take effect: "a -max-workers=2 b"
  // gives max 2 and rest {a, b}. After "--" even a registered name such as "--server" is plain
  // text and needs no value.
  const Case cases[] = {
      {"flags after a positional", {"title", "--max-workers", "5", "--server=http://x"}, "http://x",
       5, {"title"}},
      {"flags between positionals", {"a", "-max-workers=2", "b"}, "", 2, {"a", "b"}},
      {"double dash keeps a dashed title", {"--max-workers", "4", "--", "-x", "--server"}, "", 4,
       {"-x", "--server"}},
      {"single dash is an argument", {"-", "--max-workers", "3"}, "", 3, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args, /*interspersed=*/true);
    ASSERT_EQ(p.result.outcome, FlagSet::Outcome::Ok) << p.result.error;
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.max, c.max);
    EXPECT_EQ(p.rest, c.rest);
  }
  // With interspersed off, "--bogus" would stay an argument behind "title"; here it is still read
  // as a flag and so must be rejected.
  Parsed unknown = parse({"title", "--bogus"}, /*interspersed=*/true);
  EXPECT_EQ(unknown.result.outcome, FlagSet::Outcome::Error);
  EXPECT_EQ(unknown.result.error, "flag provided but not defined: --bogus");
}

TEST(FlagSet, RepeatedFlagKeepsEveryValueInOrder) {
  FlagSet fs("run");
  fs.SetInterspersed(true);
  std::vector<std::string> scope;
  fs.Strings("scope", &scope, "a path", "PATH");
  // "--scope=" counts as an explicit empty value and appends "", whereas a bare "--scope" at the
  // end of the list is an error. The colon in "new:b.txt" is kept as part of the value.
  auto result = fs.Parse({"--scope", "a.txt", "title", "-scope=new:b.txt", "--scope="});
  ASSERT_EQ(result.outcome, FlagSet::Outcome::Ok) << result.error;
  EXPECT_EQ(scope, (std::vector<std::string>{"a.txt", "new:b.txt", ""}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"title"});
  EXPECT_EQ(fs.FlagsHelp(), "  --scope PATH         a path\n");
  std::vector<std::string> none;
  FlagSet missing("run");
  missing.Strings("scope", &none, "a path");
  EXPECT_EQ(missing.Parse({"--scope"}).error, "flag needs an argument: --scope");
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  // Help is an outcome of its own with empty error text, reached though the helper registers no
  // such flag.
  const Case cases[] = {
      {"unknown", {"--nope"}, FlagSet::Outcome::Error, "flag provided but not defined: --nope"},
      {"bad integer", {"--max-workers", "x"}, FlagSet::Outcome::Error,
       "invalid value \"x\" for flag --max-workers: parse error"},
      {"missing value", {"--server"}, FlagSet::Outcome::Error, "flag needs an argument: --server"},
      {"bad boolean", {"--worker=maybe"}, FlagSet::Outcome::Error,
       "invalid boolean value \"maybe\" for --worker: parse error"},
      {"three dashes", {"---server"}, FlagSet::Outcome::Error, "bad flag syntax: ---server"},
      {"help", {"-h"}, FlagSet::Outcome::Help, ""},
      {"long help", {"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome);
    EXPECT_EQ(p.result.error, c.error);
  }
}

TEST(FlagSet, DefaultUsage) {
  std::string s = "x";
  bool b = false;
  std::int64_t n = 20;
  FlagSet fs("logs");
  fs.Int("limit", &n, "maximum entries");
  fs.String("project", &s, "project id");
  fs.Bool("wait", &b, "wait for the result");
  // An initial value of false adds no default note, the integer is shown bare and the string in
  // quotes.
  EXPECT_EQ(fs.DefaultUsage(),
            "Usage of logs:\n"
            "  -limit int\n    \tmaximum entries (default 20)\n"
            "  -project string\n    \tproject id (default \"x\")\n"
            "  -wait\n    \twait for the result\n");
}

TEST(FlagSet, FlagsHelp) {
  std::string server;
  bool wait = true;
  std::int64_t n = 20;
  FlagSet fs("run");
  fs.String("server", &server, "server URL", "URL");
  fs.Int("limit", &n, "maximum entries", "N");
  fs.Bool("wait", &wait, "wait for the result");
  fs.String("a-rather-long-flag-name", &server, "long", "VALUE");
  // Flags appear in registration order. Descriptions line up 21 characters after the indent; a
  // longer flag gets two spaces instead. The empty server value adds no default note.
  EXPECT_EQ(fs.FlagsHelp(),
            "  --server URL         server URL\n"
            "  --limit N            maximum entries (default 20)\n"
            "  --wait               wait for the result (default true)\n"
            "  --a-rather-long-flag-name VALUE  long\n");
}

}  // namespace
}  // namespace vexa::core
