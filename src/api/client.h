// The one authenticated client of the coordination server. It sends X-API-Key on every
// request, retries server errors (500, 502, 503, 504) up to four attempts with waits of 1 s,
// 2 s and 4 s, and offers the worker endpoints and the operator endpoints (operator.cpp). One
// Client is shared by every thread; it holds no mutable state after construction.
//   auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 30s});
//   api::Client client(url, token, http);
//   if (auto ok = client.Ping(); !ok) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records/browser_task.h"
#include "api/records/operator_records.h"
#include "api/records/records.h"
#include "core/context.h"
#include "core/http.h"
#include "core/json.h"

namespace vexa::api {

class Client {
 public:
  Client(std::string base_url, std::string api_key, std::shared_ptr<core::HttpClient> http);

  std::string BaseURL;  // request URL = BaseURL + path, nothing added or removed
  std::string APIKey;   // sent when non-empty
  std::shared_ptr<core::HttpClient> HTTPClient;
  // Waits between attempts; tests replace it to record the waits instead of sleeping.
  core::SleepFunc sleep = core::realSleep();

  // Sends with the retry policy. Any non-retryable response (2xx, 4xx, ...) is returned as is;
  // a request that cannot be built fails at once; after four failed attempts the last error.
  [[nodiscard]] core::Result<core::HttpResponse> retryHTTP(std::string_view method,
                                                           std::string_view path,
                                                           std::string_view body) const;
  // GET; only status 200 counts, its body parsed as JSON; else "HTTP 404: <body>".
  [[nodiscard]] core::Result<core::OJson> get(std::string_view path) const;
  // POST of the payload; a status below 400 gives the raw body, else "HTTP 500: <body>".
  [[nodiscard]] core::Result<std::string> post(std::string_view path,
                                               const core::Json& payload) const;
  [[nodiscard]] core::Result<std::string> post(std::string_view path,
                                               const core::OJson& payload) const;
  [[nodiscard]] core::Result<std::string> postBody(std::string_view path,
                                                   std::string_view body) const;
  // DELETE; only status 200 counts.
  [[nodiscard]] core::Result<void> delete_(std::string_view path) const;

  // GET /api/queue/depth: success when the server answers 200 with JSON.
  [[nodiscard]] core::Result<void> Ping() const;

  // Worker endpoints.
  [[nodiscard]] core::Result<std::optional<Task>> DequeueTask(
      const std::vector<std::string>& allowedProviders) const;
  [[nodiscard]] core::Result<Task> GetTask(std::int64_t id) const;
  [[nodiscard]] core::Result<Project> GetProject(std::string_view projectID) const;
  [[nodiscard]] core::Result<std::vector<Task>> ListTasks(std::string_view projectID,
                                                          std::string_view status) const;
  [[nodiscard]] core::Result<std::vector<Workstream>> ListWorkstreams(
      std::string_view projectID, std::string_view status) const;
  [[nodiscard]] core::Result<void> RegisterWorkerWithProvider(std::string_view workerID,
                                                              std::string_view projectID,
                                                              std::int64_t taskID, std::int64_t pid,
                                                              std::string_view providerName) const;
  [[nodiscard]] core::Result<WorkerHeartbeatResp> WorkerHeartbeat(
      std::string_view workerID, std::string_view outputTail) const;
  [[nodiscard]] core::Result<void> RemoveWorker(std::string_view workerID) const;
  [[nodiscard]] core::Result<void> CompleteTask(std::int64_t taskID, std::string_view result,
                                                std::string_view gitBranch,
                                                std::string_view gitStatus, double costUSD,
                                                std::int64_t turns, std::string_view verdict,
                                                const TaskSessionRef* sessionRef) const;
  [[nodiscard]] core::Result<void> FailTask(std::int64_t taskID, std::string_view errMsg,
                                            std::string_view gitBranch, std::string_view gitStatus,
                                            const TaskSessionRef* sessionRef) const;
  [[nodiscard]] core::Result<ClientHeartbeatResponse> ClientHeartbeat(
      std::string_view email, const std::vector<std::string>& providers,
      bool autoUpdateEnabled) const;

  // Operator endpoints.
  // Queue depth (its failure is "queue depth: " and the cause), then workers and pending items, each of
  // which is left empty when its call fails.
  [[nodiscard]] core::Result<Status> GetStatus() const;
  [[nodiscard]] core::Result<std::vector<MHItem>> GetMHItems() const;
  // GET /api/clients: the clients the server heard a heartbeat from recently. Servers without
  // the list answer 404, which is an error like any other status but 200.
  [[nodiscard]] core::Result<std::vector<ConnectedClient>> GetConnectedClients() const;
  [[nodiscard]] core::Result<std::vector<ActivityEntry>> GetActivity(std::int64_t limit) const;
  // The running tasks followed by the queued ones, each in the server's order.
  [[nodiscard]] core::Result<std::vector<Task>> GetQueuedTasks() const;
  // Creates a task of the command-line project and gives its id (0 when the answer has none).
  [[nodiscard]] core::Result<std::int64_t> CreateTask(std::string_view title,
                                                      std::string_view description,
                                                      std::int64_t priority) const;
  [[nodiscard]] core::Result<void> CancelTask(std::int64_t id) const;

  // Browser task endpoints (client_browser.cpp).
  // GET /api/browser/tasks?status=pending: the pending tasks in the server's order.
  [[nodiscard]] core::Result<std::vector<BrowserTask>> ListPendingBrowserTasks() const;
  // POST /api/browser/tasks/<id>/claim with the body null; fails when the server refuses.
  [[nodiscard]] core::Result<void> ClaimBrowserTask(std::int64_t id) const;
  // POST .../complete with {"result": result} and .../fail with {"error": errMsg}.
  [[nodiscard]] core::Result<void> CompleteBrowserTask(std::int64_t id,
                                                       std::string_view result) const;
  [[nodiscard]] core::Result<void> FailBrowserTask(std::int64_t id, std::string_view errMsg) const;

  // Request bodies, exposed so their bytes can be checked.
  [[nodiscard]] static std::string createTaskBody(std::string_view title,
                                                  std::string_view description,
                                                  std::int64_t priority);
  [[nodiscard]] static std::string dequeueBody(const std::vector<std::string>& allowedProviders);
  [[nodiscard]] static std::string completeBody(std::string_view result, std::string_view gitBranch,
                                                std::string_view gitStatus, double costUSD,
                                                std::int64_t turns, std::string_view verdict,
                                                const TaskSessionRef* sessionRef);
  [[nodiscard]] static std::string failBody(std::string_view errMsg, std::string_view gitBranch,
                                            std::string_view gitStatus,
                                            const TaskSessionRef* sessionRef);
  // "?project_id=..&status=.." with the present terms, or "".
  [[nodiscard]] static std::string listQuery(std::string_view projectID, std::string_view status);
};

// "HTTP 503: <body>" with the status and the body, a body over 4 KiB cut by core::clipBody.
[[nodiscard]] core::Error httpStatusError(const core::HttpResponse& resp);

}  // namespace vexa::api
