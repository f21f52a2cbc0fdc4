// The kernel IPC socket: the capped request line read from a connection, the request decoded
// from it, and the answer line a bridge reads back (decoded, or passed on as canonical text).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/internal/socket_io.h"
#include "bridge/kernel_ipc.h"
#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "runtime/kernel/kernel_protocol.h"

using namespace vexa;

namespace {

void requestLine(std::string_view line) {
  auto request = bridge::decodeKernelIPCRequest(line);
  if (!request) return;
  // What a client encodes from a decoded request decodes to the same request.
  std::string encoded = core::encode(bridge::toJson(*request));
  auto again = bridge::decodeKernelIPCRequest(encoded);
  fuzz::Check(again.has_value(), "an encoded request does not decode");
  fuzz::Check(core::encode(bridge::toJson(*again)) == encoded, "request changes on a round trip");
}

void answerLine(std::string_view line) {
  if (auto value = core::parseJson(line)) (void)runtime::decodeResponse(*value);
  // The fast path for results that pass through must agree with parsing and encoding.
  if (auto canonical = core::canonicalCompactJson(line)) {
    auto parsed = core::parseJson(line);
    fuzz::Check(parsed.has_value(), "canonical text that does not parse");
    fuzz::Check(core::encode(*parsed) == *canonical, "canonical text differs from the encoder");
    // Its string form, as the bridge writes it, is the encoder's.
    std::string quick, plain;
    core::appendCanonicalAsString(quick, *canonical);
    core::appendEncodedString(plain, *canonical);
    fuzz::Check(quick == plain, "canonical text quoted unlike the encoder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputSocket socket;
  // The first byte picks the line cap, so that lines at and past it are reached.
  std::size_t cap = size == 0 ? 1 : 1 + data[0] * 16u;
  int fd = socket.Load(data, size);
  if (fd < 0) return -1;
  if (auto line = bridge::internal::readLine(fd, std::nullopt, cap)) {
    fuzz::Check(line->size() < cap, "line longer than the cap");
    fuzz::Check(line->find('\n') == std::string::npos, "line holds a line feed");
    requestLine(*line);
  }
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  requestLine(whole);
  answerLine(whole);
  return 0;
}
