// The fake coordination server and a fake Ollama, started by hand to try the worker:
//   build/asan/fake_coordinator            # prints the server URL and the OLLAMA_HOST to use
//   OLLAMA_HOST=127.0.0.1:PORT VT_PLANNER_SESSION_ENGINE=ollama \
//     scripts/run.sh --worker --server http://127.0.0.1:PORT --api-key any
// Each line typed on standard input queues a task (a JSON task record, or a title for a plan
// task) and announces it on the event stream. Every request the worker makes is printed.
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/fake_coordinator.h"

int main() {
  vexa::testing::FakeCoordinator server;
  vexa::testing::FakeOllama ollama;
  ollama.script({"Hello ", "from the fake Ollama.\n"});
  std::mutex out_mu;
  server.setOnRequest([&](const vexa::testing::FakeRequest& r) {
    std::lock_guard lock(out_mu);
    std::cout << "<- " << r.method << " " << r.path;
    if (!r.body.empty()) std::cout << " " << r.body;
    std::cout << std::endl;
  });
  std::string ollama_host = ollama.url().substr(std::string("http://").size());
  ollama_host = ollama_host.substr(0, ollama_host.find('/'));
  std::cout << "coordination server: " << server.url() << "\n"
            << "fake Ollama: OLLAMA_HOST=" << ollama_host << "\n"
            << "type a task title (or a JSON task record) and Enter to queue it; Ctrl-D ends"
            << std::endl;
  std::int64_t next_id = 1;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    nlohmann::json task = nlohmann::json::parse(line, nullptr, false);
    if (task.is_discarded() || !task.is_object()) {
      task = {{"title", line}, {"stage", "plan"}, {"project_id", "demo"}};
    }
    if (!task.contains("id")) task["id"] = next_id;
    next_id = task["id"].get<std::int64_t>() + 1;
    server.addTask(task.dump());
    server.sendEvent("task", R"({"action":"created"})");
    std::lock_guard lock(out_mu);
    std::cout << "queued task " << task["id"] << std::endl;
  }
}
