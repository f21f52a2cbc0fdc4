#include "setup/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "core/build_info.h"
#include "core/config.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace vexa::setup {

namespace {

constexpr const char* kUnitName = "vexa.service";

// What to do when `systemctl --user` finds no user session bus.
constexpr const char* kNoBusHint =
    "the user service manager cannot be reached (no user session bus): run this from a login "
    "session of this user (a desktop or ssh login, not su or sudo), or run `loginctl "
    "enable-linger $USER` once and log in again";

// True when systemctl's output says it found no user session bus to talk to.
bool saysNoBus(std::string_view output) {
  return output.find("connect to bus") != std::string_view::npos ||
         output.find("connect to user scope bus") != std::string_view::npos ||
         output.find("$DBUS_SESSION_BUS_ADDRESS") != std::string_view::npos;
}

// Runs `program args...` to its end with standard error joined to standard output. A command
// that cannot start or exits non-zero gives "<command line> failed: <output> (<error>)", or
// without output "<command line> failed: <error>"; one that found no user session bus gives the
// no-bus hint with systemctl's words after it.
core::Result<void> runStep(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  auto res = core::runProcess(core::Context(), core::Command{.program = program, .args = args});
  if (!res) return core::fail(line + " failed: " + res.error().message());
  if (res->ok()) return {};
  const std::string said = core::trim(res->output);
  if (saysNoBus(said)) return core::fail(std::string(kNoBusHint) + " (" + line + ": " + said + ")");
  if (said.empty()) return core::fail(line + " failed: " + res->error().message());
  return core::fail(line + " failed: " + said + " (" + res->error().message() + ")");
}

// "%" starts a specifier wherever the service manager reads a value; "%%" is a literal one.
std::string unitSpecifiers(std::string_view s) { return core::replaceAll(s, "%", "%%"); }

// One word of ExecStart= or Environment=, as the service manager splits and unescapes them:
// plain words go as they are; anything else in double quotes with "\" and """ escaped. On a
// command line (expand_vars) "$" starts a variable reference, so "$$" stands for one "$".
std::string unitWord(std::string_view s, bool expand_vars) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("/._-+:@,=%$").find(static_cast<char>(c)) != std::string_view::npos;
  });
  std::string out = plain ? "" : "\"";
  for (char c : s) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && expand_vars) {
      out += "$$";
    } else if (!plain && (c == '\\' || c == '"')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

}  // namespace

std::string configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') return xdg;
  return core::joinPath(core::homeDir().value_or(""), ".config");
}

std::string serviceUnitPath() { return core::joinPath(configHome(), "systemd/user/vexa.service"); }

core::Result<void> refuseControlCharacters(std::string_view what, std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return core::fail(fmt::format("{} {} holds a control character", what, core::quote(value)));
    }
  }
  return {};
}

core::Result<std::string> serviceUnitText(const std::string& execPath, const std::string& serverURL,
                                          const std::string& home) {
  if (auto ok = refuseControlCharacters("executable path", execPath); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = refuseControlCharacters("server URL", serverURL); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = refuseControlCharacters("home directory", home); !ok) {
    return std::unexpected(ok.error());
  }
  return fmt::format(
      "[Unit]\n"
      "Description=Ventrel Desktop Client\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} --worker --server {}\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "Environment={}\n"
      "EnvironmentFile=-{}/.config/ventrel/vexa.env\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      unitWord(execPath, true), unitWord(serverURL, true), unitWord("HOME=" + home, false),
      unitSpecifiers(home));
}

core::Result<void> serviceInstall(const std::string& execPath, const std::string& serverURL) {
  const std::string path = serviceUnitPath();
  auto unit = serviceUnitText(execPath, serverURL, core::homeDir().value_or(""));
  if (!unit) return core::failWrap("write unit file", unit.error());
  if (auto ok = core::makeDirs(core::dirName(path), 0755); !ok) {
    return core::failWrap("create systemd user dir", ok.error());
  }
  if (auto ok = core::writeFileAtomic(path, *unit, 0644); !ok) {
    return core::failWrap("write unit file", ok.error());
  }
  const std::vector<std::vector<std::string>> steps = {
      {"--user", "daemon-reload"},
      {"--user", "enable", kUnitName},
      {"--user", "start", kUnitName},
  };
  for (const auto& args : steps) {
    if (auto ok = runStep("systemctl", args); !ok) return ok;
  }
  // Lingering keeps the service running while the user is logged out; it may need rights the
  // user lacks, and the service works without it.
  (void)runStep("loginctl", {"enable-linger"});
  return {};
}

void serviceUninstall() {
  (void)runStep("systemctl", {"--user", "stop", kUnitName});
  (void)runStep("systemctl", {"--user", "disable", kUnitName});
  std::remove(serviceUnitPath().c_str());
}

bool serviceIsInstalled() { return core::pathExists(serviceUnitPath()); }

bool serviceIsRunning() {
  core::Command cmd{
      .program = "systemctl", .args = {"--user", "is-active", kUnitName}, .combine_output = false};
  auto res = core::runProcess(core::Context(), cmd);
  return res && res->ok() && core::trim(res->output) == "active";
}

core::Result<void> serviceRestart() {
  core::Command cmd{.program = "systemctl", .args = {"--user", "restart", kUnitName}};
  auto res = core::runProcess(core::Context(), cmd);
  if (!res) return std::unexpected(res.error());
  if (!res->ok()) return std::unexpected(res->error());
  return {};
}

core::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    return core::failWrap("cannot determine executable path",
                          core::errnoError("readlink /proc/self/exe", errno));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

int runInstallCommand(std::ostream& out, std::ostream& err) {
  auto exe = executablePath();
  if (!exe) {
    err << "Cannot determine executable path: " << exe.error().message() << "\n" << std::flush;
    return 1;
  }
  std::string serverURL = core::DefaultServerURL;
  if (auto config = core::LoadConfig(); config && !config->Server.empty()) {
    serverURL = config->Server;
  }
  out << "Installing Ventrel as a background service...\n" << std::flush;
  if (auto ok = serviceInstall(*exe, serverURL); !ok) {
    err << "Install failed: " << ok.error().message() << "\n" << std::flush;
    return 1;
  }
  out << "✓ Ventrel installed and started.\n"
      << "  It will run in the background and start automatically on login.\n"
      << std::flush;
  return 0;
}

int runUninstallCommand(std::ostream& out) {
  if (!serviceIsInstalled()) {
    out << "Nothing to remove: no Ventrel service is installed (" << serviceUnitPath()
        << " does not exist).\n"
        << std::flush;
    return 0;
  }
  out << "Removing Ventrel service...\n" << std::flush;
  serviceUninstall();
  out << "✓ Ventrel service removed.\n" << std::flush;
  return 0;
}

namespace {

// The command line a `service` subcommand runs, or empty for an unknown subcommand.
std::vector<std::string> serviceCommandLine(std::string_view sub) {
  if (sub == "status") return {"systemctl", "--user", "status", "--no-pager", kUnitName};
  if (sub == "start" || sub == "stop") return {"systemctl", "--user", std::string(sub), kUnitName};
  if (sub == "logs") return {"journalctl", "--user", "-u", "vexa", "--no-pager"};
  return {};
}

}  // namespace

int runServiceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const core::Context& ctx) {
  std::vector<std::string> line =
      args.empty() ? std::vector<std::string>{} : serviceCommandLine(args[0]);
  if (line.empty()) {
    err << (args.empty() ? std::string("Missing subcommand")
                         : "Unknown subcommand: " + core::escapeControls(args[0]))
        << "\nUsage: vexa service status|start|stop|logs [journalctl flags, e.g. -f]\n"
        << std::flush;
    return 2;
  }
  if (args[0] == "logs") line.insert(line.end(), args.begin() + 1, args.end());
  std::string said;
  core::Command cmd{.program = line[0], .args = {line.begin() + 1, line.end()}};
  cmd.keep_output = false;
  cmd.on_stdout_line = [&](std::string_view l) {
    out << l << "\n" << std::flush;
    if (said.size() < 4096) said.append(l).append("\n");
  };
  auto res = core::runProcess(ctx, std::move(cmd));
  const std::string shown = core::join(line, " ");
  if (!res) {
    err << shown << " failed: " << res.error().message() << "\n" << std::flush;
    return 1;
  }
  if (saysNoBus(said)) err << "Hint: " << kNoBusHint << "\n" << std::flush;
  // systemctl status exits 3 for a stopped service: that is its answer, passed on as it is.
  if (res->exit_code == 0 || (args[0] == "status" && res->exit_code > 0)) return res->exit_code;
  err << shown << " failed: " << res->error().message() << "\n" << std::flush;
  return 1;
}

}  // namespace vexa::setup
