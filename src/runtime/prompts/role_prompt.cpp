/*
 * Turns an embedded prompt file into the text that one role's engine receives. A stage name picks
 * the asset, ParseRolePrompt splits its text into front matter fields and a body, and
 * RolePromptWithAdapter joins that body with notes, a failure, runtime details and the task.
 * Parsing has two outcomes: a fully decoded definition, or a fallback in which the front matter
 * stays part of the body. No state is kept between calls, so the caller carries the definition
 * from parsing to composing.
 */
#include "runtime/prompts/role_prompt.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <utility>

#include "core/embed.h"
#include "core/text.h"

namespace vexa::runtime {

namespace {

constexpr std::string_view kFrontMatterOpen = "---\n";
constexpr std::string_view kFrontMatterClose = "\n---\n";

constexpr std::string_view kWorkstreamPhrase = "active tasks, active workstreams, and design docs";
constexpr std::string_view kNoWorkstreamPhrase = "active tasks and design docs";

std::string normalizedStage(std::string_view stage) { return core::asciiLower(core::trim(stage)); }

bool isSummaryMarkerLine(std::string_view line) {
  return core::startsWith(normalizeSummaryLine(line), kSummaryMarker);
}

// The YAML readers below mirror a strict decoder: null or missing leaves the field alone, a
// value of the wrong shape fails the whole front matter.
bool readText(const YAML::Node& node, std::string& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  // Scalar() hands back the text as written, so an unquoted number passes too: `stage: 12` gives
  // "12".
  out = node.Scalar();
  return true;
}

bool readBool(const YAML::Node& node, bool& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  // yaml-cpp also takes spellings such as `yes` and `on`; a scalar that is no boolean, say
  // `maybe`, returns false and so rejects the front matter.
  return YAML::convert<bool>::decode(node, out);
}

bool readTexts(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsSequence()) return false;
  // A null item passes readText with `text` untouched and still adds an entry: `[a, ~]` gives "a"
  // and "".
  for (const YAML::Node& item : node) {
    std::string text;
    if (!readText(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool readArg(const YAML::Node& node, RolePromptArg& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsMap()) return false;
  // On a const Node, looking up a missing key yields an undefined node instead of inserting one,
  // which the readers take as absent.
  return readText(node["name"], out.Name) && readBool(node["required"], out.Required) &&
         readTexts(node["enum"], out.Enum);
}

bool readCompletion(const YAML::Node& node, RoleCompletionDef& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsMap()) return false;
  if (!readText(node["server"], out.Server) || !readText(node["tool"], out.Tool) ||
      !readText(node["kind"], out.Kind) || !readText(node["fallback_schema"], out.FallbackSchema) ||
      !readText(node["intro"], out.Intro)) {
    return false;
  }
  const YAML::Node args = node["args"];
  if (!args || args.IsNull()) return true;
  if (!args.IsSequence()) return false;
  for (const YAML::Node& item : args) {
    RolePromptArg arg;
    if (!readArg(item, arg)) return false;
    out.Args.push_back(std::move(arg));
  }
  return true;
}

std::optional<RolePromptDefinition> decodeFrontMatter(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    RolePromptDefinition def;
    // An empty document loads as null and counts as valid, with each field at its default;
    // ParseRolePrompt then fills in the stage.
    if (root.IsNull()) return def;
    if (!root.IsMap()) return std::nullopt;
    if (!readText(root["stage"], def.Stage) ||
        !readBool(root["notes_carryover"], def.NotesCarryover) ||
        !readText(root["allowed_tools"], def.AllowedTools) ||
        !readCompletion(root["completion"], def.Completion)) {
      return std::nullopt;
    }
    return def;
  } catch (const YAML::Exception&) {
    // Syntax errors thrown by Load take the same path as a wrong shape, so ParseRolePrompt has one
    // failure to handle.
    return std::nullopt;
  }
}

}  // namespace

std::string normalizeSummaryLine(std::string_view line) {
  static constexpr std::string_view kPrefixes[] = {"//", "#",    "--",     ";",  "/*",
                                                   "*",  "<!--", "\"\"\"", "'''"};
  std::string_view s = core::trimView(line);
  for (std::string_view prefix : kPrefixes) {
    if (s.starts_with(prefix)) s = core::trimView(s.substr(prefix.size()));
  }
  if (s.ends_with("*/")) s = core::trimView(s.substr(0, s.size() - 2));
  if (s.ends_with("-->")) s.remove_suffix(3);
  // Trims again after a suffix is cut, so that quotes sit at the very ends for the two loops
  // below. Those loops also take the closing triple quotes off a docstring.
  s = core::trimView(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return core::trim(s);
}

std::string stripSummaryCommentLines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string& line : core::split(core::replaceAll(text, "\r\n", "\n"), "\n")) {
    if (!isSummaryMarkerLine(line)) kept.push_back(std::move(line));
  }
  return core::join(kept, "\n");
}

RolePromptDefinition ParseRolePrompt(std::string_view systemPrompt, std::string_view stage) {
  const std::string given_stage = normalizedStage(stage);
  // Line ends are unified first because both delimiters are matched with a bare \n.
  const std::string text = core::replaceAll(systemPrompt, "\r\n", "\n");

  // Built from the whole text before a front matter is looked for, so each early return below
  // yields a usable definition.
  RolePromptDefinition fallback;
  fallback.Stage = given_stage;
  fallback.Body = core::trim(stripSummaryCommentLines(text));

  // The opening line has to be at offset 0; a blank line or space before it makes the front matter
  // plain body text.
  if (!core::startsWith(text, kFrontMatterOpen)) return fallback;
  std::string_view rest = std::string_view(text).substr(kFrontMatterOpen.size());
  // The closing delimiter includes the newline before it, so a line has to stand between the two.
  // In "---\n\n---\nBody." rest begins with "\n---\n", close is 0 and the YAML is empty;
  // "---\n---\nBody." finds no close and falls back.
  std::size_t close = rest.find(kFrontMatterClose);
  if (close == std::string_view::npos) return fallback;

  auto decoded = decodeFrontMatter(rest.substr(0, close));
  if (!decoded) return fallback;
  RolePromptDefinition def = std::move(*decoded);
  def.Body = core::trim(stripSummaryCommentLines(rest.substr(close + kFrontMatterClose.size())));
  if (core::trimView(def.Stage).empty()) def.Stage = given_stage;
  return def;
}

std::string plannerPromptBodyForProject(std::string_view body, bool allowWorkstreams) {
  if (allowWorkstreams) return std::string(body);
  std::vector<std::string> kept;
  for (std::string& line : core::split(body, "\n")) {
    const std::string lowered = core::asciiLower(core::trim(line));
    // Checked before the drop rules, so a line with this phrase is kept even if it also mentions
    // create_workstream.
    if (core::contains(lowered, kWorkstreamPhrase)) {
      // Replaced in the line as written: a capitalised phrase stays as it is.
      kept.push_back(core::replaceAll(line, kWorkstreamPhrase, kNoWorkstreamPhrase));
      continue;
    }
    // The bullet must be the whole line, so "- active workstreams of other projects" stays; the
    // other three match anywhere in a line.
    if (lowered == "- active workstreams" || core::contains(lowered, "create_workstream") ||
        core::contains(lowered, "cancel_workstream") ||
        core::contains(lowered, "workstreams are enabled")) {
      continue;
    }
    kept.push_back(std::move(line));
  }
  return core::trim(core::join(kept, "\n"));
}

std::string RolePromptWithAdapter(std::string_view systemPromptBody, std::string_view prompt,
                                  std::string_view runtimeName, std::string_view provider,
                                  const RolePromptDefinition& definition, std::string_view notes,
                                  std::string_view lastFailure, bool allowWorkstreams) {
  // The match is exact and a front matter stage is kept as written, so it takes the spelling
  // `plan` to turn on the planner headings, the failure section and the workstream edit.
  const bool planner = definition.Stage == "plan";
  std::string body(systemPromptBody);
  if (planner) body = plannerPromptBodyForProject(body, allowWorkstreams);

  std::string out;
  if (auto b = core::trimView(body); !b.empty()) {
    out += "SYSTEM INSTRUCTIONS:\n";
    out += b;
    out += "\n\n";
  }
  if (auto n = core::trimView(notes); definition.NotesCarryover && !n.empty()) {
    out += planner ? "NEXT PLANNING TASK PLAN FROM THE PREVIOUS SESSION:\n"
                   : "ROLE CARRYOVER NOTES:\n";
    out += n;
    out += "\n\n";
  }
  if (auto f = core::trimView(lastFailure); planner && !f.empty()) {
    out += "LAST PLANNER FAILURE:\n";
    out += f;
    out += "\n\n";
  }
  out += "Runtime: Ventrel ";
  out += runtimeName;
  out += ".\n";
  if (auto p = core::trimView(provider); !p.empty()) {
    out += "Provider: ";
    out += p;
    out += ".\n";
  }
  // Blankness is tested on a trimmed view, but the prompt goes in untouched, so its indentation
  // and final newline survive.
  if (!core::trimView(prompt).empty()) {
    out += "\nTASK:\n";
    out += prompt;
  }
  return out;
}

std::string RolePromptNameForStage(std::string_view stage) {
  const std::string s = normalizedStage(stage);
  if (s == "code") return "coder";
  if (s == "plan") return "planner";
  if (s == "review") return "reviewer";
  return "";
}

core::Result<std::string> RolePromptAssetPath(std::string_view stage) {
  std::string name = RolePromptNameForStage(stage);
  if (name.empty()) {
    return core::fail("no role prompt exists for stage " + core::quote(stage),
                      core::ErrorKind::NotFound);
  }
  return "prompts/" + name + ".md";
}

core::Result<std::string> LoadRolePromptFile(std::string_view /*projectDir*/,
                                             std::string_view stage) {
  auto path = RolePromptAssetPath(stage);
  if (!path) return std::unexpected(path.error());
  // RolePromptAssetPath leaves out the asset root, so stage `code` is looked up as
  // "runtime/prompts/coder.md".
  auto data = core::embeddedAsset("runtime/" + *path);
  if (!data) return core::fail("role prompt " + *path + " is not built into this program");
  return std::string(*data);
}

}  // namespace vexa::runtime
