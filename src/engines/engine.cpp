#include "engines/engine.h"

#include <utility>

namespace vexa::engines {

std::string EngineOutcome::resultText() const {
  return Completion ? bridge::completionText(*Completion) : Result;
}

void EngineRegistry::add(std::string name, EngineFunc run) {
  std::lock_guard lock(mu_);
  engines_[std::move(name)] = std::move(run);
}

EngineFunc EngineRegistry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = engines_.find(name);
  return it == engines_.end() ? EngineFunc() : it->second;
}

}  // namespace vexa::engines
