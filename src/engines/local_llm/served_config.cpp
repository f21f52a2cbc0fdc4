/*
 * Works out which local model server to use from environment variables, and probes whether it
 * answers. servedLLMConfigFromProvider merges a provider's own variables with the older shared
 * ones and the defaults. detectServedLLM takes that configuration, asks the server's model list
 * address and decodes the body, turning each failure into a ProbeError text instead of an error
 * result. The environment is read again on each call, so nothing is cached here.
 */
#include "engines/local_llm/served_config.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace vexa::engines::local_llm {

namespace {

// Trailing slashes go first, so that the suffix tests in endpointURL match. A base of only slashes
// ends up empty and gets the llama.cpp default too.
std::string normalizedBase(std::string_view baseURL) {
  std::string base = core::trim(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kDefaultLlamaCppBaseURL;
  return base;
}

// Accepts three forms of base: for /models, "host", "host/v1/" and "host/v1/models" all give
// "host/v1/models". The full endpoint is tested first, otherwise it would be appended a second
// time.
std::string endpointURL(std::string_view baseURL, std::string_view endpoint) {
  std::string base = normalizedBase(baseURL);
  if (base.ends_with(endpoint)) return base;
  if (base.ends_with("/v1")) return base + std::string(endpoint);
  return base + "/v1" + std::string(endpoint);
}

}  // namespace

// The zero timeout is a placeholder: servedLLMConfigFromProvider takes only the provider, address
// and model from here.
servedLLMConfig legacyLocalLLMConfigFromEnv() {
  return {.Provider = core::asciiLower(core::envText("VT_LOCAL_LLM_BACKEND")),
          .BaseURL = core::envText("VT_LOCAL_LLM_BASE_URL"),
          .Model = core::envText("VT_LOCAL_LLM_MODEL"),
          .Timeout = core::Duration::zero()};
}

// Any name other than vllm, including an empty one, selects llama.cpp. Case and outer blanks do
// not matter, so " VLLM " is vllm. The model has no default and may stay empty.
servedLLMConfig servedLLMConfigFromProvider(std::string_view provider) {
  std::string name = core::asciiLower(core::trim(provider));
  const servedLLMConfig legacy = legacyLocalLLMConfigFromEnv();
  servedLLMConfig cfg;
  if (name == "vllm") {
    cfg.Provider = "vllm";
    cfg.BaseURL = core::envText("VT_VLLM_BASE_URL");
    cfg.Model = core::envText("VT_VLLM_MODEL");
    cfg.Timeout = parseDurationEnv("VT_VLLM_TIMEOUT", kDefaultServedTimeout);
    // The older settings name one server; they belong to vLLM only when they say so.
    if (legacy.Provider == "vllm") {
      if (cfg.BaseURL.empty()) cfg.BaseURL = legacy.BaseURL;
      if (cfg.Model.empty()) cfg.Model = legacy.Model;
    }
    // The default comes last, since setting it earlier would keep the older address from ever
    // being used.
    if (cfg.BaseURL.empty()) cfg.BaseURL = kDefaultVLLMBaseURL;
  } else {
    cfg.Provider = "llama.cpp";
    cfg.BaseURL = core::envText("VT_LLAMA_CPP_BASE_URL");
    cfg.Model = core::envText("VT_LLAMA_CPP_MODEL");
    cfg.Timeout = parseDurationEnv("VT_LLAMA_CPP_TIMEOUT", kDefaultServedTimeout);
    // Here the older settings fill the gaps whatever provider they name, unlike in the vLLM
    // branch.
    if (cfg.BaseURL.empty()) cfg.BaseURL = legacy.BaseURL;
    if (cfg.Model.empty()) cfg.Model = legacy.Model;
    if (cfg.BaseURL.empty()) cfg.BaseURL = kDefaultLlamaCppBaseURL;
  }
  if (cfg.Timeout <= core::Duration::zero()) cfg.Timeout = kDefaultServedTimeout;
  return cfg;
}

// Text that does not parse, zero and negative durations all give the fallback, which is returned
// unchecked and so should be positive itself.
core::Duration parseDurationEnv(const char* name, core::Duration fallback) {
  auto d = core::parseDuration(core::envText(name));
  if (!d || *d <= core::Duration::zero()) return fallback;
  return *d;
}

// Follows the same rule as parseDurationEnv: "0" and "-5" give the fallback, so a setting cannot
// use zero to mean no limit.
std::int64_t parseIntEnv(const char* name, std::int64_t fallback) {
  auto i = core::parseInt(core::envText(name));
  if (!i || *i <= 0) return fallback;
  return *i;
}

std::string localLLMChatCompletionsURL(std::string_view baseURL) {
  return endpointURL(baseURL, "/chat/completions");
}

std::string localLLMModelsURL(std::string_view baseURL) { return endpointURL(baseURL, "/models"); }

// Either the whole list decodes or the caller gets an error: the first bad entry ends the loop,
// and entries gathered before it are dropped with out.
core::Result<localModelListResponse> decodeLocalModelListResponse(std::string_view body) {
  auto parsed = core::parseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  localModelListResponse out;
  core::ObjectDecoder d(*parsed, "localModelListResponse");
  d.with("data", [&](const core::OJson& data) -> core::Result<void> {
    if (!data.is_array()) {
      // The mismatch is recorded on the outer decoder, so the callback itself returns without an
      // error and finish() is left to report it.
      d.mismatch("data", data, "[]model");
      return {};
    }
    for (const auto& item : data) {
      localModelListResponse::Entry entry;
      core::ObjectDecoder e(item, "model");
      e.field("id", entry.ID);
      if (auto ok = e.finish(); !ok) return ok;
      out.Data.push_back(std::move(entry));
    }
    return {};
  });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

// The timeout argument bounds the probe; the configured one is not used here. A caller can tell
// failure by Installed not being set and ProbeError holding the reason.
ProviderStatus detectServedLLM(std::string_view provider, const core::Context& ctx,
                               core::Duration timeout) {
  const servedLLMConfig cfg = servedLLMConfigFromProvider(provider);
  // The probe learns no version, so the provider's name fills that field.
  ProviderStatus status{.Name = cfg.Provider, .Version = cfg.Provider};
  status.ProbeURL = localLLMModelsURL(cfg.BaseURL);
  core::HttpClient http(core::HttpClientOptions{.timeout = timeout});
  auto resp = http.Do(ctx, {.method = "GET", .url = status.ProbeURL});
  if (!resp) {
    status.ProbeError = resp.error().message();
    return status;
  }
  if (resp->status != 200) {
    status.ProbeError = "answered HTTP " + std::to_string(resp->status);
    return status;
  }
  auto list = decodeLocalModelListResponse(resp->body);
  if (!list) {
    status.ProbeError = "not a model list: " + list.error().message();
    return status;
  }
  // Set only once a model list has decoded, so some other service answering 200 on that port does
  // not count. The request carries no credentials, so an answer is all that Authenticated rests
  // on.
  status.Installed = true;
  status.Authenticated = true;
  // Blank ids are skipped and the server's order is kept. An empty list still counts as installed,
  // just with no models.
  for (const auto& entry : list->Data) {
    std::string id = core::trim(entry.ID);
    if (!id.empty()) status.Models.push_back(std::move(id));
  }
  return status;
}

}  // namespace vexa::engines::local_llm
