// The MCP stdio bridge's input side: message framing (JSON lines and Content-Length headers),
// request decoding, and the agent-actions server answering whatever decodes.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bridge/mcp_stdio.h"
#include "fuzz/fuzz_support.h"

using namespace vexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile input;
  static const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const bridge::mcpServer server = bridge::agentActionsMCPServer();

  // A small cap, so that oversized lines and bodies and the reading after them are reached.
  bridge::mcpReader reader(input.Load(data, size), 64);
  for (std::size_t reads = 0;; ++reads) {
    // Every read consumes at least one line or ends the input.
    fuzz::Check(reads <= size + 1, "reader does not advance");
    auto message = reader.readMCPMessage();
    if (message && !*message) break;
    if (!message) continue;
    fuzz::Check((*message)->body.size() <= 64, "message larger than the cap");
    if (auto request = bridge::decodeMCPRequest((*message)->body)) {
      (void)bridge::handleMCPRequest(server, *request);
    }
  }

  // The whole serving loop at its real cap, answers written to /dev/null.
  auto served = bridge::serveMCPStdIO(server, input.Load(data, size), out);
  fuzz::Check(served.has_value(), "serving stopped with an error");
  return 0;
}
