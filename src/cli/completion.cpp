/*
 * Builds completion scripts for bash, zsh and fish out of the program's own help output.
 * completionSpecs comes first: it scans the usage text and each command's help for "--name" flags,
 * "a|b|c" words and the "# " summary, and returns one entry per command after one with an empty
 * command. The three generators turn that list into script text; zshCompletion relies on the empty
 * entry being at the front. runCompletionCommand picks the generator by shell name and writes its
 * text.
 */
#include "cli/completion.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string_view>

#include "cli/entry.h"
#include "cli/help.h"
#include "core/text.h"

namespace vexa::cli {

namespace {

bool flagChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

void addUnique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Whether text at pos is " VALUE": a blank and a name in capitals, as the help writes the
// value a flag takes ("--server URL", "[--limit N]").
bool valueNameAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != ' ') return false;
  std::size_t end = pos + 1;
  while (end < text.size() && text[end] >= 'A' && text[end] <= 'Z') ++end;
  // "[--limit N]" passes: after the blank comes one capital and then "]". "--json Print" fails, as
  // "P" is followed by "r".
  return end > pos + 1 &&
         (end == text.size() || text[end] == ' ' || text[end] == ']' || text[end] == '\n');
}

// Every "--name" a help text mentions, in order; into values too those shown with a value.
void flagsIn(std::string_view text, std::vector<std::string>& flags,
             std::vector<std::string>& values) {
  for (std::size_t pos = text.find("--"); pos != std::string_view::npos;
       pos = text.find("--", pos + 2)) {
    // A "--" that follows a flag character lies inside a longer run, such as "a--b", and starts no
    // flag.
    if (pos > 0 && flagChar(text[pos - 1])) continue;
    std::size_t end = pos + 2;
    while (end < text.size() && flagChar(text[end])) ++end;
    // Drops a bare "--" and rules of three or more dashes.
    if (end == pos + 2 || text[pos + 2] == '-') continue;
    std::string flag(text.substr(pos, end - pos));
    // flag is copied here and moved below. One mention with a value is enough to enter values,
    // which stays a subset of flags.
    if (valueNameAt(text, end)) addUnique(values, flag);
    addUnique(flags, std::move(flag));
  }
}

// The fixed words of usage lines: "a|b|c" forms, brackets removed.
std::vector<std::string> wordsIn(std::string_view usage) {
  std::vector<std::string> words;
  for (const auto& token : core::fields(usage)) {
    // The first lone "#" starts the summary and ends the scan, so a "|" in the comment gives no
    // words.
    if (token == "#") break;
    if (token.find('|') == std::string::npos) continue;
    std::string bare;
    for (char c : token) {
      if (c != '[' && c != ']' && c != '<' && c != '>') bare += c;
    }
    // "[status|start]" has become "status|start" and gives two words; an alternative such as
    // "--json" is left to flagsIn.
    for (auto& w : core::split(bare, "|")) {
      if (!w.empty() && !w.starts_with("-")) addUnique(words, w);
    }
  }
  return words;
}

std::string summaryIn(std::string_view usage) {
  const std::size_t hash = usage.find("# ");
  if (hash == std::string_view::npos) return "";
  // Without a newline the count is huge and substr stops at the end. With "x # ab\n", hash is 2
  // and the newline 6, so substr(4, 2) gives "ab".
  return core::trim(usage.substr(hash + 2, usage.find('\n', hash) - hash - 2));
}

// Captures what the help command prints for name; its exit status and error text are dropped, so a
// failure shows only as missing flags.
std::string helpOf(const std::string& name) {
  std::ostringstream out, err;
  (void)runHelpCommand({name}, out, err);
  return out.str();
}

}  // namespace

std::vector<CompletionSpec> completionSpecs() {
  const std::string usage = usageText();
  // Scanning from the Flags section keeps flags mentioned above it out of the first entry. The
  // heading has to exist: substr throws std::out_of_range for npos.
  const std::size_t flags_at = usage.find("\nFlags");
  std::vector<CompletionSpec> specs{{.command = ""}};
  flagsIn(std::string_view(usage).substr(flags_at), specs[0].flags, specs[0].value_flags);
  const std::vector<std::string> names = commandNames();
  for (const auto& name : names) {
    CompletionSpec spec{.command = name};
    const std::string lines = commandUsage(name);
    spec.summary = name == "help" ? "show the help of a command" : summaryIn(lines);
    flagsIn(helpOf(name), spec.flags, spec.value_flags);
    // help takes the name of another command, so all names are its words; the erase below removes
    // its own.
    spec.words = name == "help" ? names : wordsIn(lines);
    std::erase(spec.words, std::string(name));
    specs.push_back(std::move(spec));
  }
  return specs;
}

namespace {

std::string joined(const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return core::join(all, " ");
}

// Text inside single quotes for zsh and bash: ' closes, adds a quoted quote and reopens.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Text inside single quotes for fish, where a backslash escapes ' and itself.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string bashCompletion(const std::vector<CompletionSpec>& specs) {
  std::vector<std::string> commands;
  for (const auto& s : specs) {
    if (!s.command.empty()) commands.push_back(s.command);
  }
  // The script gets one list for all commands, so a flag that takes a value under one is treated
  // so under each. The blanks put around the list let " $w " match whole names only.
  std::vector<std::string> values;
  for (const auto& s : specs) {
    for (const auto& flag : s.value_flags) addUnique(values, flag);
  }
  // The words before the one completed are read from the line split at blanks only (bash
  // also splits at "=" and ":", which would cut a URL apart); a flag that takes a value is
  // followed by it, which is neither the command nor completed.
  std::string out =
      "# bash completion for vexa (vexa completion bash)\n"
      "_vexa() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"\" prev=\"\" words=\"\" i w\n"
      "  local values=" +
      singleQuoted(" " + joined(values) + " ") +
      "\n"
      "  local -a before=(\"${COMP_WORDS[@]:0:COMP_CWORD}\")\n"
      "  if [[ -n \"${COMP_LINE-}\" ]]; then\n"
      "    read -ra before <<< \"${COMP_LINE:0:COMP_POINT}\"\n"
      "    [[ \"${COMP_LINE:0:COMP_POINT}\" == *\" \" ]] || unset 'before[${#before[@]}-1]'\n"
      "  fi\n"
      "  for ((i = 1; i < ${#before[@]}; i++)); do\n"
      "    w=\"${before[i]}\"\n"
      "    case \"$w\" in\n"
      "      -*=*) ;;\n"
      "      -*) [[ \"$values\" == *\" $w \"* ]] && i=$((i + 1)) ;;\n"
      "      *) cmd=\"$w\"; break ;;\n"
      "    esac\n"
      "  done\n"
      "  (( ${#before[@]} > 1 )) && prev=\"${before[${#before[@]}-1]}\"\n"
      "  if [[ -n \"$prev\" && \"$values\" == *\" $prev \"* ]]; then\n"
      "    COMPREPLY=()\n"
      "    return 0\n"
      "  fi\n"
      "  case \"$cmd\" in\n";
  for (const auto& s : specs) {
    // Until a command is typed, cmd is empty and matches the "" pattern, which offers the command
    // names and the first-place flags. Quoting the other names makes them literal patterns.
    const std::string words =
        s.command.empty() ? joined(commands, s.flags) : joined(s.words, s.flags);
    out += "    " + (s.command.empty() ? std::string("\"\"") : singleQuoted(s.command)) +
           ") words=" + singleQuoted(words) + " ;;\n";
  }
  out +=
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}\n"
      "complete -F _vexa vexa\n";
  return out;
}

std::string zshCompletion(const std::vector<CompletionSpec>& specs) {
  std::string out =
      "#compdef vexa\n"
      "# zsh completion for vexa (vexa completion zsh)\n"
      "_vexa() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  for (const auto& s : specs) {
    if (!s.command.empty()) out += "    " + singleQuoted(s.command + ":" + s.summary) + "\n";
  }
  // Word 2 is the one right after vexa, since zsh counts words from 1. front() is read here, so
  // specs must not be empty.
  out +=
      "  )\n"
      "  if (( CURRENT == 2 )); then\n"
      "    _describe 'command' commands\n"
      "    compadd -- " +
      joined(specs.front().flags) +
      "\n"
      "    return\n"
      "  fi\n"
      "  case $words[2] in\n";
  for (const auto& s : specs) {
    if (s.command.empty()) continue;
    const std::string words = joined(s.words, s.flags);
    if (!words.empty()) out += "    " + singleQuoted(s.command) + ") compadd -- " + words + " ;;\n";
  }
  out +=
      "  esac\n"
      "}\n"
      "compdef _vexa vexa\n";
  return out;
}

std::string fishCompletion(const std::vector<CompletionSpec>& specs) {
  std::string out =
      "# fish completion for vexa (vexa completion fish)\n"
      "complete -c vexa -f\n";
  for (const auto& s : specs) {
    const std::string when =
        s.command.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + s.command;
    if (!s.command.empty()) {
      out += "complete -c vexa -n __fish_use_subcommand -a " + fishQuoted(s.command) + " -d " +
             fishQuoted(s.summary) + "\n";
    }
    if (!s.words.empty()) {
      out +=
          "complete -c vexa -n " + fishQuoted(when) + " -a " + fishQuoted(joined(s.words)) + "\n";
    }
    for (const auto& flag : s.flags) {
      // -l wants the name without its dashes: "--scope" gives "-l scope". flagsIn yields no flag
      // shorter than three characters, so the cut stays in range.
      out += "complete -c vexa -n " + fishQuoted(when) + " -l " + flag.substr(2) + "\n";
    }
  }
  return out;
}

int runCompletionCommand(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
  // A missing argument becomes an empty name and takes the usage branch; further arguments are
  // ignored.
  const std::string shell = args.empty() ? "" : args.front();
  const auto specs = completionSpecs();
  if (shell == "bash") {
    out << bashCompletion(specs) << std::flush;
  } else if (shell == "zsh") {
    out << zshCompletion(specs) << std::flush;
  } else if (shell == "fish") {
    out << fishCompletion(specs) << std::flush;
  } else {
    err << "Usage: vexa completion bash|zsh|fish\n" << std::flush;
    return 2;
  }
  return 0;
}

}  // namespace vexa::cli
