/*
 * Tries the ways to run as root in a fixed order and stops at the first that succeeds: each pkexec
 * command in turn when pkexec is on PATH, then sudo -A with a password program, then sudo -n.
 * attempt runs one way and falls back on doneAnyway, and under puts the elevating program in front
 * of a command.
 */
#include "host/elevation.h"

#include "base/process.h"

namespace tolvo::host {
namespace {

// pkexec and sudo stay open for as long as the user takes to answer the password prompt.
constexpr int64_t kPromptLimitMs = 7LL * 24 * 3600 * 1000;

bool attempt(std::vector<std::string> argv, std::vector<std::string> extraEnv, const ElevatedRun& run) {
  auto r = base::runProgram(argv, {.timeoutMs = kPromptLimitMs, .extraEnv = std::move(extraEnv)});
  if (r.ok() && r->exitCode == 0) return true;
  return run.doneAnyway && run.doneAnyway();
}

std::vector<std::string> under(std::vector<std::string> prefix, const std::vector<std::string>& cmd) {
  prefix.insert(prefix.end(), cmd.begin(), cmd.end());
  return prefix;
}

}  // namespace

bool runElevated(const ElevatedRun& run) {
  if (!base::lookPath("pkexec").empty()) {
    for (const auto& cmd : run.pkexecCommands)
      if (attempt(under({"pkexec"}, cmd), {}, run)) return true;
  }
  if (run.sudoCommand.empty()) return false;
  // The password program is looked up only here, after every pkexec way failed or pkexec was
  // absent; an empty answer skips sudo -A and goes straight to sudo -n.
  if (std::string askPass = run.askPass ? run.askPass() : std::string(); !askPass.empty()) {
    if (attempt(under({"sudo", "-A"}, run.sudoCommand), {"SUDO_ASKPASS=" + askPass}, run)) return true;
  }
  return attempt(under({"sudo", "-n"}, run.sudoCommand), {}, run);
}

}  // namespace tolvo::host
