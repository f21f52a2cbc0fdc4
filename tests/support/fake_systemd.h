// Fake systemctl and loginctl first on PATH, with HOME and XDG_CONFIG_HOME in temporary
// directories, for the life of the object.
#pragma once

#include <cstdio>
#include <string>

#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::testing {

// Fake systemctl, loginctl and journalctl, alone on PATH (the scripts name their tools by path).
// Each appends its command line to one log, so the order across the programs shows. `systemctl`
// exits 1 with a message (the file "fail-message", else "Failed to <verb> unit") when its
// arguments contain the text of the file "fail", and prints the file "is-active" for
// is-active; `journalctl` prints one journal line.
class FakeSystemd {
 public:
  FakeSystemd()
      : path_env_("PATH", bin_.path()),
        home_env_("HOME", home_.path()),
        xdg_env_("XDG_CONFIG_HOME", xdg_.path()) {
    for (const char* program : {"systemctl", "loginctl", "journalctl"}) {
      writeScript(core::joinPath(bin_.path(), program), script(program));
    }
  }

  std::string log() const { return core::readFile(logPath()).value_or(""); }
  void failOn(const std::string& args) const { (void)bin_.file("fail", args); }
  // What a failing systemctl prints instead of "Failed to <verb> unit".
  void failureMessage(const std::string& text) const { (void)bin_.file("fail-message", text); }
  void isActiveAnswer(const std::string& text, int status) const {
    (void)bin_.file("is-active", text);
    (void)bin_.file("is-active-status", std::to_string(status));
  }
  // An installed service: the unit file exists.
  void installUnit() const { (void)xdg_.file("systemd/user/vexa.service", "[Unit]\n"); }
  void removeSystemctl() const { std::remove(core::joinPath(bin_.path(), "systemctl").c_str()); }
  const std::string& home() const { return home_.path(); }
  const std::string& xdg() const { return xdg_.path(); }

 private:
  std::string logPath() const { return core::joinPath(bin_.path(), "calls.log"); }
  std::string script(const std::string& program) const {
    const std::string dir = bin_.path();
    std::string body = "echo \"" + program + " $*\" >> '" + logPath() + "'\n";
    if (program == "systemctl") {
      body += "if [ -f '" + dir + "/fail' ] && case \"$*\" in *\"$(/bin/cat '" + dir +
              "/fail')\"*) true;; *) false;; esac; then\n"
              "if [ -f '" +
              dir + "/fail-message' ]; then /bin/cat '" + dir +
              "/fail-message'; else echo \"Failed to $2 unit\"; fi; exit 1; fi\n"
              "if [ \"$2\" = is-active ]; then /bin/cat '" +
              dir + "/is-active'; exit $(/bin/cat '" + dir + "/is-active-status'); fi\n";
    }
    if (program == "journalctl") body += "echo 'vexa[1]: polling for tasks'\n";
    return body + "exit 0\n";
  }

  TempDir bin_, home_, xdg_;
  ScopedEnv path_env_, home_env_, xdg_env_;
};

}  // namespace vexa::testing
