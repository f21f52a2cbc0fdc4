// The kernel IPC socket between the worker and its `vexa mcp-stdio` bridges. The worker's
// kernelIPCServer listens on a unix-domain socket in a private directory and relays one
// kernel call per connection to the agentHarness registered under the request's kernel id;
// callKernelIPC is the bridge's side. One JSON line goes each way:
//   {"kernel_id":"acme-task-7-code","method":"read_file","params":{...}}
//   {"ok":true,"result":{...}}
// Server side:
//   auto server = newKernelIPCServer();
//   if (!server) return failWrap("kernel ipc", server.error());
//   std::jthread loop([&] { (void)(*server)->serve(core::Context()); });
//   (*server)->Register(harness);   ...   (*server)->close();
// Client side:
//   auto resp = callKernelIPC(ctx, socket, "acme-task-7-code", "list_scope", {});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/thread_group.h"
#include "runtime/kernel/kernel_protocol.h"

namespace vexa::bridge {

class agentHarness;

// One kernel call on the wire. Params are the method's parameters exactly as the agent gave
// them; absent ones are left out of the encoding.
struct kernelIPCRequest {
  std::string KernelID;       // kernel_id
  std::string Method;         // method
  runtime::JsonValue Params;  // params
};

// The answer: a relayed call carries the kernel's Response member for member.
using kernelIPCResponse = runtime::Response;

[[nodiscard]] core::OJson toJson(const kernelIPCRequest& request);
[[nodiscard]] core::Result<kernelIPCRequest> decodeKernelIPCRequest(std::string_view line);
// A socket-level failure answer: ok false and an error with code and message.
[[nodiscard]] kernelIPCResponse ipcFailure(std::string code, std::string message);

// Longest answer line a client accepts, line feed included.
inline constexpr std::size_t kMaxIPCLineBytes = 64u << 20;
// Longest request line the server reads by default, line feed included: far above any kernel
// call's parameters, low enough that every connection at once stays cheap.
inline constexpr std::size_t kMaxIPCRequestBytes = 4u << 20;
// Connections the server serves at once by default; more are refused with "ipc_busy".
inline constexpr std::size_t kMaxIPCConnections = 32;

// The user's own directory for the socket: XDG_RUNTIME_DIR joined with "vntrl-kernel-ipc" when
// that is set to an absolute path, else TMPDIR (or "/tmp" when unset or empty) joined with
// "vntrl-kernel-ipc-<effective uid>".
[[nodiscard]] std::string kernelIPCSocketDir();

// Makes dir (with missing parents) with mode 0700 when it is missing, then checks that it is
// a real directory owned by owner_uid with no permissions for group or others. The error
// says what is wrong and how to fix it; nothing is changed on an existing directory.
[[nodiscard]] core::Result<void> prepareKernelIPCSocketDir(const std::string& dir, uid_t owner_uid);

// Where and for whom a server listens, and how much it takes on. The defaults are what the
// worker uses: the directory from kernelIPCSocketDir() and the effective user id for both the
// directory's owner and the peers it serves.
struct KernelIPCServerOptions {
  std::string dir;                           // empty: kernelIPCSocketDir()
  uid_t owner_uid = static_cast<uid_t>(-1);  // -1: geteuid()
  uid_t peer_uid = static_cast<uid_t>(-1);   // -1: geteuid()
  std::chrono::milliseconds conn_deadline = std::chrono::seconds(120);
  // Connections served at once (each holds a thread and up to one request line). A connection
  // past the cap is answered at once, without a thread of its own, with the error code
  // "ipc_busy" and closed: the caller learns why instead of hanging, and may try again.
  std::size_t max_connections = kMaxIPCConnections;
  // How long a spare thread waits in accept for a connection before it ends; one always stays.
  // Starting a thread can cost more than a whole kernel call on a loaded machine, so a busy
  // bridge reuses the threads of its earlier calls.
  std::chrono::milliseconds thread_linger = std::chrono::seconds(10);
  // A longer request line is answered with "ipc_read_failed" ("line exceeds N bytes") and the
  // connection is closed.
  std::size_t max_line_bytes = kMaxIPCRequestBytes;
  // Told of every kernel call answered: the kernel's stage, the method and how long it took.
  // Called on the connection's thread; must not block.
  std::function<void(std::string_view stage, std::string_view method,
                     std::chrono::steady_clock::duration took)>
      on_call;
};

// The worker's socket server. Connections are accepted by the threads that serve them: each
// idle thread waits in accept, so a call reaches its thread without a hand-off, and one spare
// stays in accept while the others serve. Thread-safe: Register/unregister/lookup may be
// called from any thread while serve runs. Destruction closes the server and joins every
// connection thread (a connection waiting on a kernel call is waited for).
class kernelIPCServer {
 public:
  ~kernelIPCServer();
  kernelIPCServer(const kernelIPCServer&) = delete;
  kernelIPCServer& operator=(const kernelIPCServer&) = delete;

  [[nodiscard]] const std::string& socketPath() const { return socketPath_; }

  // Accepts connections until the server is closed, each on a thread of its own. Cancelling
  // ctx closes the server. Blocks; returns the error of its wait, if any.
  core::Result<void> serve(const core::Context& ctx);
  // Removes the socket file (when it is still the one this server made) and closes the
  // listener; waits for a running serve to return. Idempotent.
  core::Result<void> close();

  // Adds agent under its kernel id. Errors: no harness or an empty id "agent kernel id is
  // required"; an id already present "kernel id already registered: <id>". A failed
  // registration changes nothing.
  [[nodiscard]] core::Result<void> Register(std::shared_ptr<agentHarness> agent);
  // Removes the trimmed id and ends that harness's thread; an unknown id is no error.
  void unregister(std::string_view kernelID);
  // The harness registered under the trimmed id, or null.
  [[nodiscard]] std::shared_ptr<agentHarness> lookup(std::string_view kernelID) const;

 private:
  friend core::Result<std::unique_ptr<kernelIPCServer>> newKernelIPCServer(
      const KernelIPCServerOptions& options);
  // A refused connection kept open briefly so its peer can finish writing and read the answer.
  struct Refused {
    core::UniqueFd fd;
    std::chrono::steady_clock::time_point until;
  };

  kernelIPCServer() = default;
  // Drains refused connections and waits for a cancellation or close (serve thread only).
  core::Result<void> superviseLoop(const core::Context& ctx);
  using Connection = std::list<core::UniqueFd>::iterator;
  // Accepts and serves connections until the server stops accepting, or, as a spare beyond
  // the one that always stays, until thread_linger passes without one; stop ends a back-off.
  void connectionThread(const core::Context& stop);
  // Starts one more connection thread; a failure is logged (state_mu_ held).
  void startConnectionThreadLocked();
  // Answers fd with answer and gives it to the serve thread to drain for a while.
  void refuse(core::UniqueFd fd, const kernelIPCResponse& answer);
  void handleConn(int fd);
  // Ends a blocked poll of the serve thread.
  void wakeServeLoop() const;
  // Closes the listener and removes the socket file if it is still ours; state_mu_ held.
  core::Result<void> releaseListenerLocked();

  std::string socketPath_;
  core::UniqueFd listener_;  // guarded by state_mu_ once serving
  core::UniqueFd wake_fd_;   // eventfd that wakes the serve thread
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  uid_t peer_uid_ = 0;
  std::chrono::milliseconds conn_deadline_{};
  std::size_t max_connections_ = kMaxIPCConnections;
  std::size_t max_line_bytes_ = kMaxIPCRequestBytes;
  std::function<void(std::string_view, std::string_view, std::chrono::steady_clock::duration)>
      on_call_;

  mutable std::shared_mutex mu;  // guards agents
  std::map<std::string, std::shared_ptr<agentHarness>, std::less<>> agents;

  std::vector<Refused> refusing_;  // serve thread only

  std::mutex state_mu_;  // guards the members below
  std::condition_variable state_cv_;  // signalled when serve returns or a thread leaves accept
  bool closed_ = false;
  bool serving_ = false;
  // Set once serve ends: connection threads stop accepting, and no new one starts.
  bool accept_stopped_ = false;
  std::vector<Refused> refused_;  // answered by a connection thread, to drain on the serve thread
  // The connections being served; the cap counts them. A connection is closed by erasing it,
  // under state_mu_, so the destructor never shuts down a reused descriptor.
  std::list<core::UniqueFd> live_;
  std::size_t threads_ = 0;    // connection threads running
  std::size_t idle_ = 0;       // of them, those not serving a connection
  std::size_t accepting_ = 0;  // of them, those inside accept on listener_

  core::ThreadGroup conns_;  // last: joined before the members its threads use go
};

// Creates the socket directory (see prepareKernelIPCSocketDir), removes any file at
// "<dir>/vexa-<pid>.sock" and listens there. Errors of the directory and of listening are
// returned as they are.
[[nodiscard]] core::Result<std::unique_ptr<kernelIPCServer>> newKernelIPCServer(
    const KernelIPCServerOptions& options = {});

// Sends one call to the worker at socketPath and reads its answer. Both texts are trimmed;
// an empty socket path fails with "VT_KERNEL_BRIDGE_SOCKET is required", then an empty id
// with "VT_KERNEL_ID is required". Connect (30 s limit), write and read failures are errors;
// an answer with ok false is a successful call. Blocks until the worker answers or closes, or
// ctx ends: then the error is ctx's ("context canceled", "context deadline exceeded").
// The same call, answered with the worker's answer line as it came (without its line feed),
// for a caller that passes the result on without looking into it.
[[nodiscard]] core::Result<std::string> callKernelIPCLine(const core::Context& ctx,
                                                          std::string_view socketPath,
                                                          std::string_view kernelID,
                                                          std::string_view method,
                                                          const runtime::JsonValue& params);
[[nodiscard]] core::Result<kernelIPCResponse> callKernelIPC(const core::Context& ctx,
                                                            std::string_view socketPath,
                                                            std::string_view kernelID,
                                                            std::string_view method,
                                                            const runtime::JsonValue& params);

}  // namespace vexa::bridge
