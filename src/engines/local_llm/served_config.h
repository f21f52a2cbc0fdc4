// Connection settings for the two served-model engines (a llama.cpp or a vLLM server behind the
// OpenAI-compatible interface), their endpoint URLs, and the probe that asks a server for its
// models. Settings come from the environment at every call; nothing is cached.
//   servedLLMConfig cfg = servedLLMConfigFromProvider("vllm");
//   std::string url = localLLMChatCompletionsURL(cfg.BaseURL);   // .../v1/chat/completions
//   ProviderStatus s = detectServedLLM("llama.cpp");              // at most 3 s
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "engines/engine_status.h"

namespace vexa::engines::local_llm {

inline constexpr core::Duration kDefaultServedTimeout = std::chrono::seconds(600);
inline constexpr core::Duration kServedProbeTimeout = std::chrono::seconds(3);
inline constexpr std::string_view kDefaultLlamaCppBaseURL = "http://127.0.0.1:8080/v1";
inline constexpr std::string_view kDefaultVLLMBaseURL = "http://127.0.0.1:8000/v1";

struct servedLLMConfig {
  std::string Provider;      // llama.cpp or vllm
  std::string BaseURL;       // normally ending in /v1
  std::string Model;         // may be empty
  core::Duration Timeout{};  // whole-request limit of one chat-completions call
};

// The older engine-neutral settings: VT_LOCAL_LLM_BACKEND (lower-cased), VT_LOCAL_LLM_BASE_URL,
// VT_LOCAL_LLM_MODEL; Timeout zero.
[[nodiscard]] servedLLMConfig legacyLocalLLMConfigFromEnv();

// The settings of provider "vllm" (VT_VLLM_*) or, for any other name, "llama.cpp"
// (VT_LLAMA_CPP_*), with the older settings filling empty members and the built-in base URLs
// and 600 s timeout last. The name is trimmed and lower-cased first.
[[nodiscard]] servedLLMConfig servedLLMConfigFromProvider(std::string_view provider);

// The variable as a duration text (90s, 1h30m, 1.5h, 250ms), trimmed; unset, blank,
// unparsable, zero or negative gives fallback.
[[nodiscard]] core::Duration parseDurationEnv(const char* name, core::Duration fallback);
// The variable as a decimal integer, trimmed; unset, blank, unparsable, zero or negative gives
// fallback.
[[nodiscard]] std::int64_t parseIntEnv(const char* name, std::int64_t fallback);

// Endpoint URLs from a base URL (trimmed, trailing slashes removed, empty means the llama.cpp
// default): a base ending in the endpoint is kept, one ending in /v1 gets the endpoint, any
// other gets /v1 and the endpoint.
[[nodiscard]] std::string localLLMChatCompletionsURL(std::string_view baseURL);
[[nodiscard]] std::string localLLMModelsURL(std::string_view baseURL);

// The model-list answer: `data`, a list of objects with `id`; other members are ignored.
struct localModelListResponse {
  struct Entry {
    std::string ID;
  };
  std::vector<Entry> Data;
};
[[nodiscard]] core::Result<localModelListResponse> decodeLocalModelListResponse(
    std::string_view body);

// Asks the provider's server for its models with one GET limited to `timeout`. Name and
// Version are the resolved provider name; only an answer 200 whose body decodes marks it
// installed (and authenticated), with the non-blank model ids, trimmed, in server order.
// Blocks at most about `timeout`, less when ctx is cancelled (not installed then);
// thread-safe.
[[nodiscard]] ProviderStatus detectServedLLM(std::string_view provider,
                                             const core::Context& ctx = core::Context(),
                                             core::Duration timeout = kServedProbeTimeout);

}  // namespace vexa::engines::local_llm
