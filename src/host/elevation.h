// The one way to run a command as root: pkexec, then sudo -A with a graphical password program,
// then sudo -n.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvo::host {

struct ElevatedRun {
  // Run under pkexec in turn (when pkexec is on PATH): each a program path and its arguments.
  std::vector<std::vector<std::string>> pkexecCommands;
  // Run under sudo -A, then sudo -n; empty: no sudo way.
  std::vector<std::string> sudoCommand;
  // The graphical password program for sudo -A, asked for only when that way is tried; empty: none.
  std::function<std::string()> askPass;
  // After a way that failed: whether what root was to do is done anyway (a prompt cancelled after
  // the wanted change arrived counts as success).
  std::function<bool()> doneAnyway;
};

// True as soon as one way exits with 0, or fails while doneAnyway holds. Each way waits for as
// long as the user takes to answer its password prompt.
bool runElevated(const ElevatedRun& run);

}  // namespace tolvo::host
