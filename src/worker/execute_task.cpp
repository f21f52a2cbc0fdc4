// executeTask, the per-task output buffer and the Ollama engine.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/console.h"
#include "core/env.h"
#include "core/json.h"
#include "core/line_splitter.h"
#include "core/reaper.h"
#include "core/text.h"
#include "core/url.h"
#include "git/branches.h"
#include "git/commit.h"
#include "git/run_git.h"
#include "git/worktree.h"
#include "runtime/prompts/role_prompt.h"
#include "worker/cluster.h"
#include "worker/envelope.h"
#include "worker/role_runtime.h"
#include "worker/task_text.h"

namespace vexa::worker {

using namespace std::chrono_literals;

namespace {

constexpr core::Duration kTaskHeartbeatPeriod = 30s;
constexpr std::size_t kMaxOutputEntries = 50;
constexpr std::size_t kMaxReportBytes = 50000;
constexpr std::size_t kOllamaMaxLine = 1u << 20;
constexpr std::string_view kOllamaModel = "qwen3.5:4b";
// Git clean-up after a task must still run when the task's own context has ended.
constexpr core::Duration kCleanupTimeout = 60s;

bool isDir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

}  // namespace

std::string ollamaGenerateURL() {
  std::string host = core::envText("OLLAMA_HOST");
  while (core::endsWith(host, "/")) host.pop_back();
  if (host.empty()) return std::string(kOllamaGenerateURL);
  if (!core::contains(host, "://")) host = "http://" + host;
  std::string_view authority = std::string_view(host).substr(host.find("://") + 3);
  // A bracketed IPv6 address holds colons of its own; only a colon after it names a port.
  std::size_t end_of_host = authority.starts_with('[') ? authority.find(']') : 0;
  if (end_of_host == std::string_view::npos ||
      authority.find(':', end_of_host) == std::string_view::npos) {
    host += ":11434";
  }
  return host + "/api/generate";
}

void LocalCluster::emitTaskOutput(std::int64_t taskID, std::string_view text,
                                  std::string_view /*stream*/) {
  if (taskID <= 0) return;
  if (core::trim(text).empty() && text.find('\n') == std::string_view::npos) return;
  std::vector<std::string> parts = core::split(text, "\n");
  std::lock_guard lock(outputMu);
  auto& buf = outputBufs[taskID];
  for (auto& part : parts) {
    if (core::trim(part).empty()) continue;
    buf.push_back(std::move(part));
    if (buf.size() > kMaxOutputEntries) buf.pop_front();
  }
}

std::string LocalCluster::getOutputTail(std::int64_t taskID) {
  std::vector<std::string> snapshot;
  {
    std::lock_guard lock(outputMu);
    auto it = outputBufs.find(taskID);
    if (it == outputBufs.end()) return "";
    snapshot.assign(it->second.begin(), it->second.end());
  }
  return core::join(snapshot, "\n");
}

void LocalCluster::dropTaskOutput(std::int64_t taskID) {
  std::lock_guard lock(outputMu);
  outputBufs.erase(taskID);
}

core::Result<EngineResult> LocalCluster::runEngine(const EngineRun& run) {
  EngineFunc fn;
  {
    std::lock_guard lock(enginesMu_);
    if (auto it = engines_.find(run.engine); it != engines_.end()) fn = it->second;
  }
  if (fn) return fn(run);
  return core::fail("unknown provider: " + run.engine);
}

void LocalCluster::executeTask(const core::Context& ctx, api::Task task,
                               const std::string& provider) {
  const std::string& engine = provider;
  const std::string workerID = fmt::format("local-{}-{}", ::getpid(), task.ID);
  // What the task's children leave running (detached jobs too) is ended when this returns.
  core::TaskProcesses processes(workerID);
  core::printOut(fmt::format("Worker {}: starting task {} [{}/{}] — {}\n", workerID, task.ID,
                             engine, core::escapeControls(task.Stage),
                             core::escapeControls(task.Title)));

  // Prompt and stage.
  const taskMeta meta = extractTaskMeta(task.Description);
  const std::string visible = visibleTaskDescription(task.Description);
  std::string prompt = visible.empty() ? task.Title : visible;
  const std::string stage = task.Stage.empty() ? "code" : task.Stage;
  if (stage == "review") {
    prompt = fmt::format(
        "Review task #{}: {}\nTask branch: {}\nWorkstream branch: {}\n\nReview the current state "
        "of the task branch relative to the workstream branch. Do not review the whole "
        "repository.\n\nOriginal task description:\n{}",
        task.ID, task.Title, git::taskBranchName(task), git::workstreamBranchForTask(task),
        visible);
  }
  if (auto scope = scopeTextForMeta(meta); !scope.empty()) prompt += "\n\n" + scope;
  if (auto ws = workstreamText(task.Workstream); !ws.empty()) prompt += "\n\nPR context:\n" + ws;

  // The repository to work in.
  std::string cwd = core::trim(task.ProjectPath);
  if (!isDir(cwd)) cwd = options_.workingDir.empty() ? currentDir() : options_.workingDir;
  if (auto repo = git::ensureLocalProjectRepo(ctx, task, cwd, options_.gitSleep)) {
    cwd = *repo;
  } else {
    core::printErr(
        fmt::format("Worker {}: repo materialization error: {}\n", workerID,
                    core::escapeControls(core::redactURL(repo.error().message()), true)));
  }

  if (auto ok =
          client->RegisterWorkerWithProvider(workerID, task.ProjectID, task.ID, ::getpid(), engine);
      !ok) {
    core::printErr(fmt::format("Worker {}: register error: {}\n", workerID,
                               core::escapeControls(ok.error().message(), true)));
  }
  emitTaskOutput(task.ID, fmt::format("$ {} task #{}: {}\n", engine, task.ID, task.Title),
                 "system");

  // Task context and the heartbeat thread, which may cancel it on the server's request.
  const core::Context taskCtx = ctx.WithCancel();
  std::atomic<bool> cancelledByServer{false};
  const core::Context heartbeatStop;
  std::jthread heartbeat([&] {
    core::Ticker ticker(clock_, kTaskHeartbeatPeriod);
    while (ticker.Next(heartbeatStop)) {
      auto resp = client->WorkerHeartbeat(workerID, getOutputTail(task.ID));
      if (!resp) continue;  // tried again at the next beat
      if (resp->CancelTask && !cancelledByServer.exchange(true)) {
        emitTaskOutput(task.ID, "server requested cancellation; stopping task\n", "system");
        taskCtx.Cancel();
      }
      applyWorkerReset(resp->WorkerResetGeneration);
      applyServerMaxWorkers(*resp, workerID);
    }
  });

  std::optional<core::Error> err;
  auto wt = git::prepareTaskGit(taskCtx, task, cwd, stage, options_.gitSleep);
  git::worktreeResult worktree;
  if (!wt) {
    emitTaskOutput(task.ID, fmt::format("git setup failed: {}\n", wt.error().message()), "stderr");
    err = core::wrap("git setup", wt.error());
  } else {
    worktree = *wt;
  }
  const std::string execDir = worktree.WorktreePath.empty() ? cwd : worktree.WorktreePath;

  if (!err) {
    if (stage == "review" && !execDir.empty()) {
      if (auto diff = git::reviewDiffContext(taskCtx, execDir, task); !core::trim(diff).empty()) {
        prompt += "\n\n" + diff;
      }
    } else if (stage == "code") {
      if (auto context = codeTaskKernelContext(task, worktree, execDir);
          !core::trim(context).empty()) {
        prompt += "\n\n" + context;
      }
    }
    if (auto role = runtime::LoadRolePromptFile(cwd, stage)) {
      task.SystemPrompt = *role;
    } else {
      err = core::wrap(fmt::format("load local role prompt for {}", stage), role.error());
    }
  }

  const std::string model = chooseModelForStage(stage, meta);
  EngineResult out;
  if (!err) {
    EngineRun run{.ctx = taskCtx,
                  .workerID = workerID,
                  .task = &task,
                  .engine = engine,
                  .prompt = prompt,
                  .visiblePrompt = runtimeVisiblePrompt(stage, prompt),
                  .execDir = execDir,
                  .rolePrompt = task.SystemPrompt,
                  .model = model,
                  .stage = stage,
                  .cwd = cwd,
                  .taskBranch = worktree.Branch,
                  .scopePaths = scopeEntryPaths(meta.ScopeFiles)};
    if (auto result = runEngine(run)) {
      out = std::move(*result);
    } else {
      err = result.error();
    }
  }

  std::string gitStatus = err ? "failed" : "success";
  bool emptyBranch = false;
  std::string codeVerdict;
  if (stage == "code") {
    codeVerdict = extractVerdictFromAction(out.result, "code", false);
    CodeCompletion completion = extractCodeCompletionFromAction(out.result);
    if (completion.Status == "failed" && !err) {
      std::string state;
      if (!worktree.WorktreePath.empty()) {
        auto status = git::runGit(taskCtx, worktree.WorktreePath, {"status", "--short"});
        state = status ? core::trim(*status)
                       : fmt::format("git status failed: {}", status.error().message());
      }
      err = state.empty()
                ? core::Error("coder reported failure: " + completion.Summary)
                : core::Error(fmt::format("coder reported failure with dirty worktree: {}\n{}",
                                          completion.Summary, state));
      gitStatus = "failed";
    }
  }

  if (!worktree.WorktreePath.empty()) {
    const core::Context cleanupCtx = core::Context().WithTimeout(kCleanupTimeout);
    if (stage != "code" || err) {
      (void)git::cleanupWorktree(cleanupCtx, worktree.ProjectPath, worktree.WorktreePath);
    } else if (codeVerdict == "no_changes") {
      (void)git::cleanupWorktree(cleanupCtx, worktree.ProjectPath, worktree.WorktreePath);
      gitStatus = "no_changes";
      emptyBranch = true;
    } else {
      std::string message = extractCommitMessageFromAction(out.result);
      auto done = git::commitTaskGit(taskCtx, task, worktree, giteaURL, giteaToken, message,
                                     options_.gitSleep);
      if (!done && core::isKind(done.error(), core::ErrorKind::EmptyBranch)) {
        gitStatus = "no_changes";
        emptyBranch = true;
      } else if (!done) {
        err = core::wrap("git finalize", done.error());
        gitStatus = "failed";
      }
    }
  }

  heartbeatStop.Cancel();
  heartbeat.join();

  const api::TaskSessionRef* sessionRef = out.sessionRef ? &*out.sessionRef : nullptr;
  auto finish = [&] {
    dropTaskOutput(task.ID);
    taskCtx.Cancel();
  };
  if (cancelledByServer.load()) {
    core::printOut(fmt::format("Worker {}: task {} cancelled by server\n", workerID, task.ID));
    if (auto ok = client->RemoveWorker(workerID); !ok) {
      core::printErr(fmt::format("Worker {}: remove error after cancel: {}\n", workerID,
                                 core::escapeControls(ok.error().message(), true)));
    }
    finish();
    return;
  }

  const std::string& branch = worktree.Branch;
  if (err) {
    std::string failure =
        appendGitMetadata(fmt::format("[{}] {}", engine, err->message()), branch, "failed");
    core::printErr(fmt::format("Worker {}: task {} failed: {}\n", workerID, task.ID,
                               core::escapeControls(core::redactURL(failure), true)));
    if (auto ok = client->FailTask(task.ID, failure, branch, "failed", sessionRef); !ok) {
      core::printErr(fmt::format("Worker {}: failed to report failure for task {}: {}\n", workerID,
                                 task.ID, core::escapeControls(ok.error().message(), true)));
    }
  } else {
    core::printOut(
        fmt::format("Worker {}: task {} complete (runtime_engine={}, cost=${:.4f}, turns={})\n",
                    workerID, task.ID, engine, out.costUSD, out.turns));
    std::string report = appendGitMetadata(out.result, branch, gitStatus);
    std::string verdict = extractVerdictFromAction(report, stage, emptyBranch);
    if (report.size() > kMaxReportBytes) {
      report.resize(kMaxReportBytes);
      report += "... [truncated]";
    }
    if (auto ok = client->CompleteTask(task.ID, report, branch, gitStatus, out.costUSD, out.turns,
                                       verdict, sessionRef);
        !ok) {
      core::printErr(fmt::format("Worker {}: failed to report completion for task {}: {}\n",
                                 workerID, task.ID,
                                 core::escapeControls(ok.error().message(), true)));
    }
  }
  if (auto ok = client->RemoveWorker(workerID); !ok) {
    core::printErr(fmt::format("Worker {}: remove error: {}\n", workerID,
                               core::escapeControls(ok.error().message(), true)));
  }
  finish();
}

core::Result<EngineResult> LocalCluster::executeOllama(const core::Context& ctx,
                                                       std::string_view workerID,
                                                       std::string_view prompt) {
  core::OJson body = core::OJson::object();
  body["model"] = kOllamaModel;
  body["prompt"] = prompt;
  body["stream"] = true;
  core::HttpRequest req;
  req.method = "POST";
  req.url = options_.ollamaURL;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::encode(body);
  if (auto valid = core::HttpClient::ValidateURL(req.url); !valid) {
    return core::failWrap("ollama request", valid.error());
  }

  const std::int64_t taskID = extractTaskIDFromWorkerID(workerID);
  int status = 0;
  std::string error_body;
  std::string result;
  bool done = false;
  bool overlong = false;
  std::size_t answer_bytes = 0;
  core::LineSplitter lines(kOllamaMaxLine);
  auto on_line = [&](const core::Line& line) {
    if (done) return;
    if (line.truncated) {
      overlong = true;
      return;
    }
    if (core::trim(line.text).empty()) return;
    auto chunk = core::parseJson(line.text);
    if (!chunk || !chunk->is_object()) return;
    std::string response;
    bool finished = false;
    core::ObjectDecoder d(*chunk, "ollama chunk");
    d.field("response", response).field("done", finished);
    if (!d.finish()) return;
    if (!response.empty()) {
      result += response;
      emitTaskOutput(taskID, response, "stdout");
    }
    if (finished) done = true;
  };
  req.on_response = [&](const core::HttpResponse& head) {
    status = head.status;
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (status != 200) {
      // The whole body goes into the error, within reason.
      error_body.append(
          piece.substr(0, kOllamaMaxLine - std::min(error_body.size(), kOllamaMaxLine)));
      return true;
    }
    answer_bytes += piece.size();
    if (answer_bytes > options_.ollamaMaxAnswerBytes) return false;
    lines.Feed(piece, on_line);
    return !done && !overlong;
  };
  auto resp = ollamaHTTP_.Do(ctx, req);
  if (!resp) return core::failWrap("ollama API error", resp.error());
  if (status != 200) return core::fail(fmt::format("ollama HTTP {}: {}", status, error_body));
  if (answer_bytes > options_.ollamaMaxAnswerBytes) {
    return core::fail(fmt::format("ollama answer exceeds {} bytes", options_.ollamaMaxAnswerBytes));
  }
  if (!done && !overlong) lines.Finish(on_line);
  if (overlong) {
    return core::fail(fmt::format("decode ollama response: line exceeds {} bytes", kOllamaMaxLine));
  }
  return EngineResult{.result = core::trim(result), .turns = 1, .costUSD = 0};
}

}  // namespace vexa::worker
