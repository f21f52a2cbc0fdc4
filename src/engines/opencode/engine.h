// The OpenCode engine in the engine contract: registerOpenCodeEngine adds "opencode", which
// runs a task's stage as a role session (executeOpenCode) on the shared OpenCode server.
//   registerOpenCodeEngine(registry, host, &client, sharedServer);
#pragma once

#include "engines/engine.h"

namespace vexa::api {
class Client;
}

namespace vexa::engines::opencode {

class SharedOpenCodeServer;

// Registers "opencode". The host, client (may be null: no server view of the project in the
// planner input) and server must outlive the registry's use of the engine.
void registerOpenCodeEngine(EngineRegistry& registry, TaskHost& host, const api::Client* client,
                            SharedOpenCodeServer& server);

}  // namespace vexa::engines::opencode
