/*
 * Checks the kernel's memory of notes, tool-call records and annotations through its public calls,
 * comparing many answers as exact JSON text so that key order and left-out members are tested too.
 * The helpers build a memory from a stored state, a config and a fake clock, which makes ids,
 * timestamps and newest-first order predictable. A typical test adds entries and then reads them
 * back through State, Counts, Search or PromptSection. Tables of named cases cover limits, cuts,
 * paging and settings, and a long pseudo-random run compares the search index kept up to date in
 * place with one rebuilt from the state. The last tests cover the time format and the JSON form of
 * the state with its decode errors.
 */
#include "runtime/memory/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/json.h"
#include "tests/support/test_env.h"

namespace vexa::runtime {
namespace {

using core::OJson;
using std::chrono::system_clock;
using ::testing::ElementsAre;

// A parse failure is reported with the offending text but does not stop the test: the caller goes
// on with a null OJson, so a mistyped literal shows up as failed expectations.
OJson parse(std::string_view text) {
  auto v = core::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(OJson());
}

// A clock that starts at 2024-01-02T03:04:05Z and moves step_ms forward after every
// `every` readings, so tests control order and ties of creation times.
MemoryClock steppingClock(int step_ms = 1, int every = 1) {
  // The state sits behind a shared_ptr so that copies of the closure advance one common clock, and
  // so the lambda can change it without being mutable.
  auto state = std::make_shared<std::pair<system_clock::time_point, int>>(
      system_clock::time_point(std::chrono::seconds(1704164645)), 0);
  return [state, step_ms, every] {
    auto now = state->first;
    // The reading handed out is the one from before the step. With the defaults the readings end
    // in .000, .001, .002; with every = 3, three readings share a time before the clock moves. It
    // is used as a divisor, so every must not be 0.
    if (++state->second % every == 0) state->first += std::chrono::milliseconds(step_ms);
    return now;
  };
}

// The default clock is created anew for each call, because a default argument is evaluated at the
// call, so two memories in one test do not share their time.
KernelMemory newMemory(const KernelMemoryState& state = {}, KernelMemoryConfig config = {},
                       MemoryClock clock = steppingClock()) {
  auto memory = NewKernelMemory(state, config, std::move(clock));
  EXPECT_TRUE(memory.has_value()) << memory.error().message();
  return std::move(*memory);
}

Response okResponse(OJson result) { return Response{.OK = true, .Result = std::move(result)}; }

// OK is left at its default; the records expected for these responses carry no ok member.
Response errorResponse(std::string code, std::string message, JsonValue details = {}) {
  return Response{.Error = KernelError{std::move(code), std::move(message), std::move(details)}};
}

// Folds both outcomes into one string, so a single EXPECT_EQ can check either the exact JSON of a
// success or the code and message of a failure. Error details are not part of the text.
std::string encoded(const HandlerResult& r) {
  if (!r) return "error " + r.error().Code + ": " + r.error().Message;
  return core::encode(**r);
}

// A failed search gives an empty list, just like one without hits, so an expectation that names
// ids also fails when the search returned an error.
std::vector<std::int64_t> itemIds(const HandlerResult& r) {
  std::vector<std::int64_t> out;
  if (!r) return out;
  for (const auto& item : (**r)["items"]) out.push_back(item["id"].get<std::int64_t>());
  return out;
}

// Notes, tool calls and annotations draw from the same sequence: note 0, call 1, annotation 2,
// note 3, which leaves NextID at 4.
TEST(KernelMemory, IdsComeFromOneCounterAcrossLists) {
  auto m = newMemory();
  EXPECT_EQ(encoded(m.AddNote("first")), R"({"accepted":true,"note_id":0,"truncated":false})");
  m.RecordToolCall("read_file", parse(R"({"path":"a"})"), okResponse(OJson("x")));
  // Target 0 means the newest recorded call, not the entry with id 0, which here is a note. That
  // is why the answer names tool call 1.
  EXPECT_EQ(encoded(m.AnnotateToolCall("about a", 0)),
            R"({"accepted":true,"annotation_id":2,"tool_call_id":1,"truncated":false})");
  EXPECT_EQ(encoded(m.AddNote("second")), R"({"accepted":true,"note_id":3,"truncated":false})");
  EXPECT_EQ(m.State().NextID, 4);
  EXPECT_EQ(core::encode(m.Counts()), R"({"annotations":1,"notes":2,"tool_calls":1})");
}

// The counter starts at the larger of the stored next_id and the largest stored id plus one,
// looking at all three lists. Ids 3, 41 and 12 with next_id 7 give 42, so a new entry cannot reuse
// a stored id.
TEST(KernelMemory, NextIdIsFixedUpFromTheStoredLists) {
  struct Case {
    const char* name;
    KernelMemoryState state;
    std::int64_t want;
  };
  const Case cases[] = {
      {"fresh", {}, 0},
      {"stored next_id only", {.NextID = 9}, 9},
      {"largest id 41 with next_id 7",
       {.NextID = 7,
        .Notes = {{.ID = 3, .Kind = "note"}},
        .ToolCalls = {{.ID = 41, .Kind = "tool_call"}},
        .Annotations = {{.ID = 12, .Kind = "annotation"}}},
       42},
      {"gap kept when next_id is larger",
       {.NextID = 100, .Annotations = {{.ID = 41, .Kind = "annotation"}}},
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newMemory(c.state);
    // The id given to the first new note reveals where the counter started.
    auto r = m.AddNote("n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((**r)["note_id"], c.want);
  }
}

// White space at the ends goes before the length is measured, so the 7-byte "  abc \n" fits a cap
// of 5. The marker is added on top of the cap, so a cut text can be longer than max. A cap of 0 or
// below turns cutting off.
TEST(TruncateMemoryText, CutsAtTheByteCap) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t max;
    std::string want;
    bool cut;
  };
  // The cap counts bytes, not characters. The é takes two bytes, c3 a9, so a cap of 2 keeps the a
  // and a lone c3, and the result is then not valid UTF-8.
  const Case cases[] = {
      {"short, trimmed", "  abc \n", 5, "abc", false},
      {"exactly the cap", "abcde", 5, "abcde", false},
      {"longer", "abcdefgh", 5, "abcde...[truncated]", true},
      {"white space at the cut removed", "ab   cdef", 4, "ab...[truncated]", true},
      {"cut inside a character", "a\u00e9b", 2, "a\xc3...[truncated]", true},
      {"no cap", std::string(10000, 'x'), 0, std::string(10000, 'x'), false},
      {"negative cap", "abcdef", -1, "abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = truncateMemoryText(c.text, c.max);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.cut, c.cut);
  }
}

TEST(KernelMemory, LongNotesAreCutWithWarnings) {
  auto m = newMemory();
  // These 5000 bytes exceed the default cap of 4096. The cut keeps the 4000 letters and 96 of the
  // spaces, and the spaces are then trimmed away, so the stored note ends right after the last a.
  std::string text = std::string(4000, 'a') + std::string(200, ' ') + std::string(800, 'b');
  EXPECT_EQ(
      encoded(m.AddNote(text)),
      R"({"accepted":true,"note_id":0,"truncated":true,"truncated_fields":["text"],"warnings":["truncated fields: text"]})");
  auto note = m.State().Notes.at(0);
  EXPECT_EQ(note.Text, std::string(4000, 'a') + "...[truncated]");
  EXPECT_THAT(note.TruncatedFields, ElementsAre("text"));

  // An annotation needs a recorded call to point at. The call takes id 1, so the annotation that
  // follows gets 2.
  m.RecordToolCall("x", {}, okResponse(OJson::object()));
  auto r = m.AnnotateToolCall(std::string(5000, 'c'), 0);
  EXPECT_EQ(
      encoded(r),
      R"({"accepted":true,"annotation_id":2,"tool_call_id":1,"truncated":true,"truncated_fields":["text"],"warnings":["truncated fields: text"]})");
  // With no white space at the cut, all 4096 bytes are kept, which pins the default text cap.
  EXPECT_EQ(m.State().Annotations.at(0).Text, std::string(4096, 'c') + "...[truncated]");

  // Blank text is accepted and uses up an id, and the JSON then has no text member. The time ends
  // in .003 because this is the fourth entry and each one took a single clock reading.
  auto empty = m.AddNote("   ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(core::encode(toJson(m.State().Notes.at(1))),
            R"({"id":3,"kind":"note","created_at":"2024-01-02T03:04:05.003Z"})");
}

// A record keeps compact JSON of the params and the result, cut to ParamsBytes and ResultBytes. An
// error excerpt shares the result cap, and truncated_fields names the parts that were marked.
TEST(KernelMemory, ToolCallRecordsHoldExcerptsAndMarks) {
  KernelMemoryConfig config;
  config.ParamsBytes = 10;
  config.ResultBytes = 12;
  struct Case {
    const char* name;
    JsonValue params;
    Response response;
    std::string want;  // the record without id and created_at
  };
  // An error excerpt is the message, a newline and the details: a text detail goes in as it is,
  // other JSON is encoded, and blank details add nothing. With the cap of 12, "bad" and the
  // newline leave room for 01234567. An error of exactly 12 bytes is marked although no suffix is
  // added. Absent params are left out, while an absent result is written as null.
  const Case cases[] = {
      {"small success", parse(R"({"p":1})"), okResponse(parse(R"({"r":2})")),
       R"({"kind":"tool_call","method":"m","params_excerpt":"{\"p\":1}","result_excerpt":"{\"r\":2}","ok":true})"},
      {"absent result is null",
       {},
       Response{.OK = true},
       R"({"kind":"tool_call","method":"m","result_excerpt":"null","ok":true})"},
      {"params and result cut", parse(R"({"path":"abcdefgh"})"),
       okResponse(parse(R"({"content":"0123456789"})")),
       R"({"kind":"tool_call","method":"m","params_excerpt":"{\"path\":\"a...[truncated]","result_excerpt":"{\"content\":\"...[truncated]","ok":true,"truncated_fields":["params","result"]})"},
      {"error without details",
       {},
       errorResponse("c", "bad path"),
       R"({"kind":"tool_call","method":"m","error_excerpt":"bad path"})"},
      {"error with a text detail",
       {},
       errorResponse("c", "bad", OJson("no such")),
       R"({"kind":"tool_call","method":"m","error_excerpt":"bad\nno such"})"},
      {"error with blank details",
       {},
       errorResponse("c", "bad", OJson(" \n")),
       R"({"kind":"tool_call","method":"m","error_excerpt":"bad"})"},
      {"error with an object detail",
       {},
       errorResponse("c", "no", parse(R"({"a":1})")),
       R"({"kind":"tool_call","method":"m","error_excerpt":"no\n{\"a\":1}"})"},
      {"error filling the cap exactly is marked",
       {},
       errorResponse("c", "123456789012"),
       R"({"kind":"tool_call","method":"m","error_excerpt":"123456789012","truncated_fields":["error"]})"},
      {"details cut", parse("[1]"), errorResponse("c", "bad", OJson("0123456789abc")),
       R"({"kind":"tool_call","method":"m","params_excerpt":"[1]","error_excerpt":"bad\n01234567...[truncated]","truncated_fields":["error"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newMemory({}, config);
    // The method is passed with spaces around it while the wanted records hold a plain m, so each
    // case also checks that names are trimmed.
    m.RecordToolCall(" m ", c.params, c.response);
    auto state = m.State();
    ASSERT_EQ(state.ToolCalls.size(), 1u);
    OJson record = toJson(state.ToolCalls[0]);
    record.erase("id");
    record.erase("created_at");
    EXPECT_EQ(core::encode(record), c.want);
  }
}

TEST(KernelMemory, ErrorMarkFollowsTheCut) {
  KernelMemoryConfig config;
  config.ResultBytes = 0;  // no cap: nothing is cut, so nothing is marked
  auto m = newMemory({}, config);
  m.RecordToolCall("m", {}, errorResponse("c", std::string(20000, 'e'), OJson("d")));
  auto call = m.State().ToolCalls.at(0);
  EXPECT_EQ(call.ErrorExcerpt, std::string(20000, 'e') + "\nd");
  EXPECT_TRUE(call.TruncatedFields.empty());

  // A cut whose trimmed excerpt ends up shorter than the cap is still a cut.
  config.ResultBytes = 40;
  // The 53-byte message is cut to "ab" and 38 spaces, and trimming leaves 2 bytes. Comparing the
  // length of the finished excerpt with the cap would therefore miss this cut.
  auto w = newMemory({}, config);
  w.RecordToolCall("m", {}, errorResponse("c", "ab" + std::string(50, ' ') + "c"));
  call = w.State().ToolCalls.at(0);
  EXPECT_EQ(call.ErrorExcerpt, "ab...[truncated]");
  EXPECT_THAT(call.TruncatedFields, ElementsAre("error"));
}

// The memory's own methods are recognised by their trimmed names and skipped before an id is
// taken, so NextID stays 0.
TEST(KernelMemory, MemoryMethodsAreNotRecorded) {
  auto m = newMemory();
  for (const char* method : {"add_note", " search_memory ", "annotate_tool_call"}) {
    m.RecordToolCall(method, {}, okResponse(OJson::object()));
  }
  EXPECT_TRUE(m.State().ToolCalls.empty());
  EXPECT_EQ(m.State().NextID, 0);
}

// Targets of 0 and below count back from the newest record, and positive ones are ids. With
// records 0, 1 and 2, target 0 gives 2, -1 gives 1, -2 gives 0 and -3 finds nothing. The record
// with id 0 can therefore be reached only by counting back.
TEST(KernelMemory, AnnotationTargets) {
  struct Case {
    const char* name;
    int calls;  // tool-call records made first; their ids are 0..calls-1
    std::int64_t target;
    std::int64_t want;  // -1: tool_call_not_found
  };
  // The smallest int64 has no positive counterpart, so turning it into an index by plain negation
  // would overflow. That row checks that it is simply not found.
  const Case cases[] = {
      {"0 is the newest", 3, 0, 2},
      {"-1 is the one before", 3, -1, 1},
      {"the oldest", 3, -2, 0},
      {"beyond the oldest", 3, -3, -1},
      {"far beyond", 3, std::numeric_limits<std::int64_t>::min(), -1},
      {"absolute id", 3, 1, 1},
      {"unknown id", 3, 7, -1},
      {"no records", 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newMemory();
    for (int i = 0; i < c.calls; ++i) m.RecordToolCall("m", {}, okResponse(OJson(i)));
    auto r = m.AnnotateToolCall("n", c.target);
    if (c.want < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Code, "tool_call_not_found");
      EXPECT_EQ(r.error().Message, "no matching non-memory tool call is available to annotate");
      // A refused annotation must leave nothing behind in the list.
      EXPECT_TRUE(m.State().Annotations.empty());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((**r)["tool_call_id"], c.want);
      EXPECT_EQ(m.State().Annotations.at(0).ToolCallID, c.want);
    }
  }
}

TEST(KernelMemory, LimitsDropTheOldestEntries) {
  auto m = newMemory();  // default limits
  // Makes 1001 records against the default limit of 1000, so exactly one, id 0, is dropped.
  for (int i = 0; i <= 1000; ++i) m.RecordToolCall("call", {}, okResponse(OJson(i)));
  auto state = m.State();
  ASSERT_EQ(state.ToolCalls.size(), 1000u);
  EXPECT_EQ(state.ToolCalls.front().ID, 1);
  EXPECT_EQ(state.ToolCalls.back().ID, 1000);

  KernelMemoryConfig config;
  config.MaxNotes = 2;
  config.MaxToolCalls = 1;
  config.MaxAnnotations = 2;
  auto small = newMemory({}, config);
  (void)small.AddNote("alpha one");                        // 0
  (void)small.AddNote("alpha two");                        // 1
  (void)small.AddNote("alpha three");                      // 2
  small.RecordToolCall("beta", {}, okResponse(OJson(1)));  // 3
  (void)small.AnnotateToolCall("gamma a", 0);              // 4
  small.RecordToolCall("beta", {}, okResponse(OJson(2)));  // 5, drops 3
  (void)small.AnnotateToolCall("gamma b", 0);              // 6
  (void)small.AnnotateToolCall("gamma c", 0);              // 7, drops 4
  auto s = small.State();
  EXPECT_EQ(core::encode(small.Counts()), R"({"annotations":2,"notes":2,"tool_calls":1})");
  EXPECT_EQ(s.ToolCalls.at(0).ID, 5);
  // The oldest annotation left is number 6, made when call 5 was already the newest.
  EXPECT_EQ(s.Annotations.at(0).ToolCallID, 5);
  // Dropped entries must leave the index as well as the list: note 0, call 3 and annotation 4
  // match these queries by their text but may no longer be found.
  EXPECT_THAT(itemIds(small.Search("alpha", "note", 0, 0)), ElementsAre(2, 1));
  EXPECT_THAT(itemIds(small.Search("beta", "tool_call", 0, 0)), ElementsAre(5));
  EXPECT_THAT(itemIds(small.Search("gamma", "annotation", 0, 0)), ElementsAre(7, 6));

  // Annotations of a dropped record stay.
  config.MaxToolCalls = 1;
  // A limit of 0 means no limit here, not an empty list, as the annotation read back below shows.
  config.MaxAnnotations = 0;
  auto keep = newMemory({}, config);
  keep.RecordToolCall("m", {}, okResponse(OJson(1)));
  (void)keep.AnnotateToolCall("about the first", 0);
  keep.RecordToolCall("m", {}, okResponse(OJson(2)));
  // ToolCallID still names call 0, which was dropped when call 2 arrived. Whoever follows this id
  // must be ready to find no record.
  EXPECT_EQ(keep.State().Annotations.at(0).ToolCallID, 0);
  EXPECT_EQ(keep.State().ToolCalls.at(0).ID, 2);
}

// The kind is trimmed and then matched exactly, and an empty one means note. The memory holds
// nothing, so accepted searches have no hits and the kind echoed in the result is what shows which
// list was chosen.
TEST(KernelMemory, SearchValidatesQueryAndKind) {
  struct Case {
    const char* name;
    std::string query;
    std::string kind;
    std::string want;
  };
  const Case cases[] = {
      {"empty kind searches notes", "alpha", "", "note"},
      {"kind trimmed", "alpha", " tool_call ", "tool_call"},
      {"annotation", "alpha", "annotation", "annotation"},
      {"kind is case-sensitive", "alpha", "Note",
       "error invalid_kind: kind must be note, annotation, or tool_call"},
      {"plural kind", "alpha", "notes",
       "error invalid_kind: kind must be note, annotation, or tool_call"},
      {"blank query", " \t", "note", "error invalid_query: query is required"},
  };
  auto m = newMemory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.Search(c.query, c.kind, 0, 0);
    EXPECT_EQ(r ? (**r)["kind"].get<std::string>() : encoded(r), c.want);
  }
}

TEST(KernelMemory, SearchPages) {
  KernelMemoryConfig config;
  auto m = newMemory({}, config);
  // The 72 notes stay below the default limit of 500, so none is dropped and the totals are exact.
  // The matching notes get ids 0 to 11.
  for (int i = 0; i < 12; ++i) (void)m.AddNote("match " + std::to_string(i));
  for (int i = 0; i < 60; ++i) (void)m.AddNote("filler " + std::to_string(i));

  struct Case {
    const char* name;
    std::string query;
    std::int64_t limit;
    std::int64_t offset;
    std::size_t items;
    bool has_more;
    std::int64_t next_offset;
    std::int64_t total;
  };
  // next_offset is the offset, held between 0 and the total, plus the number of items returned.
  // Offset 10 with limit 5 finds 2 of the 12 matches and gives 12. Offset 20 also gives 12, and so
  // does the largest int64, which would overflow if the limit were added to it unchecked.
  const Case cases[] = {
      {"default page size", "match", 0, 0, 10, true, 10, 12},
      {"limit 5 offset 10", "match", 5, 10, 2, false, 12, 12},
      {"offset beyond the end", "match", 5, 20, 0, false, 12, 12},
      {"negative offset", "match", 5, -4, 5, true, 5, 12},
      {"limit 500 capped at 50", "filler", 500, 0, 50, true, 50, 60},
      {"huge offset", "match", 5, std::numeric_limits<std::int64_t>::max(), 0, false, 12, 12},
      {"no match", "nothing", 5, 0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.Search(c.query, "note", c.limit, c.offset);
    ASSERT_TRUE(r.has_value());
    const OJson& v = **r;
    EXPECT_EQ(v["items"].size(), c.items);
    EXPECT_EQ(v["has_more"], c.has_more);
    EXPECT_EQ(v["next_offset"], c.next_offset);
    EXPECT_EQ(v["total_matches"], c.total);
    // The hint to fetch another page must appear exactly when there is one.
    EXPECT_EQ(v.contains("message"), c.has_more);
  }

  // Newest first, and the exact result object.
  auto r = m.Search(" match ", "", 3, 1);
  // Offset 1 skips the newest match, id 11, and the limit of 3 then takes 10, 9 and 8.
  EXPECT_THAT(itemIds(r), ElementsAre(10, 9, 8));
  // The members of the result are in alphabetical order while those of an item are not. Comparing
  // the encoded text fixes both orders as well as the wording of the message.
  EXPECT_EQ(
      encoded(m.Search("match", "", 1, 0)),
      R"({"has_more":true,"items":[{"id":11,"kind":"note","created_at":"2024-01-02T03:04:05.011Z","text":"match 11"}],"kind":"note","message":"More memory matches exist. Refine the query or call search_memory again with next_offset.","next_offset":1,"query":"match","total_matches":12})");
}

// A requested limit below 1 is replaced by SearchLimit, and a SearchLimit below 1 by 10.
// SearchLimitMax is applied afterwards, so a default of 20 with a maximum of 4 gives 4. A maximum
// of 0 means none.
TEST(KernelMemory, SearchPageSizeSettings) {
  struct Case {
    const char* name;
    std::int64_t search_limit;
    std::int64_t search_limit_max;
    std::int64_t limit;
    std::size_t want;
  };
  const Case cases[] = {
      {"configured default", 3, 50, 0, 3},
      {"default below 1 means 10", 0, 50, -1, 10},
      {"no maximum", 10, 0, 70, 70},
      {"maximum applies to the default too", 20, 4, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelMemoryConfig config;
    config.SearchLimit = c.search_limit;
    config.SearchLimitMax = c.search_limit_max;
    auto m = newMemory({}, config);
    // With 80 matches the largest page wanted, 70, is bounded by the settings and not by a lack of
    // notes.
    for (int i = 0; i < 80; ++i) (void)m.AddNote("word");
    auto r = m.Search("word", "note", c.limit, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((**r)["items"].size(), c.want);
  }
}

TEST(KernelMemory, NewestFirstFollowsTheTimeNotTheText) {
  // Fractions lose their trailing zeros, so the texts alone would sort 05Z before 05.5Z and
  // 05.1Z before 05.12Z.
  KernelMemoryState state;
  const char* times[] = {"2024-01-02T03:04:05.12Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:06Z",
                         "2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.5Z"};
  for (int i = 0; i < 5; ++i) {
    state.Notes.push_back({.ID = i, .Kind = "note", .CreatedAt = times[i], .Text = "word"});
  }
  KernelMemoryConfig config;
  config.PromptRecentNotes = 2;
  auto m = newMemory(state, config);
  // By time the order is :06 (id 2), .5 (4), .12 (0), .1 (3) and then the whole second (1).
  EXPECT_THAT(itemIds(m.Search("word", "note", 0, 0)), ElementsAre(2, 4, 0, 3, 1));
  // The prompt picks its recent notes by the same time order and not by their place in the list,
  // so a count of 2 shows ids 2 and 4.
  EXPECT_THAT(m.PromptSection(), ::testing::EndsWith("  - note #2: word\n  - note #4: word"));
}

TEST(KernelMemory, EqualTimesKeepRelevanceOrder) {
  auto m = newMemory({}, {}, steppingClock(1, 100));  // all entries share one time
  (void)m.AddNote("alpha and some other words that dilute it");
  (void)m.AddNote("alpha alpha");
  (void)m.AddNote("beta");
  // Time decides first and relevance only breaks ties. Note 1 repeats the word in a short text, so
  // it ranks above the long note 0.
  EXPECT_THAT(itemIds(m.Search("alpha", "note", 0, 0)), ElementsAre(1, 0));
}

TEST(KernelMemory, SearchKeepsTheMostRelevantHits) {
  // 5001 matching notes: the least relevant one, the oldest, falls beyond the 5000 hits.
  KernelMemoryState state;
  auto base = system_clock::time_point(std::chrono::seconds(1704164645));
  std::string diluted = "word";
  for (int i = 0; i < 40; ++i) diluted += " filler" + std::to_string(i);
  // Creation times rise with the id, so newest first is the same as descending id.
  for (int i = 0; i <= 5000; ++i) {
    state.Notes.push_back({.ID = i,
                           .Kind = "note",
                           .CreatedAt = formatKernelMemoryTime(base + std::chrono::milliseconds(i)),
                           .Text = i == 0 ? diluted : "word"});
  }
  KernelMemoryConfig config;
  // Zero lifts the note limit; the default of 500 is far below the 5001 notes loaded here.
  config.MaxNotes = 0;
  auto m = newMemory(state, config);
  // Asks for the last 50 of the 5000 hits. The hits are chosen by relevance before they are put in
  // time order, so note 0 is lost and the page ends with id 1. total_matches counts the hits that
  // were kept, not all 5001 matching notes.
  auto r = m.Search("word", "note", 50, 4950);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((**r)["total_matches"], 5000);
  EXPECT_EQ((**r)["items"].back()["id"], 1);
}

// Recorded calls wait for the index until a search needs them: a search right after a run of
// records finds every one of them, and the records a full list dropped meanwhile are gone.
TEST(KernelMemory, SearchRightAfterRecordsSeesThemAll) {
  struct Case {
    const char* name;
    std::int64_t max_tool_calls;
    int recorded;
    std::vector<std::int64_t> want;  // ids found, newest first
  };
  const Case cases[] = {
      {"nothing dropped", 0, 5, {4, 3, 2, 1, 0}},
      {"oldest dropped", 3, 5, {4, 3, 2}},
      {"all but one dropped", 1, 6, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelMemoryConfig config;
    config.MaxToolCalls = c.max_tool_calls;
    auto m = newMemory({}, config);
    for (int i = 0; i < c.recorded; ++i) {
      // The searched word is only in the result, so a hit proves that the result excerpt is
      // indexed.
      m.RecordToolCall("read_file", parse(R"({"path":"a.txt"})"),
                       okResponse(OJson("needle " + std::to_string(i))));
    }
    EXPECT_THAT(itemIds(m.Search("needle", "tool_call", 50, 0)),
                ::testing::ElementsAreArray(c.want));
    EXPECT_EQ(m.State().ToolCalls.size(), c.want.size());
    // A search sees later records too, and what drops them.
    m.RecordToolCall("read_file", {}, okResponse(OJson("needle late")));
    auto ids = itemIds(m.Search("needle", "tool_call", 50, 0));
    ASSERT_FALSE(ids.empty());
    // Ids start at 0 and nothing but calls is recorded, so the late record's id equals the number
    // recorded before it.
    EXPECT_EQ(ids.front(), c.recorded);
    // One more hit than before unless the limit prevents it: without a limit 5 becomes 6, while a
    // limit of 3 keeps it at 3.
    EXPECT_EQ(ids.size(), c.max_tool_calls > 0
                              ? std::min<std::size_t>(c.want.size() + 1, c.max_tool_calls)
                              : c.want.size() + 1);
  }
}

// The index is kept up to date change by change; it must answer exactly like one rebuilt
// from the state.
TEST(KernelMemory, IncrementalIndexMatchesARebuild) {
  // The mix of letter cases, an underscore, a digit and an accented letter gives the splitting and
  // matching of words varied input.
  const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta", "read_file",
                                          "the",   "Retry", "café",  "x1",    "NEAR"};
  KernelMemoryConfig config;
  // The limits are far below what 300 steps add, so entries are dropped throughout the run and
  // removal from the index is tested as much as insertion.
  config.MaxNotes = 15;
  config.MaxToolCalls = 20;
  config.MaxAnnotations = 10;
  // Without a page maximum the limit of 1000 used below returns all hits, so whole result lists
  // are compared.
  config.SearchLimitMax = 0;
  // A hand-edited state with ids repeated inside a list and across lists, one note filed
  // among the tool calls, and the tool calls at their limit, so the first recorded call
  // drops the misfiled note and the other note with its id takes its place in the index.
  KernelMemoryState start{
      .NextID = 3,
      .Notes = {{.ID = 1, .Kind = "note", .CreatedAt = "2024", .Text = "alpha old"},
                {.ID = 1, .Kind = "note", .CreatedAt = "2024", .Text = "beta duplicate"}},
      .ToolCalls = {{.ID = 1, .Kind = "note", .CreatedAt = "2024", .Text = "gamma misfiled"}},
      .Annotations = {{.ID = 2, .Kind = "annotation", .CreatedAt = "2024", .Text = "delta"}},
  };
  for (int i = 0; i < 19; ++i) {
    start.ToolCalls.push_back(
        {.ID = 100 + i, .Kind = "tool_call", .CreatedAt = "2024", .Method = "alpha"});
  }
  // The fixed seed lets a failing step be reproduced. All random choices draw from this one
  // generator, so an added or removed draw changes each step after it.
  std::mt19937 rng(20240102);
  auto text = [&] {
    std::string out;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) out += words[rng() % words.size()] + " ";
    return out;
  };
  // Three readings share each millisecond, so entries with equal times occur and their order by
  // relevance is compared too.
  auto m = newMemory(start, config, steppingClock(1, 3));
  for (int step = 0; step < 300; ++step) {
    // Values 2 and 3 both reach the default branch, so about half of the steps record a call, and
    // about a third of those record an error.
    switch (rng() % 4) {
      case 0:
        (void)m.AddNote(text());
        break;
      case 1:
        (void)m.AnnotateToolCall(text(), -static_cast<std::int64_t>(rng() % 3));
        break;
      default:
        if (rng() % 3 == 0) {
          m.RecordToolCall(words[rng() % words.size()], {}, errorResponse("c", text()));
        } else {
          // None of the words holds a quote or backslash, so the text can be put into a JSON
          // literal without escaping.
          m.RecordToolCall(words[rng() % words.size()], parse("{\"q\":\"" + text() + "\"}"),
                           okResponse(OJson(text())));
        }
    }
    // Searches at irregular steps too: indexing waits for them, so every mix of waiting,
    // dropped and indexed entries meets a search somewhere.
    if (step % 25 != 24 && rng() % 6 != 0) continue;
    // Reached on steps 24, 49 and so on up to 299, and on about one in six of the others. The
    // second memory starts from the current entries and has seen none of the earlier changes,
    // which makes it the reference.
    auto rebuilt = newMemory(m.State(), config);
    for (const char* kind : {"note", "tool_call", "annotation"}) {
      for (const char* query : {"alpha", "beta gamma", "read_file", "retry CAFÉ", "near x1",
                                "delta the", "tool_call"}) {
        SCOPED_TRACE(std::string(kind) + " " + query + " step " + std::to_string(step));
        EXPECT_EQ(encoded(m.Search(query, kind, 1000, 0)),
                  encoded(rebuilt.Search(query, kind, 1000, 0)));
      }
    }
  }
}

TEST(KernelMemory, PromptSection) {
  struct Case {
    const char* name;
    std::optional<std::string> recent;  // VT_KERNEL_PROMPT_RECENT_NOTES
    std::optional<std::string> bytes;   // VT_KERNEL_PROMPT_MEMORY_BYTES
    std::string want_tail;
  };
  const std::string head =
      "Kernel memory:\n- notes: 3\n- tool calls: 1\n- annotations: 0\n"
      "- memory tool calls are not recorded in tool-call history to avoid circular memory "
      "traces\n"
      "- context-window strategy: actively use memory. Add notes for durable findings, "
      "annotate important non-memory tool calls, and search memory before rereading or "
      "rediscovering prior work.\n"
      "- recent notes:\n";
  // A count that is not a number falls back to the default, and a negative one acts like 0. The
  // same row sets the byte cap to 0, and the section still comes out whole, so 0 means no cap
  // there too.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt,
       "  - note #3: third\n  - note #2: second\n    line two\n  - note #0: first"},
      {"two recent notes", "2", std::nullopt,
       "  - note #3: third\n  - note #2: second\n    line two"},
      {"zero lists none", "0", std::nullopt, "  - (none)"},
      {"negative lists none", "-5", std::nullopt, "  - (none)"},
      {"not a number uses the default", "many", "0",
       "  - note #3: third\n  - note #2: second\n    line two\n  - note #0: first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables must be in place before DefaultKernelMemoryConfig reads them, so both guards
    // come ahead of the memory.
    testing::ScopedEnv recent("VT_KERNEL_PROMPT_RECENT_NOTES", c.recent);
    testing::ScopedEnv bytes("VT_KERNEL_PROMPT_MEMORY_BYTES", c.bytes);
    auto m = newMemory({}, DefaultKernelMemoryConfig());
    (void)m.AddNote("first");
    // The call takes id 1 between the notes, which is why the wanted notes are numbered 0, 2 and
    // 3.
    m.RecordToolCall("m", {}, okResponse(OJson(1)));
    (void)m.AddNote("  second\n    line two  ");
    (void)m.AddNote("third");
    EXPECT_EQ(m.PromptSection(), head + c.want_tail);
  }

  {
    testing::ScopedEnv bytes("VT_KERNEL_PROMPT_MEMORY_BYTES", "16");
    auto m = newMemory({}, DefaultKernelMemoryConfig());
    // The heading is 14 bytes, and the newline and the first dash make 16, so the cut falls inside
    // the first list line.
    EXPECT_EQ(m.PromptSection(), "Kernel memory:\n-...[truncated]");
  }

  // An absent memory gives no section at all, not a heading with zero counts.
  EXPECT_EQ(KernelMemory().PromptSection(), "");
  KernelMemoryState state{.Notes = {{.ID = 4, .Kind = "note", .CreatedAt = "x", .Text = "kept"}}};
  // The free function renders a stored state without a memory object. The created_at here is not a
  // time, and the note is listed all the same.
  EXPECT_THAT(KernelMemoryPromptSection(state), ::testing::HasSubstr("  - note #4: kept"));
}

// A default-constructed KernelMemory has nothing behind it. Calls that return a result fail with
// memory_unavailable, RecordToolCall does nothing, and State and Counts answer as if empty, so
// none of these needs a check of available() first.
TEST(KernelMemory, AbsentMemory) {
  KernelMemory m;
  EXPECT_FALSE(m.available());
  EXPECT_EQ(encoded(m.AddNote("x")), "error memory_unavailable: kernel memory is unavailable");
  EXPECT_EQ(encoded(m.AnnotateToolCall("x", 0)),
            "error memory_unavailable: kernel memory is unavailable");
  EXPECT_EQ(encoded(m.Search("x", "", 0, 0)),
            "error memory_unavailable: kernel memory is unavailable");
  m.RecordToolCall("m", {}, okResponse(OJson(1)));
  EXPECT_EQ(m.State(), KernelMemoryState{});
  EXPECT_EQ(core::encode(m.Counts()), R"({"annotations":0,"notes":0,"tool_calls":0})");
}

TEST(DefaultKernelMemoryConfig, ReadsTheEnvironment) {
  struct Case {
    const char* var;
    const char* value;
    std::int64_t KernelMemoryConfig::*field;
    std::int64_t want;
  };
  // White space around a number is ignored and text that is not a number gives the default, here
  // 500. The values 0 and -1 are kept as given and not replaced by the default.
  const Case cases[] = {
      {"VT_KERNEL_MEMORY_MAX_NOTES", "abc", &KernelMemoryConfig::MaxNotes, 500},
      {"VT_KERNEL_MEMORY_MAX_NOTES", " 7 ", &KernelMemoryConfig::MaxNotes, 7},
      {"VT_KERNEL_MEMORY_MAX_TOOL_CALLS", "-1", &KernelMemoryConfig::MaxToolCalls, -1},
      {"VT_KERNEL_MEMORY_MAX_ANNOTATIONS", "3", &KernelMemoryConfig::MaxAnnotations, 3},
      {"VT_KERNEL_MEMORY_TEXT_BYTES", "0", &KernelMemoryConfig::TextBytes, 0},
      {"VT_KERNEL_MEMORY_PARAMS_BYTES", "11", &KernelMemoryConfig::ParamsBytes, 11},
      {"VT_KERNEL_MEMORY_RESULT_BYTES", "12", &KernelMemoryConfig::ResultBytes, 12},
      {"VT_KERNEL_MEMORY_SEARCH_LIMIT", "13", &KernelMemoryConfig::SearchLimit, 13},
      {"VT_KERNEL_MEMORY_SEARCH_LIMIT_MAX", "14", &KernelMemoryConfig::SearchLimitMax, 14},
      {"VT_KERNEL_PROMPT_RECENT_NOTES", "15", &KernelMemoryConfig::PromptRecentNotes, 15},
      {"VT_KERNEL_PROMPT_MEMORY_BYTES", "16", &KernelMemoryConfig::PromptMaxBytes, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    testing::ScopedEnv env(c.var, c.value);
    // Member access binds tighter than .*, so this reads the field that c.field points at from a
    // config built while the variable is set.
    EXPECT_EQ(DefaultKernelMemoryConfig().*c.field, c.want);
  }
}

TEST(KernelMemoryTime, FormatsRfc3339InUtc) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point t;
    std::string want;
  };
  auto base = system_clock::time_point(seconds(1704164645));
  // Trailing zeros of the fraction are dropped, and the dot goes with them when nothing is left:
  // 120 ms gives .12 and a whole second has no fraction. The nanosecond row needs a system_clock
  // that counts nanoseconds, since a time point does not convert implicitly to a coarser one.
  const Case cases[] = {
      {"whole second", base, "2024-01-02T03:04:05Z"},
      {"trailing zeros dropped", base + milliseconds(120), "2024-01-02T03:04:05.12Z"},
      {"nanoseconds", base + nanoseconds(1), "2024-01-02T03:04:05.000000001Z"},
      {"epoch", system_clock::time_point(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatKernelMemoryTime(c.t), c.want);
  }
  // The current time cannot be compared exactly, so the pattern checks its form, including that a
  // fraction ends in a digit other than 0.
  EXPECT_THAT(kernelMemoryTime(),
              ::testing::MatchesRegex(
                  "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]*[1-9])?Z$"));
}

TEST(KernelMemoryState, JsonForm) {
  // next_id is written even when it is 0, while empty lists are left out.
  EXPECT_EQ(core::encode(toJson(KernelMemoryState{})), R"({"next_id":0})");
  // Encoding the decoded state must give back the same text, so this literal also fixes the order
  // of the members. Each optional member is filled in at least once.
  const std::string full =
      R"({"next_id":9,"notes":[{"id":1,"kind":"note","created_at":"t1","text":"n"}],)"
      R"("tool_calls":[{"id":2,"kind":"tool_call","created_at":"t2","method":"m","params_excerpt":"{}","result_excerpt":"1","error_excerpt":"e","ok":true,"truncated_fields":["params","result"]}],)"
      R"("annotations":[{"id":3,"kind":"annotation","created_at":"t3","text":"a","tool_call_id":2}]})";
  auto state = decodeKernelMemoryState(parse(full));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(core::encode(toJson(*state)), full);

  // A list given as null counts as empty and an unknown member is ignored, so nothing but next_id
  // remains.
  auto nulls = decodeKernelMemoryState(
      parse(R"({"next_id":4,"notes":null,"tool_calls":null,"annotations":[],"extra":1})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, KernelMemoryState{.NextID = 4});

  for (const char* bad :
       {R"({"next_id":"1"})", R"({"notes":{}})", R"({"notes":[{"id":1.5}]})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeKernelMemoryState(parse(bad)).has_value());
  }
}

// Fixes the exact wording. A wrong type inside an entry names the entry type and its field, while
// a wrong container names only the type it was meant for. Numbers are reported as "number" whether
// whole or fractional, so 1.5 for an id and 1 for ok read alike.
TEST(KernelMemoryState, DecodeErrors) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"next_id as text", R"({"next_id":"1"})",
       "json: cannot unmarshal string into field KernelMemoryState.next_id of type int64"},
      {"list not a list", R"({"notes":{}})",
       "json: cannot unmarshal object into []KernelMemoryEntry"},
      {"fractional id", R"({"notes":[{"id":1.5}]})",
       "json: cannot unmarshal number into field KernelMemoryEntry.id of type int64"},
      {"ok as a number", R"({"tool_calls":[{"ok":1}]})",
       "json: cannot unmarshal number into field KernelMemoryEntry.ok of type bool"},
      {"truncated field not text", R"({"annotations":[{"truncated_fields":[1]}]})",
       "json: cannot unmarshal number into field KernelMemoryEntry.truncated_fields of type "
       "string"},
      {"not an object", "[]", "json: cannot unmarshal array into KernelMemoryState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = decodeKernelMemoryState(parse(c.in));
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vexa::runtime
