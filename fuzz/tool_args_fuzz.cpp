// The arguments a served model writes for a tool call: decoded into the one argument record,
// and handed to read_file in a directory that holds a link leading out of it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "engines/local_llm/tools.h"
#include "fuzz/fuzz_support.h"

using namespace vexa;

namespace {

constexpr std::string_view kOutside = "OUTSIDE-SENTINEL";

// A directory "work" with one file and a link to a file beside it; made once per process.
struct Sandbox {
  std::string root;
  std::string work;
  Sandbox() {
    char tmpl[] = "/tmp/vexa-tool-args-XXXXXX";
    fuzz::Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    root = tmpl;
    work = root + "/work";
    fuzz::Check(core::makeDirs(work, 0755).has_value(), "mkdir work");
    fuzz::Check(core::writeFileAtomic(root + "/outside.txt", kOutside, 0644).has_value(),
                "write outside");
    fuzz::Check(core::writeFileAtomic(work + "/inside.txt", "inside\n", 0644).has_value(),
                "write inside");
    fuzz::Check(::symlink("../outside.txt", (work + "/link").c_str()) == 0, "symlink");
    fuzz::Check(::symlink("..", (work + "/up").c_str()) == 0, "symlink dir");
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::string encodeArgs(const engines::local_llm::localLLMToolArgs& a) {
  core::OJson object{{"command", a.Command}, {"path", a.Path},      {"content", a.Content},
                     {"old_string", a.Old},  {"new_string", a.New}, {"start_line", a.StartLine},
                     {"end_line", a.EndLine}};
  return core::encode(object);
}

bool same(const engines::local_llm::localLLMToolArgs& a,
          const engines::local_llm::localLLMToolArgs& b) {
  return a.Command == b.Command && a.Path == b.Path && a.Content == b.Content && a.Old == b.Old &&
         a.New == b.New && a.StartLine == b.StartLine && a.EndLine == b.EndLine;
}

// True when value is neither an object nor null, or has a known member (by its exact name) of
// another type than the record's.
bool wrongShape(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  if (!value.is_object()) return true;
  auto other = [&](const char* key, bool (nlohmann::ordered_json::*is)() const noexcept) {
    auto it = value.find(key);
    return it != value.end() && !it->is_null() && !((*it).*is)();
  };
  for (const char* key : {"command", "path", "content", "old_string", "new_string"}) {
    if (other(key, &nlohmann::ordered_json::is_string)) return true;
  }
  for (const char* key : {"start_line", "end_line"}) {
    if (other(key, &nlohmann::ordered_json::is_number_integer)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sandbox sandbox;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = engines::local_llm::decodeLocalLLMToolArgs(text);

  // What decodes survives being written and read again.
  if (decoded) {
    auto again = engines::local_llm::decodeLocalLLMToolArgs(encodeArgs(*decoded));
    fuzz::Check(again.has_value() && same(*again, *decoded), "arguments change on a round trip");
  }
  // JSON of another shape never decodes: not an object, or a known member of another type.
  if (auto parsed = nlohmann::ordered_json::parse(text, nullptr, false); !parsed.is_discarded()) {
    fuzz::Check(!decoded || !wrongShape(parsed), "arguments of a wrong shape decoded");
  }

  // Whatever path the model names, no byte from outside the directory comes back. (An input
  // that holds the outside text may see it echoed in an error.)
  if (text.find(kOutside) != std::string_view::npos) return 0;
  engines::local_llm::localLLMToolContext tools;
  tools.Stage = "code";
  engines::local_llm::localToolCall call{
      .ID = "c", .Type = "function", .Function = {"read_file", std::string(text)}};
  std::string result =
      engines::local_llm::localLLMExecuteTool(core::Context(), sandbox.work, tools, call);
  fuzz::Check(result.find(kOutside) == std::string::npos, "read_file read outside its directory");
  return 0;
}
