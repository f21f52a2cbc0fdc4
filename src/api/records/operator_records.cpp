/*
 * Turns operator records to and from JSON through one constexpr field table per record, which
 * pairs each member name on the wire with the C++ member it fills. The decode functions take a
 * whole JSON list and hand it to the table's decodeList, while the toJson overloads write a single
 * record from the same kind of table. A name changed in a table that serves both therefore changes
 * reading and writing together.
 */
#include "api/records/operator_records.h"

#include <nlohmann/json.hpp>

#include "core/field_table.h"

namespace vexa::api {

using core::OJson;
using core::Result;

namespace {

// Table order is the order of the written members. The text given to fieldTable shows up in
// errors: a worker with "pid":"12" is reported as field Worker.pid.
constexpr auto kWorkerFields = core::fieldTable<Worker>("Worker")
                                   .field("id", &Worker::ID)
                                   .field("project_id", &Worker::ProjectID)
                                   .field("task_id", &Worker::TaskID)
                                   .field("status", &Worker::Status)
                                   .field("pid", &Worker::PID);

// This table serves decoding alone, as ConnectedClient has no toJson. providers fills a vector of
// texts; the members in the other tables here are single values.
constexpr auto kConnectedClientFields =
    core::fieldTable<ConnectedClient>("ConnectedClient")
        .field("email", &ConnectedClient::Email)
        .field("providers", &ConnectedClient::Providers)
        .field("version", &ConnectedClient::Version)
        .field("last_heartbeat", &ConnectedClient::LastHeartbeat);

constexpr auto kMHItemFields = core::fieldTable<MHItem>("MHItem")
                                   .field("id", &MHItem::ID)
                                   .field("title", &MHItem::Title)
                                   .field("project_id", &MHItem::ProjectID)
                                   .field("urgency", &MHItem::Urgency)
                                   .field("status", &MHItem::Status)
                                   .field("task_title", &MHItem::TaskTitle)
                                   .field("project_name", &MHItem::ProjectName)
                                   .field("created_at", &MHItem::CreatedAt);

constexpr auto kActivityEntryFields = core::fieldTable<ActivityEntry>("ActivityEntry")
                                          .field("id", &ActivityEntry::ID)
                                          .field("project_id", &ActivityEntry::ProjectID)
                                          .field("task_id", &ActivityEntry::TaskID)
                                          .field("worker_id", &ActivityEntry::WorkerID)
                                          .field("action", &ActivityEntry::Action)
                                          .field("detail", &ActivityEntry::Detail)
                                          .field("timestamp", &ActivityEntry::Timestamp);

}  // namespace

OJson toJson(const Worker& worker) { return kWorkerFields.encode(worker); }
OJson toJson(const MHItem& item) { return kMHItemFields.encode(item); }
OJson toJson(const ActivityEntry& entry) { return kActivityEntryFields.encode(entry); }

// A worker that does not decode fails the whole call, so the caller gets an error and not a
// shortened list. An object in place of the list is an error too.
Result<std::vector<Worker>> decodeWorkers(const OJson& value) {
  return kWorkerFields.decodeList(value);
}

Result<std::vector<ConnectedClient>> decodeConnectedClients(const OJson& value) {
  return kConnectedClientFields.decodeList(value);
}

Result<std::vector<MHItem>> decodeMHItems(const OJson& value) {
  return kMHItemFields.decodeList(value);
}

Result<std::vector<ActivityEntry>> decodeActivityEntries(const OJson& value) {
  return kActivityEntryFields.decodeList(value);
}

}  // namespace vexa::api
