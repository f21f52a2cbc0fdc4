/*
 * Sends one prompt to an Ollama generate endpoint and turns the streamed JSON lines into an engine
 * outcome. executeOllama posts the request, and its callbacks route body pieces by HTTP status: a
 * 200 body goes to an AnswerReader, while the body of another status is gathered for the error
 * message. The reader emits each non-empty response as its line is complete and keeps the joined
 * text. finish() belongs after the last feed(), because it handles what the line splitter still
 * holds and decides between answer and error.
 */
#include "engines/ollama/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/line_splitter.h"
#include "core/text.h"

namespace vexa::engines::ollama {

using namespace std::chrono_literals;

namespace {

// 1u << 20 is 1,048,576 bytes; it caps a single JSON line and also the part of an error body that
// is kept.
constexpr std::size_t kOllamaMaxLine = 1u << 20;
constexpr std::string_view kOllamaModel = "qwen3.5:4b";

EngineOutcome failed(core::Error err) { return {.Err = std::move(err)}; }

// The answer as it streams in: chunks of JSON lines, each with `response` and `done`.
class AnswerReader {
 public:
  AnswerReader(const TaskOutput& output, std::size_t maxAnswerBytes)
      : output_(output), maxAnswerBytes_(maxAnswerBytes), lines_(kOllamaMaxLine) {}

  // Takes one piece of the body; false once no more is wanted.
  bool feed(std::string_view piece) {
    // Counts raw body bytes, JSON syntax included. The total is raised before the check and so
    // stays above the limit, which is how finish() recognises this case: with a limit of 10,
    // pieces of 6 and 5 bytes make 11 and the second is never split into lines.
    answerBytes_ += piece.size();
    if (answerBytes_ > maxAnswerBytes_) return false;
    lines_.Feed(piece, [this](const core::Line& line) { onLine(line); });
    return !done_ && !overlong_;
  }
  // The answer once the body has ended.
  EngineOutcome finish() {
    if (answerBytes_ > maxAnswerBytes_) {
      return failed(core::Error(fmt::format("ollama answer exceeds {} bytes", maxAnswerBytes_)));
    }
    if (!done_ && !overlong_) lines_.Finish([this](const core::Line& line) { onLine(line); });
    if (overlong_) {
      return failed(core::Error(
          fmt::format("decode ollama response: line exceeds {} bytes", kOllamaMaxLine)));
    }
    return {.Result = core::trim(result_), .Turns = 1, .CostUSD = 0};
  }

 private:
  void onLine(const core::Line& line) {
    // One piece can hold several lines, and this callback cannot stop the splitter, so lines after
    // the done chunk are dropped here.
    if (done_) return;
    if (line.truncated) {
      overlong_ = true;
      return;
    }
    if (core::trim(line.text).empty()) return;
    auto chunk = core::parseJson(line.text);
    if (!chunk || !chunk->is_object()) return;
    std::string response;
    bool finished = false;
    core::ObjectDecoder d(*chunk, "ollama chunk");
    d.field("response", response).field("done", finished);
    if (!d.finish()) return;
    if (!response.empty()) {
      result_ += response;
      output_.emit(response, "stdout");
    }
    if (finished) done_ = true;
  }

  // Held by reference, so the TaskOutput must outlive the reader.
  const TaskOutput& output_;
  const std::size_t maxAnswerBytes_;
  core::LineSplitter lines_;
  std::string result_;
  std::size_t answerBytes_ = 0;
  bool done_ = false;
  bool overlong_ = false;
};

}  // namespace

std::string ollamaGenerateURL() {
  std::string host = core::envText("OLLAMA_HOST");
  while (core::endsWith(host, "/")) host.pop_back();
  // Tested after the slashes are stripped, so a value of "/" also gives the default URL.
  if (host.empty()) return std::string(kOllamaGenerateURL);
  if (!core::contains(host, "://")) host = "http://" + host;
  std::string_view authority = std::string_view(host).substr(host.find("://") + 3);
  // A bracketed IPv6 address holds colons of its own; only a colon after it names a port.
  std::size_t end_of_host = authority.starts_with('[') ? authority.find(']') : 0;
  // For "[::1]:5" the search starts at the bracket at index 4 and finds the colon at 5, so the
  // port is kept; "example.org" is searched from 0, has no colon and gets :11434.
  if (end_of_host == std::string_view::npos ||
      authority.find(':', end_of_host) == std::string_view::npos) {
    host += ":11434";
  }
  return host + "/api/generate";
}

EngineOutcome executeOllama(const core::Context& ctx, core::HttpClient& http,
                            const TaskOutput& output, std::string_view prompt,
                            const ollamaOptions& options) {
  core::OJson body = core::OJson::object();
  body["model"] = kOllamaModel;
  body["prompt"] = prompt;
  body["stream"] = true;
  core::HttpRequest req;
  req.method = "POST";
  req.url = options.url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::encode(body);
  if (auto valid = core::HttpClient::ValidateURL(req.url); !valid) {
    return failed(core::wrap("ollama request", valid.error()));
  }

  // The callbacks capture these locals by reference, so they have to live until Do returns. The
  // status stays 0 until a response head arrives.
  int status = 0;
  std::string error_body;
  AnswerReader answer(output, options.maxAnswerBytes);
  req.on_response = [&](const core::HttpResponse& head) {
    status = head.status;
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (status == 200) return answer.feed(piece);
    // The whole body goes into the error, within reason.
    error_body.append(
        piece.substr(0, kOllamaMaxLine - std::min(error_body.size(), kOllamaMaxLine)));
    return true;
  };
  auto resp = http.Do(ctx, req);
  if (!resp) return failed(core::wrap("ollama API error", resp.error()));
  if (status != 200)
    return failed(core::Error(fmt::format("ollama HTTP {}: {}", status, error_body)));
  return answer.finish();
}

void registerOllamaEngine(EngineRegistry& registry, ollamaOptions options) {
  // The registered function holds a shared pointer to the client, which keeps it alive after this
  // call and lets all "ollama" runs use the same one.
  auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 300s});
  registry.add("ollama", [http, options = std::move(options)](const EngineRun& run) {
    return executeOllama(run.ctx, *http, run.output, run.prompt, options);
  });
}

}  // namespace vexa::engines::ollama
