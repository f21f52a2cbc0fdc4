/*
 * Checks how ollamaGenerateURL builds the endpoint from OLLAMA_HOST, using one table of host
 * values and expected URLs.
 */
#include "engines/ollama/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/test_env.h"

namespace vexa::engines::ollama {
namespace {

using testing::ScopedEnv;

TEST(OllamaGenerateURL, FromOllamaHost) {
  struct Case {
    // nullopt stands for an unset variable and " " for a blank one; both rows expect the default
    // URL.
    std::optional<std::string> host;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "http://localhost:11434/api/generate"},
      {" ", "http://localhost:11434/api/generate"},
      {"127.0.0.1:9", "http://127.0.0.1:9/api/generate"},
      {"example.org", "http://example.org:11434/api/generate"},
      {"https://ollama.example:443/", "https://ollama.example:443/api/generate"},
      {"[::1]", "http://[::1]:11434/api/generate"},
      {"[::1]:5", "http://[::1]:5/api/generate"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.host.value_or("unset"));
    ScopedEnv env("OLLAMA_HOST", c.host);
    EXPECT_EQ(ollamaGenerateURL(), c.want);
  }
}

}  // namespace
}  // namespace vexa::engines::ollama
