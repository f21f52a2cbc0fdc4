// An owner for a changing set of threads: each Start runs a function on a std::jthread of its
// own, threads that finished are joined on the next Start (or Reap), and destruction cancels
// the group's Context and joins every thread. A thread that cannot be started is an Error.
//   ThreadGroup conns(ctx);
//   if (auto started = conns.Start([fd](const Context& c) { serve(c, fd); }); !started)
//     refuse(fd, started.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vexa::core {

class ThreadGroup {
 public:
  using Task = std::function<void(const Context&)>;
  // How a thread is made; tests replace it to make a start fail. The default constructs a
  // std::jthread, which throws std::system_error when the system has no thread to give.
  using Spawner = std::function<std::jthread(std::function<void()>)>;

  // Threads get a child of parent, cancelled by Stop() and on destruction.
  explicit ThreadGroup(const Context& parent = Context(), Spawner spawner = {});
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs task on a new thread. Errors: "start thread: <reason>" when none can be started
  // (task is then dropped, never run). An exception escaping task is logged and ends only
  // that thread. Thread-safe; may be called from a thread of the group.
  [[nodiscard]] Result<void> Start(Task task);
  // Cancels the group's Context; threads end as their tasks notice it.
  void Stop();
  // Joins the threads that have finished.
  void Reap();
  // Joins every thread, waiting for running tasks to return. Must not be called from a thread
  // of the group.
  void JoinAll();
  // Threads started and not yet joined.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Spawner spawner_;
  mutable std::mutex mu_;  // guards the members below
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::jthread> threads_;
  std::vector<std::uint64_t> finished_;  // ids of threads whose task returned
};

}  // namespace vexa::core
