/*
 * Parses command-line flags into variables that the caller owns. Registration records a name, a
 * type tag, an untyped pointer to the target and the default as text; parsing looks each flag up
 * and writes the converted value through that pointer. Flags must be registered before parsing,
 * and the targets must outlive it. The two help texts are built from the same records, so they
 * show the defaults from registration even after parsing has changed the targets.
 */
#include "core/flags.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace vexa::core {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string name, std::string* target, std::string usage,
                     std::string value_name) {
  flags_.push_back(
      {std::move(name), Kind::String, target, std::move(usage), *target, std::move(value_name)});
}
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(
      {std::move(name), Kind::Bool, target, std::move(usage), *target ? "true" : "false", ""});
}
void FlagSet::Int(std::string name, std::int64_t* target, std::string usage,
                  std::string value_name) {
  flags_.push_back({std::move(name), Kind::Int64, target, std::move(usage), std::to_string(*target),
                    std::move(value_name)});
}
void FlagSet::Int(std::string name, int* target, std::string usage, std::string value_name) {
  flags_.push_back({std::move(name), Kind::Int32, target, std::move(usage), std::to_string(*target),
                    std::move(value_name)});
}

void FlagSet::Strings(std::string name, std::vector<std::string>* target, std::string usage,
                      std::string value_name) {
  // The default text stays empty, so help shows no default for a list. Values already in the
  // target are kept, and parsed ones are added after them.
  flags_.push_back(
      {std::move(name), Kind::Strings, target, std::move(usage), "", std::move(value_name)});
}

// A linear search in registration order, so the first of two flags with the same name wins. The
// pointer is into flags_ and holds only until another flag is registered.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}
}  // namespace

// Converts value by the flag's kind and returns false, with the target untouched, if it does not
// parse. The casts rely on each registering method pairing its kind with the matching pointer
// type. It can be const because it writes only to the caller's variables.
bool FlagSet::set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::String:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return true;
    case Kind::Strings:
      static_cast<std::vector<std::string>*>(flag.target)->emplace_back(value);
      return true;
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return false;
      *static_cast<bool*>(flag.target) = *b;
      return true;
    }
    case Kind::Int64: {
      auto i = parseInt(value);
      if (!i) return false;
      *static_cast<std::int64_t*>(flag.target) = *i;
      return true;
    }
    case Kind::Int32: {
      auto i = parseInt(value);
      // parseInt accepts a wider range than int holds, so 2147483648 is refused here and not cut
      // off by the cast.
      if (!i || *i < INT32_MIN || *i > INT32_MAX) return false;
      *static_cast<int*>(flag.target) = static_cast<int>(*i);
      return true;
    }
  }
  return false;
}

// Given "--limit=5 a --limit 6", the default mode stops at "a": limit is 5 and Args() holds "a",
// "--limit" and "6". With interspersed flags limit ends as 6 and only "a" remains. An error
// returns at once, and targets set before it keep their new values.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  auto error = [](std::string msg) { return ParseResult{Outcome::Error, std::move(msg)}; };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--") {  // ends the flags
      ++i;
      break;
    }
    // A lone "-" is too short to be a flag and counts as a positional argument.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!interspersed_) break;
      rest_.push_back(arg);
      ++i;
      continue;
    }
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view body = std::string_view(arg).substr(dashes);
    // Refuses a third dash and a missing name, as in "---x" or "--=5".
    if (body.empty() || body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + arg);
    ++i;
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" separates, so "--filter=a=b" has the value "a=b". "--name=" has an empty
    // value, which differs from no value at all.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const std::string shown = "--" + std::string(name);
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a program may register its own "h" or "help".
      if (name == "help" || name == "h") return {Outcome::Help, ""};
      return error("flag provided but not defined: " + shown);
    }
    // A boolean does not look at the next argument: in "--open false" the flag becomes true and
    // "false" is read as a positional argument.
    if (flag->kind == Kind::Bool) {
      if (!has_value) value = "true";
      if (!set(*flag, value)) {
        return error("invalid boolean value " + quote(value) + " for " + shown + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: " + shown);
      // The next argument is taken whatever it looks like, so "--limit -5" passes -5, and even
      // "--" would be consumed as a value.
      value = args[i++];
    }
    if (!set(*flag, value)) {
      return error("invalid value " + quote(value) + " for flag " + shown + ": parse error");
    }
  }
  // i stands at the first unread argument, after a "--" if there was one; the rest follows any
  // positional arguments already collected.
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::DefaultUsage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers and leaves flags_ alone, because FlagsHelp depends on the order of
  // registration.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::String:
      case Kind::Strings:
        out += " string";
        break;
      case Kind::Int64:
      case Kind::Int32: out += " int"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t" + replaceAll(f->usage, "\n", "\n    \t");
    bool zero = f->default_text.empty() || f->default_text == "0" || f->default_text == "false";
    if (!zero) {
      out += f->kind == Kind::String ? " (default " + quote(f->default_text) + ")"
                                     : " (default " + f->default_text + ")";
    }
    out += "\n";
  }
  return out;
}

std::string FlagSet::FlagsHelp() const {
  constexpr std::size_t kUsageColumn = 23;
  std::string out;
  for (const auto& f : flags_) {
    std::string line = "  --" + f.name;
    if (!f.value_name.empty()) line += " " + f.value_name;
    // Pads to the usage column, with at least two spaces. "  --server URL" has 14 characters and
    // gets 9 more; a line of 22 or longer gets two and pushes its usage to the right.
    line.append(line.size() + 2 > kUsageColumn ? 2 : kUsageColumn - line.size(), ' ');
    line += f.usage;
    bool zero = f.default_text.empty() || f.default_text == "0";
    if (!zero) line += " (default " + f.default_text + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace vexa::core
