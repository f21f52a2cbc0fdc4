/*
 * Runs kernel calls: a method name is looked up in a locked table, its handler runs under a time
 * limit, and the outcome goes first to the caller and then into the kernel memory. Refused, ended
 * and throwing calls take the same path as successful ones, so they too are answered and handed to
 * the memory. Handlers must be registered before a call can find them. The rest builds a kernel
 * around restored memory and locates the state directory.
 */
#include "runtime/kernel/kernel.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace vexa::runtime {

BaseKernel::BaseKernel(runtime::Role role, std::string root_dir, KernelMemory memory)
    : role_(std::move(role)), root_dir_(std::move(root_dir)), memory_(std::move(memory)) {}

// Meant for a context that has ended. Just the Timeout kind gives call_timeout; an error of
// another kind is reported as a cancellation.
KernelError callEndedError(const core::Context& call) {
  core::Error err = call.Err();
  bool timeout = err.kind() == core::ErrorKind::Timeout;
  return KernelError{
      .Code = timeout ? "call_timeout" : "call_cancelled",
      .Message = timeout ? "kernel call ran out of time" : "kernel call was cancelled",
      .Details = core::OJson(err.message())};
}

KernelError internalError(std::string_view method, std::string_view what) {
  return KernelError{.Code = "internal_error",
                     .Message = "internal error in " + core::quote(method),
                     .Details = core::OJson(std::string(what))};
}

// Wraps the handler in one that ignores the context, so the table holds a single handler type. The
// lambda takes two arguments, which selects the other overload and not this one again.
void BaseKernel::Register(std::string_view method, HandlerFunc handler) {
  Register(method, [fn = std::move(handler)](const core::Context&, const JsonValue& params) {
    return fn(params);
  });
}

void BaseKernel::Register(std::string_view method, ContextHandlerFunc handler) {
  std::unique_lock lock(mu_);
  // Trimmed the same way as the name in HandleThen, so that both sides agree on the key.
  handlers_.insert_or_assign(core::trim(method), std::move(handler));
}

void BaseKernel::RegisterBaseHandlers() {
  // The handlers reach the memory through the kernel, so a memory replaced later is used.
  Register("add_note", [this](const JsonValue& raw) -> HandlerResult {
    std::string text;
    // decodeParams returns an error or nothing, so a value here means failure. Null params count
    // as success and leave text empty.
    if (auto err = decodeParams(raw, "addNoteParams",
                                [&](core::ObjectDecoder& d) { d.field("text", text); })) {
      return std::unexpected(*err);
    }
    return memory_.AddNote(text);
  });
  Register("annotate_tool_call", [this](const JsonValue& raw) -> HandlerResult {
    std::string note;
    std::int64_t tool_call_id = 0;
    if (auto err = decodeParams(raw, "annotateToolCallParams", [&](core::ObjectDecoder& d) {
          d.field("note", note).field("tool_call_id", tool_call_id);
        })) {
      return std::unexpected(*err);
    }
    return memory_.AnnotateToolCall(note, tool_call_id);
  });
  Register("search_memory", [this](const JsonValue& raw) -> HandlerResult {
    std::string query, kind;
    std::int64_t limit = 0, offset = 0;
    // Members left out keep the values set above, so a search without limit or offset passes 0 for
    // both.
    if (auto err = decodeParams(raw, "searchMemoryParams", [&](core::ObjectDecoder& d) {
          d.field("query", query).field("kind", kind).field("limit", limit).field("offset", offset);
        })) {
      return std::unexpected(*err);
    }
    return memory_.Search(query, kind, limit, offset);
  });
}

Response BaseKernel::Handle(const core::Context& ctx, const Request& request) {
  // Capturing out by reference works because HandleThen calls answer before it returns. Handle
  // itself returns after the memory record is made.
  Response out;
  HandleThen(ctx, request, [&out](Response response) { out = std::move(response); });
  return out;
}

void BaseKernel::HandleThen(const core::Context& ctx, const Request& request,
                            const std::function<void(Response)>& answer) {
  std::string method = core::trim(request.Method);
  Response response;
  if (method.empty()) {
    response.Error = KernelError{.Code = "invalid_method", .Message = "method is required"};
  } else {
    ContextHandlerFunc handler;
    {
      std::shared_lock lock(mu_);
      // The handler is copied so that it can run after the lock is released. A handler may then
      // call Register without deadlocking, and replacing the entry does not destroy the function
      // being run.
      if (auto it = handlers_.find(method); it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      response.Error =
          KernelError{.Code = "unknown_method", .Message = "unknown method " + core::quote(method)};
    } else if (ctx.Done()) {
      // A call whose context has already ended never reaches its handler, but it is still answered
      // and passed to the memory.
      response.Error = callEndedError(ctx);
    } else {
      // A handler that throws (a failed allocation, a library's exception) fails this call
      // alone; the thread hosting the kernel goes on serving.
      try {
        // The limit applies to a child context, so one call running out of time does not end the
        // caller's ctx.
        core::Context call = ctx.WithTimeout(call_timeout_);
        if (HandlerResult result = handler(call, request.Params)) {
          response.OK = true;
          // Encoded once here: the memory's excerpt and the caller's answer both use the text.
          response.Result = JsonValue::withText(std::move(*result));
        } else {
          response.Error = std::move(result.error());
        }
      } catch (const std::exception& e) {
        // Replaces the whole response because OK may already be true: withText can throw after it
        // was set, and the answer must not claim success and carry an error.
        response = Response{.Error = internalError(method, e.what())};
      } catch (...) {
        response = Response{.Error = internalError(method, "unknown exception")};
      }
    }
  }
  // The copy shares the result's value and text; the record reads them after the answer.
  answer(response);
  // The answer has already been given, so a failed record can no longer change it and is logged
  // instead.
  try {
    memory_.RecordToolCall(method, request.Params, response);
  } catch (const std::exception& e) {
    core::logLine("kernel memory: recording " + core::quote(method) + " failed: " + e.what());
  }
}

KernelMemoryState BaseKernel::MemoryState() const { return memory_.State(); }

std::string BaseKernel::MemoryPromptSection() const { return memory_.PromptSection(); }

core::Result<std::unique_ptr<BaseKernel>> NewBaseKernel(runtime::Role role, std::string root_dir,
                                                        const KernelMemoryState& memory_state) {
  auto memory = NewKernelMemory(memory_state);
  if (!memory) return std::unexpected(memory.error());
  return std::make_unique<BaseKernel>(std::move(role), std::move(root_dir), std::move(*memory));
}

// Callers have to test for the empty string before joining anything to it, as roleStateFilePath
// does.
std::string vntrlStateDir() {
  auto home = core::homeDir();
  if (!home) return "";
  std::string dir = core::trim(*home);
  if (dir.empty()) return "";
  return core::joinPath(dir, ".vntrl", "state");
}

}  // namespace vexa::runtime
