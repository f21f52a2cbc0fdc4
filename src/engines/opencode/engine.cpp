/*
 * Adapts the engine contract to an OpenCode session: the registered callback copies the fields of
 * a run into the options of executeOpenCode and returns its outcome unchanged.
 */
#include "engines/opencode/engine.h"

#include "engines/opencode/session.h"

namespace vexa::engines::opencode {

void registerOpenCodeEngine(EngineRegistry& registry, TaskHost& host, const api::Client* client,
                            SharedOpenCodeServer& server) {
  // The host and server are captured by reference and the client as a plain pointer, so the stored
  // callback owns none of them.
  registry.add("opencode", [&host, client, &server](const EngineRun& run) {
    return executeOpenCode(host, run.ctx,
                           {.Output = run.output,
                            .Task = run.task,
                            .Prompt = run.visiblePrompt,
                            .Cwd = run.execDir,
                            .SystemPrompt = run.rolePrompt,
                            .Model = run.model,
                            .Stage = run.stage,
                            .ProjectDir = run.projectDir,
                            .TaskBranch = run.taskBranch,
                            .ScopeFiles = run.scopeFiles,
                            .Client = client,
                            .Server = &server});
  });
}

}  // namespace vexa::engines::opencode
