/*
 * Turns method calls into HTTP requests to the server and the replies into records or errors. Each
 * endpoint method builds a path and sometimes a body, then goes through get, postBody or delete_,
 * which differ in the statuses they accept and all leave the sending to retryHTTP. Failures travel
 * back as error values in a Result, with httpStatusError wording those that come from a status.
 * The methods only read the address, key, HTTP client and sleep function, so these have to be set
 * before threads share a Client.
 */
#include "api/client.h"

#include <nlohmann/json.hpp>

#include "api/client_errors.h"
#include "core/build_info.h"
#include "core/log.h"
#include "core/text.h"

namespace vexa::api {

using core::Json;
using core::OJson;
using core::Result;

Client::Client(std::string base_url, std::string api_key, std::shared_ptr<core::HttpClient> http)
    : BaseURL(std::move(base_url)), APIKey(std::move(api_key)), HTTPClient(std::move(http)) {
  while (BaseURL.ends_with('/')) BaseURL.pop_back();
}

core::Error httpStatusError(const core::HttpResponse& resp) {
  if (resp.status == 401) {
    return core::Error(std::string(kRefusedKeyMessage));
  }
  // A JSON error body is shown as its "error" text.
  std::string_view body = resp.body;
  // body may become a view into parsed, so parsed has to live until the message is built. With
  // status 404, {"error":"no such task"} gives "HTTP 404: no such task"; a missing or non-string
  // error leaves the raw body in place.
  const auto parsed = core::parseJson(body);
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
      body = it->get_ref<const std::string&>();
    }
  }
  // The body may be anything the server sent; messages and log lines carry only its start.
  return core::Error("HTTP " + std::to_string(resp.status) + ": " + core::clipBody(body));
}

Result<core::HttpResponse> Client::retryHTTP(std::string_view method, std::string_view path,
                                             std::string_view body) const {
  using namespace std::chrono_literals;
  // Entry attempt - 1 is the wait before that attempt, so the table needs kAttempts - 1 entries
  // and the two must change together. A request that fails every time waits 1 + 2 + 4 = 7 s in
  // all, besides the sending.
  static constexpr core::Duration kWaits[] = {1s, 2s, 4s};
  constexpr int kAttempts = 4;
  // Requests are never cancelled from outside: each attempt is bounded by the client's limit.
  const core::Context never;
  core::HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.body = std::string(body);
  if (!APIKey.empty()) req.headers.emplace_back("X-API-Key", APIKey);
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  // Checked before the loop so that a bad address returns at once, without the waits.
  if (auto ok = core::HttpClient::ValidateURL(req.url); !ok) return std::unexpected(ok.error());

  // Both branches that continue the loop set this first, so the final return carries the error of
  // the fourth attempt.
  core::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      core::Duration wait = kWaits[attempt - 1];
      // Retries of the dequeue call are not logged. The match is exact, so a query added to that
      // path would bring the lines back.
      if (path != "/api/dequeue") {
        core::logLine("retryHTTP: attempt " + std::to_string(attempt) + " for " +
                      std::string(method) + " " + std::string(path) + ", waiting " +
                      core::formatDuration(wait) + " (last error: " + last.message() + ")");
      }
      // The result is ignored: a replacement that returns false does not end the loop.
      sleep(never, wait);
    }
    auto resp = HTTPClient->Do(never, req);
    if (!resp) {
      // An invalid request would fail the same way again, so it skips the retries; other send
      // errors are kept in last and tried again.
      if (resp.error().kind() == core::ErrorKind::InvalidArgument) return resp;
      last = resp.error();
      continue;
    }
    int s = resp->status;
    // Other statuses, such as 429 or 501, go straight back. The same req is sent each time, so the
    // server may receive one POST up to four times.
    if (s == 500 || s == 502 || s == 503 || s == 504) {
      last = httpStatusError(*resp);
      continue;
    }
    // Even a 404 is a success at this level; the callers decide which statuses count.
    return resp;
  }
  return std::unexpected(last);
}

Result<OJson> Client::get(std::string_view path) const {
  auto resp = retryHTTP("GET", path, "");
  if (!resp) return std::unexpected(resp.error());
  // Strict equality makes a 201 or 204 an error here, although postBody accepts both.
  if (resp->status != 200) return std::unexpected(httpStatusError(*resp));
  return core::parseJson(resp->body);
}

Result<std::string> Client::postBody(std::string_view path, std::string_view body) const {
  auto resp = retryHTTP("POST", path, body);
  if (!resp) return std::unexpected(resp.error());
  // A reply without a body passes as an empty string, so callers that parse the result must expect
  // one.
  if (resp->status >= 400) return std::unexpected(httpStatusError(*resp));
  return std::move(resp->body);
}

Result<std::string> Client::post(std::string_view path, const Json& payload) const {
  return postBody(path, core::encode(payload, {.escape_html = true}));
}

Result<std::string> Client::post(std::string_view path, const OJson& payload) const {
  return postBody(path, core::encode(payload, {.escape_html = true}));
}

Result<void> Client::delete_(std::string_view path) const {
  auto resp = retryHTTP("DELETE", path, "");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(httpStatusError(*resp));
  return {};
}

Result<void> Client::Ping() const {
  auto body = get("/api/queue/depth");
  if (!body) return std::unexpected(body.error());
  // The number is decoded to test the shape of the reply and then dropped.
  std::int64_t depth = 0;
  core::ObjectDecoder d(*body, "depth");
  d.field("depth", depth);
  return d.finish();
}

std::string Client::dequeueBody(const std::vector<std::string>& allowedProviders) {
  Json body = Json::object();
  // With no providers the key is left out and the body is {}, not an empty list.
  if (!allowedProviders.empty()) body["allowed_providers"] = allowedProviders;
  return core::encode(body, {.escape_html = true});
}

Result<std::optional<Task>> Client::DequeueTask(
    const std::vector<std::string>& allowedProviders) const {
  auto body = postBody("/api/dequeue", dequeueBody(allowedProviders));
  if (!body) return std::unexpected(body.error());
  // An empty queue is a success holding an empty optional, so callers must test both the Result
  // and the optional. These replies are caught here because decodeTask is meant for a task record.
  if (body->empty() || *body == "null" || *body == "null\n") return std::optional<Task>();
  auto parsed = core::parseJson(*body);
  if (!parsed) return std::unexpected(core::wrap("decode dequeue response", parsed.error()));
  auto task = decodeTask(*parsed);
  if (!task) return std::unexpected(core::wrap("decode dequeue response", task.error()));
  return std::optional<Task>(std::move(*task));
}

Result<Task> Client::GetTask(std::int64_t id) const {
  auto body = get("/api/task/" + std::to_string(id));
  if (!body) return std::unexpected(body.error());
  return decodeTask(*body);
}

Result<Project> Client::GetProject(std::string_view projectID) const {
  // Escaped so that an id holding a slash stays one path segment.
  auto body = get("/api/project/" + core::escapePathSegment(projectID));
  if (!body) return std::unexpected(body.error());
  return decodeProject(*body);
}

std::string Client::listQuery(std::string_view projectID, std::string_view status) {
  std::vector<std::string> terms;
  // Blank filters vanish after trimming: " p1 " and " " give "?project_id=p1", and two blanks give
  // "", leaving the path without a question mark.
  std::string project = core::trim(projectID);
  std::string st = core::trim(status);
  if (!project.empty()) terms.push_back("project_id=" + core::escapeQueryComponent(project));
  if (!st.empty()) terms.push_back("status=" + core::escapeQueryComponent(st));
  return terms.empty() ? "" : "?" + core::join(terms, "&");
}

Result<std::vector<Task>> Client::ListTasks(std::string_view projectID,
                                            std::string_view status) const {
  auto body = get("/api/tasks" + listQuery(projectID, status));
  if (!body) return std::unexpected(body.error());
  return decodeTasks(*body);
}

Result<std::vector<Workstream>> Client::ListWorkstreams(std::string_view projectID,
                                                        std::string_view status) const {
  auto body = get("/api/workstreams" + listQuery(projectID, status));
  if (!body) return std::unexpected(body.error());
  return decodeWorkstreams(*body);
}

Result<void> Client::RegisterWorkerWithProvider(std::string_view workerID,
                                                std::string_view projectID, std::int64_t taskID,
                                                std::int64_t pid,
                                                std::string_view providerName) const {
  Json body = {{"worker_id", workerID},
               {"project_id", projectID},
               {"task_id", taskID},
               {"pid", pid},
               {"provider_name", providerName}};
  auto resp = post("/api/worker/register", body);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Result<WorkerHeartbeatResp> Client::WorkerHeartbeat(std::string_view workerID,
                                                    std::string_view outputTail) const {
  Json body = Json::object();
  if (!outputTail.empty()) body["output_tail"] = outputTail;
  auto resp = post("/api/worker/" + std::string(workerID) + "/heartbeat", body);
  if (!resp) return std::unexpected(resp.error());
  auto parsed = core::parseJson(*resp);
  // A reply that is not JSON still counts as a delivered heartbeat and gives the default response.
  // JSON goes on to the decoder, whose error does reach the caller.
  if (!parsed) return WorkerHeartbeatResp{};
  return decodeWorkerHeartbeatResp(*parsed);
}

Result<void> Client::RemoveWorker(std::string_view workerID) const {
  return delete_("/api/worker/" + std::string(workerID));
}

namespace {
bool sendSessionRef(const TaskSessionRef* ref) {
  // The null test must come first because the others dereference ref. A name or id of only
  // whitespace counts as missing.
  return ref != nullptr && !core::trim(ref->ProviderName).empty() &&
         !core::trim(ref->SessionID).empty();
}
}  // namespace

// The bodies are built in ascending key order by hand so that session_ref, a record, keeps
// its own declared member order inside them.
std::string Client::completeBody(std::string_view result, std::string_view gitBranch,
                                 std::string_view gitStatus, double costUSD, std::int64_t turns,
                                 std::string_view verdict, const TaskSessionRef* sessionRef) {
  // OJson keeps insertion order, so the order of these statements is the order of the bytes, and a
  // new key has to go in at its sorted place.
  OJson body = OJson::object();
  body["cost_usd"] = costUSD;
  body["git_branch"] = gitBranch;
  body["git_status"] = gitStatus;
  body["result"] = result;
  if (sendSessionRef(sessionRef)) body["session_ref"] = toJson(*sessionRef);
  body["turns"] = turns;
  if (!verdict.empty()) body["verdict"] = verdict;
  return core::encode(body, {.escape_html = true});
}

std::string Client::failBody(std::string_view errMsg, std::string_view gitBranch,
                             std::string_view gitStatus, const TaskSessionRef* sessionRef) {
  OJson body = OJson::object();
  body["error"] = errMsg;
  body["git_branch"] = gitBranch;
  body["git_status"] = gitStatus;
  if (sendSessionRef(sessionRef)) body["session_ref"] = toJson(*sessionRef);
  return core::encode(body, {.escape_html = true});
}

Result<void> Client::CompleteTask(std::int64_t taskID, std::string_view result,
                                  std::string_view gitBranch, std::string_view gitStatus,
                                  double costUSD, std::int64_t turns, std::string_view verdict,
                                  const TaskSessionRef* sessionRef) const {
  auto resp = postBody("/api/task/" + std::to_string(taskID) + "/complete",
                       completeBody(result, gitBranch, gitStatus, costUSD, turns, verdict, sessionRef));
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Result<void> Client::FailTask(std::int64_t taskID, std::string_view errMsg,
                              std::string_view gitBranch, std::string_view gitStatus,
                              const TaskSessionRef* sessionRef) const {
  auto resp = postBody("/api/task/" + std::to_string(taskID) + "/fail",
                       failBody(errMsg, gitBranch, gitStatus, sessionRef));
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Result<ClientHeartbeatResponse> Client::ClientHeartbeat(std::string_view email,
                                                        const std::vector<std::string>& providers,
                                                        bool autoUpdateEnabled) const {
  Json body = {{"email", email},
               {"providers", providers},
               {"version", core::Version},
               {"commit", core::CommitHash},
               {"os", "linux"},
               {"arch", "amd64"},
               {"variant", "headless"},
               {"auto_update_enabled", autoUpdateEnabled}};
  auto resp = post("/api/client/heartbeat", body);
  if (!resp) return std::unexpected(resp.error());
  // An empty reply is taken as OK and never parsed. Unlike in WorkerHeartbeat, other text that is
  // not JSON is an error here.
  if (resp->empty()) {
    ClientHeartbeatResponse ok;
    ok.OK = true;
    return ok;
  }
  auto parsed = core::parseJson(*resp);
  if (!parsed) return std::unexpected(parsed.error());
  return decodeClientHeartbeatResponse(*parsed);
}

}  // namespace vexa::api
