/*
 * Feeds event streams to SseParser and compares the events, retry time and last id that come out
 * with a table. Each input goes in whole, cut in two at every offset, and one byte at a time, so
 * state carried between Feed calls has to survive a cut inside a field name, a CRLF or a
 * byte-order mark. Two further tests cover what Finish resets and what it keeps.
 */
#include "core/sse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vexa::core {

// Stands outside the unnamed namespace so that argument-dependent lookup finds it when whole
// vectors of events are compared. A field added to SseEvent must be added here, or the tests will
// not notice it differing.
bool operator==(const SseEvent& a, const SseEvent& b) {
  return a.type == b.type && a.data == b.data && a.id == b.id && a.truncated == b.truncated;
}
// GoogleTest calls this for a failed comparison; PrintToString quotes and escapes the strings,
// which keeps line feeds in the data visible.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(e.type) << ", " << ::testing::PrintToString(e.data)
      << ", id " << ::testing::PrintToString(e.id) << (e.truncated ? ", truncated" : "") << "}";
}

namespace {

struct Parsed {
  std::vector<SseEvent> events;
  std::optional<std::chrono::milliseconds> retry;
  std::string last_id;
};

// Finish runs before the results are read, so an event without its blank line is dropped, while
// the retry time and last id outlive it.
Parsed parse(std::size_t max, const std::vector<std::string_view>& chunks) {
  SseParser sse(max);
  Parsed out;
  // The event is copied because the parser's own one is gone once the callback returns.
  for (auto chunk : chunks) sse.Feed(chunk, [&](const SseEvent& e) { out.events.push_back(e); });
  sse.Finish();
  out.retry = sse.retry();
  out.last_id = sse.lastEventId();
  return out;
}

SseEvent ev(std::string type, std::string data, std::string id = "", bool truncated = false) {
  return SseEvent{std::move(type), std::move(data), std::move(id), truncated};
}

TEST(SseParser, EventsAreTheSameHoweverTheStreamIsSplit) {
  using std::chrono::milliseconds;
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A row with a NUL needs the s suffix on its literal: converted from a plain one, the string
    // would end at the NUL.
    std::string in;
    std::vector<SseEvent> want;
    // No row that keeps this default reaches it; the rows about cutting set 16.
    std::size_t max = 64;
    std::optional<milliseconds> retry = std::nullopt;
    std::string last_id = "";
  };
  // With a cap of 16, a cut line keeps 16 bytes including "data: ", which leaves 10 of data. Over
  // several lines the cap counts the joined data: 10 bytes, 1 line feed, then 5 of the next line,
  // and the third line is dropped. A cut id marks its event truncated although the data is whole,
  // and the earlier id 1 stays.
  const Case cases[] = {
      {"one event", "data: hello\n\n", {ev("message", "hello")}},
      {"type, id and data over several lines",
       "event: update\nid: 7\ndata: a\ndata: b\n\n",
       {ev("update", "a\nb", "7")},
       64,
       std::nullopt,
       "7"},
      {"CRLF lines and no blank after the colon", "data:x\r\nevent:t\r\n\r\n", {ev("t", "x")}},
      {"only one leading blank is removed", "data:  two\n\n", {ev("message", " two")}},
      {"comments and unknown fields are ignored",
       ": keep-alive\nfoo: bar\ndata: y\n:\n\n",
       {ev("message", "y")}},
      {"a field without a colon has an empty value",
       "data\n\ndata:\ndata:\n\n",
       {ev("message", ""), ev("message", "\n")}},
      {"no data, no event; the type does not carry over",
       "event: lost\nid: 1\n\ndata: z\n\n",
       {ev("message", "z", "1")},
       64,
       std::nullopt,
       "1"},
      {"the id stays until changed; an empty id clears it",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {ev("message", "a", "1"), ev("message", "b", "1"), ev("message", "c", "")}},
      {"an id holding NUL is ignored",
       "id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {ev("message", "a", "5"), ev("message", "b", "5")},
       64,
       std::nullopt,
       "5"},
      {"byte-order mark before the first line",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {ev("message", "bom")}},
      {"an event without its blank line at the end is dropped",
       "data: a\n\ndata: b\n",
       {ev("message", "a")}},
      {"retry in milliseconds; a bad value is ignored",
       "retry: 1500\ndata: r\n\nretry: 2x\nretry: -5\nretry:\n\n",
       {ev("message", "r")},
       64,
       milliseconds(1500)},
      {"a long line is cut to the cap and flagged",
       "data: 0123456789abcdefXYZ\n\ndata: ok\n\n",
       {ev("message", "0123456789", "", true), ev("message", "ok")},
       16},
      {"data over several lines is capped as a whole",
       "data: 0123456789\ndata: 0123456789\ndata: more\n\ndata: ok\n\n",
       {ev("message", "0123456789\n01234", "", true), ev("message", "ok")},
       16},
      {"a cut id is not taken",
       "id: 1\n\nid: 0123456789abcdefgh\ndata: a\n\n",
       {ev("message", "a", "1", true)},
       16,
       std::nullopt,
       "1"},
      {"a long comment is harmless",
       ": 0123456789012345678901234567890123456789\ndata: a\n\n",
       {ev("message", "a")},
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view in = c.in;
    Parsed whole = parse(c.max, {in});
    EXPECT_EQ(whole.events, c.want);
    EXPECT_EQ(whole.retry, c.retry);
    EXPECT_EQ(whole.last_id, c.last_id);
    // Both ends are included, so an empty first or second piece is tried too.
    for (std::size_t at = 0; at <= in.size(); ++at) {
      Parsed split = parse(c.max, {in.substr(0, at), in.substr(at)});
      ASSERT_EQ(split.events, c.want) << "split at byte " << at;
      ASSERT_EQ(split.retry, c.retry) << "split at byte " << at;
    }
    std::vector<std::string_view> bytes;
    // Here every boundary is cut in one run, which a single split cannot do.
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(parse(c.max, bytes).events, c.want) << "one byte at a time";
  }
}

TEST(SseParser, FinishStartsANewStreamAndKeepsTheLastId) {
  SseParser sse(64);
  std::vector<SseEvent> got;
  auto keep = [&](const SseEvent& e) { got.push_back(e); };
  // The half line at the end belongs to an event that Finish must discard; otherwise it would leak
  // into the next stream's data.
  sse.Feed("id: 3\ndata: a\n\ndata: half", keep);
  sse.Finish();
  // The mark is dropped again only because Finish makes the next line a first line. Otherwise the
  // field name would start with the mark, count as unknown, and give no event.
  sse.Feed(
      "\xEF\xBB\xBF"
      "data: b\n\n",
      keep);
  // The second event has no id line of its own and takes 3 from the stream before.
  EXPECT_EQ(got, (std::vector{ev("message", "a", "3"), ev("message", "b", "3")}));
  EXPECT_EQ(sse.lastEventId(), "3");
}

// A reader that gives up on overlong lines learns of every one, a comment's included, and of none
// once a new stream starts.
TEST(SseParser, ReportsAnOverlongLineUntilTheStreamEnds) {
  struct Case {
    const char* name;
    std::string in;
    bool want;
  };
  // "data: 0123456789" is exactly 16 bytes and passes, as the line feed does not count. The last
  // row has no line feed, so its answer comes from the splitter's unfinished line and not from a
  // line already handled.
  const Case cases[] = {
      {"lines at the cap", ": ping\ndata: 0123456789\n\n", false},
      {"long data line", "data: 0123456789abcdefg\n", true},
      {"long comment", ": 0123456789abcdefghij\ndata: a\n\n", true},
      {"long line not yet ended", "data: 0123456789abcdefghij", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser sse(16);
    sse.Feed(c.in, [](const SseEvent&) {});
    EXPECT_EQ(sse.lineOverlong(), c.want);
    sse.Finish();
    // Holds for the unfinished line as well, so Finish has to clear the splitter along with the
    // parser's own flag.
    EXPECT_FALSE(sse.lineOverlong());
  }
}

}  // namespace
}  // namespace vexa::core
