// The event-stream parser: a stream fed whole and the same stream fed in pieces give the same
// events, each within the cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sse.h"
#include "fuzz/fuzz_support.h"

using namespace vexa;

namespace {

struct Seen {
  std::vector<core::SseEvent> events;
  std::optional<std::chrono::milliseconds> retry;
  std::string last_id;
  bool overlong = false;  // before Finish
};

// Given both ends, std::equal is false for unequal lengths, so a lost or extra event counts as a
// difference.
bool same(const std::vector<core::SseEvent>& a, const std::vector<core::SseEvent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.type == y.type && x.data == y.data && x.id == y.id && x.truncated == y.truncated;
  });
}

// Cuts are offsets from the start of the stream, not piece lengths: for 12 bytes, cuts 5 and 10
// feed pieces of 5, 5 and 2. No cuts means one feed of the whole stream.
Seen parse(std::size_t cap, std::string_view stream, const std::vector<std::size_t>& cuts) {
  core::SseParser parser(cap);
  Seen seen;
  auto on_event = [&](const core::SseEvent& e) { seen.events.push_back(e); };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, stream.size());
    // A cut behind the current position would make cut - at wrap around, as both are unsigned.
    if (cut < at) continue;
    parser.Feed(stream.substr(at, cut - at), on_event);
    at = cut;
  }
  parser.Feed(stream.substr(at), on_event);
  seen.overlong = parser.lineOverlong();
  parser.Finish();
  seen.retry = parser.retry();
  seen.last_id = parser.lastEventId();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both control bytes must exist before they are read; -1 tells libFuzzer to keep the input out
  // of its corpus.
  if (size < 2) return -1;
  // Two bytes choose the cap and where the stream is cut; the rest is the stream.
  const std::size_t cap = 1 + data[0] % 64;
  // Bytes 70 and 20 give a cap of 1 + 70 % 64 = 7 and a step of 1 + 20 % 16 = 5. A step of zero
  // would keep the cut loop below from ending.
  const std::size_t step = 1 + data[1] % 16;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
  Seen whole = parse(cap, stream, {});
  Seen pieces = parse(cap, stream, cuts);
  fuzz::Check(same(whole.events, pieces.events), "events depend on how the stream is cut");
  fuzz::Check(whole.retry == pieces.retry, "retry depends on how the stream is cut");
  fuzz::Check(whole.last_id == pieces.last_id, "last id depends on how the stream is cut");
  fuzz::Check(whole.overlong == pieces.overlong, "overlong lines depend on how the stream is cut");
  for (const core::SseEvent& e : whole.events) {
    fuzz::Check(!e.truncated || whole.overlong || e.data.size() == cap,
                "an event cut without an overlong line or full data");
  }
  for (const core::SseEvent& e : whole.events) {
    fuzz::Check(e.data.size() <= cap, "event data past the cap");
    fuzz::Check(!e.type.empty(), "event without a type");
  }
  // Byte at a time, the slowest a peer can send.
  std::vector<std::size_t> every;
  // The size test sits in the loop condition, so a stream over 512 bytes leaves the list empty and
  // skips the check, which bounds the cost of one Feed per byte.
  for (std::size_t at = 1; at < stream.size() && stream.size() <= 512; ++at) every.push_back(at);
  if (!every.empty()) {
    fuzz::Check(same(parse(cap, stream, every).events, whole.events), "byte-wise feeding differs");
  }
  return 0;
}
