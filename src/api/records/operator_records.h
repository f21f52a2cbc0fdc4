// Records of the operator endpoints: workers registered on the server, items waiting for
// manual handling, activity log entries, and the status the client assembles from them.
// Read-only: they are decoded from the server's answers with the usual rules (missing keys
// give zero values, unknown keys are ignored, a wrong type is an error). The operations are
// members of api::Client (client.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vexa::api {

// The project of tasks created from the command line.
inline constexpr std::string_view kCommandLineProjectID = "ventrel";

struct Worker {
  std::string ID;
  std::string ProjectID;
  std::int64_t TaskID = 0;
  std::string Status;
  std::int64_t PID = 0;
};

struct MHItem {
  std::int64_t ID = 0;
  std::string Title;  // why the item needs a person
  std::string ProjectID;
  std::string Urgency;
  std::string Status;
  std::string TaskTitle;
  std::string ProjectName;
  std::string CreatedAt;
};

struct ActivityEntry {
  std::int64_t ID = 0;
  std::string ProjectID;
  std::int64_t TaskID = 0;
  std::string WorkerID;
  std::string Action;
  std::string Detail;
  std::string Timestamp;
};

// A client the server heard from recently (a running worker sends its client heartbeat every
// minute), as GET /api/clients lists them.
struct ConnectedClient {
  std::string Email;
  std::vector<std::string> Providers;
  std::string Version;
  std::string LastHeartbeat;  // a date and time as text
};

struct Status {
  std::int64_t QueueDepth = 0;
  std::vector<Worker> Workers;
  std::vector<MHItem> MHPending;
};

// Each record with the server's member names, in the order above.
[[nodiscard]] core::OJson toJson(const Worker& worker);
[[nodiscard]] core::OJson toJson(const MHItem& item);
[[nodiscard]] core::OJson toJson(const ActivityEntry& entry);

[[nodiscard]] core::Result<std::vector<Worker>> decodeWorkers(const core::OJson& value);
[[nodiscard]] core::Result<std::vector<ConnectedClient>> decodeConnectedClients(
    const core::OJson& value);
[[nodiscard]] core::Result<std::vector<MHItem>> decodeMHItems(const core::OJson& value);
[[nodiscard]] core::Result<std::vector<ActivityEntry>> decodeActivityEntries(
    const core::OJson& value);

}  // namespace vexa::api
