// Command-line flag sets. A flag may be written with one or two dashes, its value after "="
// or as the next argument; a boolean flag takes no next argument and is switched off with
// "=false". Parsing stops at the first argument that is not a flag, or, with
// SetInterspersed(true), goes on past it so flags may follow positional arguments; "--" always
// ends the flags. Args() holds the positional arguments. "-h" and "-help" ask for help unless
// defined. Errors name the flag with two dashes.
//   FlagSet fs("logs");
//   std::int64_t limit = 20;
//   fs.Int("limit", &limit, "maximum entries");
//   switch (fs.Parse(args).outcome) { case FlagSet::Outcome::Help: return 0; ... }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::core {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;  // the one-line error for Outcome::Error
  };

  explicit FlagSet(std::string name);

  // Each call registers a flag whose current target value is its default.
  // `value_name` stands for the value in FlagsHelp ("--server URL").
  void String(std::string name, std::string* target, std::string usage,
              std::string value_name = "string");
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, std::int64_t* target, std::string usage,
           std::string value_name = "int");
  void Int(std::string name, int* target, std::string usage, std::string value_name = "int");
  // A flag that may be repeated: each use appends its value to *target.
  void Strings(std::string name, std::vector<std::string>* target, std::string usage,
               std::string value_name = "string");

  // Whether flags are also read after the first positional argument (off by default).
  void SetInterspersed(bool on) { interspersed_ = on; }

  // Parses; targets of the flags seen are set. Nothing is printed.
  [[nodiscard]] ParseResult Parse(const std::vector<std::string>& args);
  // Arguments after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // The generated summary: "Usage of NAME:" then, per flag in name order, "  -name type"
  // and an indented line with its usage and non-zero default.
  [[nodiscard]] std::string DefaultUsage() const;
  // One line per flag in the order registered: "  --name VALUE", the usage from the 24th
  // column, and " (default X)" for a non-zero default.
  [[nodiscard]] std::string FlagsHelp() const;

 private:
  enum class Kind { String, Strings, Bool, Int64, Int32 };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;
    std::string value_name;  // empty for a boolean
  };
  const Flag* find(std::string_view name) const;
  bool set(const Flag& flag, std::string_view value) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  bool interspersed_ = false;
};

}  // namespace vexa::core
