#include "core/flags.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace vexa::core {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::String, target, std::move(usage), *target});
}
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::Bool, target, std::move(usage), *target ? "true" : "false"});
}
void FlagSet::Int(std::string name, std::int64_t* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::Int64, target, std::move(usage), std::to_string(*target)});
}
void FlagSet::Int(std::string name, int* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::Int32, target, std::move(usage), std::to_string(*target)});
}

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

bool FlagSet::set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::String:
      *static_cast<std::string*>(flag.target) = std::string(value);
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
      if (!i || *i < INT32_MIN || *i > INT32_MAX) return false;
      *static_cast<int*>(flag.target) = static_cast<int>(*i);
      return true;
    }
  }
  return false;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  auto error = [](std::string msg) { return ParseResult{Outcome::Error, std::move(msg)}; };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + arg);
    ++i;
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return {Outcome::Help, ""};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::Bool) {
      if (!has_value) value = "true";
      if (!set(*flag, value)) {
        return error("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                     ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (!set(*flag, value)) {
      return error("invalid value " + quote(value) + " for flag -" + std::string(name) +
                   ": parse error");
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::DefaultUsage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::String: out += " string"; break;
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

}  // namespace vexa::core
