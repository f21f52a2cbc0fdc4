/*
 * Runs prepareOpenCodeHome against temporary homes and checks both what it reports and what is on
 * disk afterwards. A table crosses the state of the home beforehand with the overwrite flag. Each
 * row then goes through the same steps: seed the file, call, compare the lines, and read the file
 * back.
 */
#include "tools/devserver/opencode_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::devserver {
namespace {

// The configuration names the scripted model as OpenCode's provider `scripted`; one already in
// the home is replaced only when it is the same or overwriting is asked for.
TEST(PrepareOpenCodeHome, WritesTheConfigurationAndKeepsAnotherOne) {
  const std::string url = "http://127.0.0.1:9000/v1";
  const std::string worker =
      "start an OpenCode worker with: HOME=HOME VT_CODER_SESSION_ENGINE=opencode "
      "VT_OPENCODE_MODEL=scripted/vexa-scripted OPENCODE_DISABLE_MODELS_FETCH=1 vexa --worker "
      "--no-update\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file already there
    bool overwrite;
    bool kept;
  };
  // The second row seeds the exact text openCodeConfig yields, so it counts as equal and is
  // reported as configured, not kept.
  const Case cases[] = {
      {"fresh home", std::nullopt, false, false},
      {"the same file", openCodeConfig(url), false, false},
      {"another file", "{\"model\":\"mine\"}\n", false, true},
      {"another file, overwritten", "{\"model\":\"mine\"}\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so a file written by one case cannot count as already there in the
    // next.
    testing::TempDir home;
    const std::string path = home.path() + "/.config/opencode/opencode.json";
    if (c.before) home.file(".config/opencode/opencode.json", *c.before);
    auto got = prepareOpenCodeHome(home.path(), url, c.overwrite);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->configPath, path);
    EXPECT_EQ(got->kept, c.kept);
    std::string want_worker = worker;
    // Swaps the placeholder after "HOME=" for the real folder: the match starts at HOME=HOME, 5
    // skips "HOME=", and 4 is the length of the placeholder.
    want_worker.replace(want_worker.find("HOME=HOME") + 5, 4, home.path());
    const std::string first =
        c.kept ? "OpenCode configuration " + path +
                     " exists and differs: kept; pass --opencode-overwrite to replace it\n"
               : "OpenCode configuration " + path + " (provider scripted at " + url + ")\n";
    EXPECT_EQ(got->lines, (std::vector<std::string>{first, want_worker}));
    auto text = core::readFile(path);
    ASSERT_TRUE(text.has_value());
    // A kept file must still hold its earlier text, which has no provider entry to check below.
    if (c.kept) {
      EXPECT_EQ(*text, *c.before);
      continue;
    }
    auto config = nlohmann::json::parse(*text);
    const auto& scripted = config["provider"]["scripted"];
    EXPECT_EQ(scripted["npm"], "@ai-sdk/openai-compatible");
    EXPECT_EQ(scripted["options"]["baseURL"], url);
    EXPECT_TRUE(scripted["models"].contains("vexa-scripted")) << *text;
  }
}

}  // namespace
}  // namespace vexa::devserver
