/*
 * Pins down the JSON forms of the records: what is accepted, what is cleaned up, the exact text
 * written back and the exact error messages. Small tests check normalizeJSONBool, scope entries,
 * tasks and worker heartbeats field by field. RecordJson runs a table of input and expected texts
 * through decode and toJson with the shared reencode and expectRecordJson helpers. OperatorRecords
 * has no such round trip; it compares decoded members and error messages directly. Since member
 * order and wording are part of the expected texts, reordering or renaming fields in the record
 * tables shows up here.
 */
#include "api/records/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/records/operator_records.h"
#include "tests/support/record_json.h"

namespace vexa::api {
namespace {

using vexa::testing::expectRecordJson;
using vexa::testing::RecordJsonCase;
using vexa::testing::reencode;

// value() throws when the text is not valid JSON, so a mistyped literal stops the test at once and
// cannot pass for a decode error under test.
core::OJson parse(const char* text) { return core::parseJson(text).value(); }

TEST(NormalizeJSONBool, TolerantReading) {
  struct Case {
    const char* json;
    bool want;
  };
  // The pairs show the edges of the rule: the number 2.5 is true because it is not zero, " on " is
  // true only after trimming, "TRUE" only after lowering, and "maybe" is false because unknown
  // texts are not errors. Objects and arrays are false even when they hold something, as [true]
  // does.
  const Case cases[] = {
      {"true", true},  {"false", false},     {"1", true},        {"0", false},
      {"2.5", true},   {"\"Yes\"", true},    {"\" on \"", true}, {"\"TRUE\"", true},
      {"\"1\"", true}, {"\"maybe\"", false}, {"\"off\"", false}, {"\"\"", false},
      {"null", false}, {"{}", false},        {"[true]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Kept in a variable because normalizeJSONBool takes a pointer, which needs a value that lives
    // through the call.
    auto v = parse(c.json);
    EXPECT_EQ(normalizeJSONBool(&v), c.want);
  }
  // A null pointer stands for a missing key, which is a different path from the JSON null in the
  // table above.
  EXPECT_FALSE(normalizeJSONBool(nullptr));
}

TEST(ScopeFileEntry, BareStringsAndObjects) {
  // One list mixes both accepted forms: a bare string that needs trimming, an object whose empty
  // kind must fall back, and an object whose kind " new " must be trimmed but not replaced.
  auto entries = decodeScopeFileEntries(parse(
      R"([" src/a.go ", {"path":"  b.txt ","kind":"","ops":["edit"]}, {"path":"c","kind":" new "}])"));
  ASSERT_TRUE(entries.has_value());
  // ASSERT and not EXPECT, since the indexing below would read past the end of a shorter list.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Path, "src/a.go");
  EXPECT_EQ((*entries)[0].Kind, "existing");
  EXPECT_EQ((*entries)[1].Path, "b.txt");
  EXPECT_EQ((*entries)[1].Kind, "existing");
  EXPECT_EQ((*entries)[1].Ops, std::vector<std::string>{"edit"});
  EXPECT_EQ((*entries)[2].Kind, "new");
  // The good first element does not save the list: the 5 after it makes the whole decode fail.
  EXPECT_FALSE(decodeScopeFileEntries(parse(R"(["a", 5])")).has_value());
  // An entry read from a bare string is written in the object form, so the input form is not kept.
  // Its empty ops, from and to are left out.
  EXPECT_EQ(core::encode(toJson((*entries)[0])), R"({"path":"src/a.go","kind":"existing"})");
}

TEST(Task, DecodesNestedRecordsAndRejectsWrongTypes) {
  // The unknown list checks that extra keys are ignored whatever their type. The two scope_files
  // entries use both forms, so the count of 2 below shows that nested decoding accepts them just
  // as a direct call does.
  auto task = decodeTask(parse(R"({
    "id": 5, "stage": "code", "unknown": [1,2],
    "workstream": {"id": 2, "branch_name": "ws/x", "scope_files": ["a", {"path":"b"}]},
    "branch_policy": {"task_branch": "task/5"}
  })"));
  ASSERT_TRUE(task.has_value()) << task.error().message();
  EXPECT_EQ(task->ID, 5);
  // The input has no title, so the member must keep its default and not cause an error.
  EXPECT_EQ(task->Title, "");
  ASSERT_TRUE(task->Workstream.has_value());
  EXPECT_EQ(task->Workstream->ScopeFiles.size(), 2u);
  ASSERT_TRUE(task->BranchPolicy.has_value());
  EXPECT_EQ(task->BranchPolicy->TaskBranch, "task/5");
  // A number given as text is not converted, even when it would parse.
  EXPECT_FALSE(decodeTask(parse(R"({"id":"5"})")).has_value());
  // The bad element sits two levels down, in a list inside the nested workstream, and its error
  // must still come up through decodeTask.
  EXPECT_FALSE(decodeTask(parse(R"({"workstream":{"scope_files":[true]}})")).has_value());

  Task plain;
  plain.ID = 1;
  std::string encoded = core::encode(toJson(plain));
  // The closing quote in the search text matters: without it the search would find workstream_id,
  // which is written even when it is 0.
  EXPECT_EQ(encoded.find("workstream\""), std::string::npos);  // absent objects left out
  // Checks the start of the text only, which is enough to show that members follow the declared
  // order and that empty texts are written.
  EXPECT_TRUE(encoded.starts_with(R"({"id":1,"project_id":"","title":"")"));
}

// Compares whole encoded texts, so a member that moves, vanishes or changes its empty form fails a
// case. Each row names the decode function that reencode is built on, which lets records of
// different types share one table.
TEST(RecordJson, MembersQuirksAndErrors) {
  // Rows with nullptr in the last place give an input that has every member filled and in written
  // order. Among the others, "ID":3 is read as id, so key case does not matter there; empty scope
  // lists come back as null; and a bad member inside a nested record is reported under that
  // record's name, as BranchPolicy.task_branch and not Task.branch_policy.
  const RecordJsonCase cases[] = {
      {"task with every member", reencode<decodeTask>,
       R"({"id":5,"project_id":"p","title":"T","description":"D","type":"code","stage":"s",)"
       R"("workstream_id":2,"verdict":"v","priority":3,"status":"queued","worker_id":"w",)"
       R"("result":"r","retry_count":1,"retry_of_task_id":4,"root_task_id":4,)"
       R"("project_path":"/p","git_url":"u","git_branch":"b","git_status":"g",)"
       R"("system_prompt":"sp","workstream":{"id":2,"project_id":"p","title":"W","goal":"G",)"
       R"("branch_name":"ws/x","parent_branch":"main","target_branch":"main","status":"open",)"
       R"("scope_files":[{"path":"a","kind":"move","ops":["edit"],"from":"f","to":"t"}],)"
       R"("scope_symbols":["S"]},"branch_policy":{"workstream_branch":"ws/x",)"
       R"("source_branch":"main","target_branch":"main","task_branch":"task/5"}})",
       nullptr},
      {"task: zero members written, absent records left out", reencode<decodeTask>,
       R"({"unknown":[1]})",
       R"({"id":0,"project_id":"","title":"","description":"","type":"","stage":"",)"
       R"("workstream_id":0,"verdict":"","priority":0,"status":"","worker_id":"","result":"",)"
       R"("retry_count":0,"retry_of_task_id":0,"root_task_id":0,"project_path":"","git_url":"",)"
       R"("git_branch":"","git_status":"","system_prompt":""})"},
      {"task: null members keep zero values", reencode<decodeTask>,
       R"({"id":null,"title":null,"workstream":null,"branch_policy":null})",
       R"({"id":0,"project_id":"","title":"","description":"","type":"","stage":"",)"
       R"("workstream_id":0,"verdict":"","priority":0,"status":"","worker_id":"","result":"",)"
       R"("retry_count":0,"retry_of_task_id":0,"root_task_id":0,"project_path":"","git_url":"",)"
       R"("git_branch":"","git_status":"","system_prompt":""})"},
      {"workstream: scope entries trimmed, empty kind is existing", reencode<decodeWorkstream>,
       R"({"ID":3,"scope_files":[" a.go ",{"path":" b ","kind":" ","ops":[" edit"],)"
       R"("from":" x ","to":" y "}]})",
       R"({"id":3,"project_id":"","title":"","goal":"","branch_name":"","parent_branch":"",)"
       R"("target_branch":"","status":"","scope_files":[{"path":"a.go","kind":"existing"},)"
       R"({"path":"b","kind":"existing","ops":[" edit"],"from":"x","to":"y"}],)"
       R"("scope_symbols":null})"},
      {"workstream: empty lists are null", reencode<decodeWorkstream>,
       R"({"scope_files":[],"scope_symbols":[]})",
       R"({"id":0,"project_id":"","title":"","goal":"","branch_name":"","parent_branch":"",)"
       R"("target_branch":"","status":"","scope_files":null,"scope_symbols":null})"},
      {"project: tolerant boolean", reencode<decodeProject>,
       R"({"id":"p","name":"n","path":"/p","description":"d","allow_workstreams":" Yes "})",
       R"({"id":"p","name":"n","path":"/p","description":"d","allow_workstreams":true})"},
      {"project: a boolean of another type is false", reencode<decodeProject>,
       R"({"allow_workstreams":{}})",
       R"({"id":"","name":"","path":"","description":"","allow_workstreams":false})"},
      {"session ref: data kept as JSON, empty message left out", reencode<decodeTaskSessionRef>,
       R"({"provider_name":"oc","session_id":"s","message_id":"","session_data":{"b":1,"a":[true]}})",
       R"({"provider_name":"oc","session_id":"s","session_data":{"b":1,"a":[true]}})"},
      {"session ref: text data, message id", reencode<decodeTaskSessionRef>,
       R"({"message_id":"m","session_data":"x"})",
       R"({"provider_name":"","session_id":"","message_id":"m","session_data":"x"})"},
      {"session ref: null data left out", reencode<decodeTaskSessionRef>,
       R"({"session_data":null})", R"({"provider_name":"","session_id":""})"},
      {"client heartbeat with every member", reencode<decodeClientHeartbeatResponse>,
       R"({"ok":true,"update_needed":true,"latest_version":"1.2","latest_commit":"c",)"
       R"("current_version":"1.1","download_url":"u","must_update_before_work":true,)"
       R"("worker_reset_generation":"g"})",
       nullptr},
      {"task not an object", reencode<decodeTask>, "[]",
       "error: json: cannot unmarshal array into Task"},
      {"task id as text", reencode<decodeTask>, R"({"id":"5"})",
       "error: json: cannot unmarshal string into field Task.id of type int64"},
      {"first bad member in declared order", reencode<decodeTask>,
       R"({"system_prompt":1,"title":2})",
       "error: json: cannot unmarshal number into field Task.title of type string"},
      {"workstream not an object", reencode<decodeTask>, R"({"workstream":"x"})",
       "error: json: cannot unmarshal string into Workstream"},
      {"branch policy member", reencode<decodeTask>, R"({"branch_policy":{"task_branch":5}})",
       "error: json: cannot unmarshal number into field BranchPolicy.task_branch of type string"},
      {"scope files not a list", reencode<decodeWorkstream>, R"({"scope_files":{}})",
       "error: json: cannot unmarshal object into []ScopeFileEntry"},
      {"scope entry of another type", reencode<decodeWorkstream>, R"({"scope_files":[5]})",
       "error: scope file entry must be a string or an object, got number"},
      {"scope entry ops", reencode<decodeWorkstream>, R"({"scope_files":[{"ops":"edit"}]})",
       "error: json: cannot unmarshal string into field ScopeFileEntry.ops of type []string"},
      {"scope symbols element", reencode<decodeWorkstream>, R"({"scope_symbols":[1]})",
       "error: json: cannot unmarshal number into field Workstream.scope_symbols of type string"},
      {"project member", reencode<decodeProject>, R"({"name":1})",
       "error: json: cannot unmarshal number into field Project.name of type string"},
      {"session ref member", reencode<decodeTaskSessionRef>, R"({"session_id":1})",
       "error: json: cannot unmarshal number into field TaskSessionRef.session_id of type string"},
      {"client heartbeat member", reencode<decodeClientHeartbeatResponse>, R"({"ok":"yes"})",
       "error: json: cannot unmarshal string into field ClientHeartbeatResponse.ok of type bool"},
  };
  expectRecordJson(cases);
}

// Unlike the other records, this one has no error to check: each row states all three members, so
// a bad one can be seen to leave its neighbours alone.
TEST(WorkerHeartbeatResp, EachMemberOnItsOwn) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<std::int64_t> max_workers;
    bool cancel_task;
    const char* generation;
  };
  // max_workers is unset both for the text "3" and for null. cancel_task is a strict boolean, so
  // "yes" leaves it false, although allow_workstreams would take the same text as true. For an
  // input that is no object, every member keeps its default.
  const Case cases[] = {
      {"every member", R"({"max_workers":3,"cancel_task":true,"worker_reset_generation":"g"})", 3,
       true, "g"},
      {"bad max_workers hides nothing",
       R"({"max_workers":"3","cancel_task":true,"worker_reset_generation":"g"})", std::nullopt,
       true, "g"},
      {"bad cancel_task hides nothing",
       R"({"max_workers":null,"cancel_task":"yes","worker_reset_generation":"g"})", std::nullopt,
       false, "g"},
      {"not an object", "[1]", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHeartbeatResp r = decodeWorkerHeartbeatResp(parse(c.in));
    EXPECT_EQ(r.MaxWorkers, c.max_workers);
    EXPECT_EQ(r.CancelTask, c.cancel_task);
    EXPECT_EQ(r.WorkerResetGeneration, c.generation);
  }
}

TEST(OperatorRecords, MembersAndErrors) {
  auto workers =
      decodeWorkers(parse(R"([{"id":"w","project_id":"p","task_id":4,"status":"busy","pid":12}])"));
  ASSERT_TRUE(workers.has_value()) << workers.error().message();
  // Must come before front(), which is undefined on an empty vector.
  ASSERT_EQ(workers->size(), 1u);
  const Worker& w = workers->front();
  // tie holds references to the record's members and compares them with the literals in one step;
  // texts are compared by content because the left side is std::string. The order on both sides
  // must match.
  EXPECT_EQ(std::tie(w.ID, w.ProjectID, w.TaskID, w.Status, w.PID),
            std::make_tuple("w", "p", 4, "busy", 12));

  auto items = decodeMHItems(
      parse(R"([{"id":1,"title":"t","project_id":"p","urgency":"high","status":"open",)"
            R"("task_title":"tt","project_name":"pn","created_at":"c"}])"));
  ASSERT_TRUE(items.has_value()) << items.error().message();
  // at(0) throws on an empty list, so no separate size check is needed before it.
  const MHItem& m = items->at(0);
  EXPECT_EQ(std::tie(m.ID, m.Title, m.ProjectID, m.Urgency, m.Status, m.TaskTitle, m.ProjectName,
                     m.CreatedAt),
            std::make_tuple(1, "t", "p", "high", "open", "tt", "pn", "c"));

  auto entries = decodeActivityEntries(
      parse(R"([{"id":2,"project_id":"p","task_id":3,"worker_id":"w","action":"a","detail":"d",)"
            R"("timestamp":"ts"}])"));
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  const ActivityEntry& e = entries->at(0);
  EXPECT_EQ(std::tie(e.ID, e.ProjectID, e.TaskID, e.WorkerID, e.Action, e.Detail, e.Timestamp),
            std::make_tuple(2, "p", 3, "w", "a", "d", "ts"));

  struct Case {
    const char* name;
    // Result<void> drops the list type, so workers, items and entries can share one table of
    // failures.
    Result<void> got;
    const char* want;
  };
  // Keeps only the outcome of a decode: the error is copied over, and a success becomes an empty
  // result. Generic, because each decode function returns a list of a different record.
  auto status = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The first three rows wrap one bad member in a list, so the error must come from the element
  // and name the record and the member. The last row gives an object where the list belongs, and
  // there the message names the list type, []Worker.
  const Case cases[] = {
      {"worker pid", status(decodeWorkers(parse(R"([{"pid":"12"}])"))),
       "json: cannot unmarshal string into field Worker.pid of type int64"},
      {"item created_at", status(decodeMHItems(parse(R"([{"created_at":1}])"))),
       "json: cannot unmarshal number into field MHItem.created_at of type string"},
      {"entry timestamp", status(decodeActivityEntries(parse(R"([{"timestamp":true}])"))),
       "json: cannot unmarshal bool into field ActivityEntry.timestamp of type string"},
      {"not a list", status(decodeWorkers(parse(R"({})"))),
       "json: cannot unmarshal object into []Worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops here on an unexpected success, because error() may only be called on a result that
    // holds one.
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vexa::api
