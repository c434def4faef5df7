/*
 * Helpers for window tests on an X display. findNode and holdsText walk a JSON widget dump
 * depth-first; the other functions drive xdotool and xclip through base::runProgram and poll with
 * waitFor until the display shows the expected state. HungSelectionOwner starts xclip holding a
 * selection, waits until the selection returns the text, then stops the process with SIGSTOP; its
 * destructor continues and ends it.
 */
#include "kit/ui_tree.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "kit/peer_process.h"
#include "kit/wait.h"

namespace tolvo::testkit {

// A node is checked before its members, so an outer widget wins over a nested one of the same
// name.
const base::Json* findNode(const base::Json& j, const std::string& name) {
  if (j.is_object()) {
    if (j.contains("name") && j["name"] == name) return &j;
    for (auto& [k, v] : j.items())
      if (const base::Json* f = findNode(v, name)) return f;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (const base::Json* f = findNode(v, name)) return f;
  }
  return nullptr;
}

// Matches a substring of any string "text" field at any depth; fields that are not strings are
// skipped.
bool holdsText(const base::Json& j, const std::string& text) {
  if (j.is_object()) {
    if (auto t = j.find("text");
        t != j.end() && t->is_string() && t->get<std::string>().find(text) != std::string::npos)
      return true;
    for (const auto& [k, v] : j.items())
      if (holdsText(v, text)) return true;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (holdsText(v, text)) return true;
  }
  return false;
}

std::string visibleWindowId(const std::string& title, std::chrono::milliseconds wait) {
  std::string id;
  auto search = [&] {
    // xdotool reads --name as a regular expression, so the anchors make the whole title match and
    // any pattern characters in title act as a pattern.
    auto r = base::runProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!r || r->exitCode != 0) return false;
    id = base::trim(r->out);
    // Several matches give several lines; only the first id is kept.
    id = id.substr(0, id.find('\n'));
    return !id.empty();
  };
  // A zero wait means one search only.
  if (wait.count() > 0)
    waitFor(search, wait);
  else
    search();
  return id;
}

base::Status xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = base::runProgram(args);
  if (!r) return r.error();
  if (r->exitCode != 0) return base::Error("xdotool: " + r->err);
  return {};
}

base::Status closeWithAltF4(const std::string& wid) {
  base::Status activated = base::Error("xdotool: не запущен");
  // waitFor always runs the predicate at least once, so activated ends as the result of a real
  // attempt, the last one on timeout.
  waitFor([&] { return (activated = xdotool({"windowactivate", "--sync", wid})).ok(); });
  if (!activated) return activated;
  // --clearmodifiers keeps held modifier keys from changing the keystroke.
  return xdotool({"key", "--clearmodifiers", "alt+F4"});
}

bool ownSelection(const std::string& selection, const std::string& text) {
  auto set = base::runProgram({"/usr/bin/xclip", "-selection", selection, "-i"}, {.input = text});
  if (!set.ok() || set->exitCode != 0) return false;
  // Reading the selection back confirms xclip really serves it.
  return waitFor([&] {
    auto r = base::runProgram({"/usr/bin/xclip", "-selection", selection, "-o"});
    return r.ok() && r->out == text;
  });
}

std::unique_ptr<HungSelectionOwner> HungSelectionOwner::start(const std::string& selection,
                                                              const std::string& text) {
  // xclip reads its input whole from the file before it takes the selection.
  char path[] = "/tmp/tolvo-selection-XXXXXX";
  // mkstemp only makes a unique 0600 file; it is closed because the text is written by path.
  const int fd = ::mkstemp(path);
  if (fd < 0) return nullptr;
  ::close(fd);
  if (!base::writeFileAtomic(path, text, 0600)) return nullptr;
  // -quiet keeps it in the foreground, so this is the process that owns the selection.
  auto c = base::Child::spawn(
      {.argv = {"/usr/bin/xclip", "-selection", selection, "-quiet", "-i", path}, .outputPath = "/dev/null"});
  if (!c) {
    ::unlink(path);
    return nullptr;
  }
  std::unique_ptr<HungSelectionOwner> owner(new HungSelectionOwner(std::move(*c)));
  const bool serving = waitFor([&] {
    // Each read is capped at 2 s so one stuck read does not eat the whole wait.
    auto r = base::runProgram({"/usr/bin/xclip", "-selection", selection, "-o"}, {.timeoutMs = 2000});
    return r.ok() && r->out == text;
  });
  ::unlink(path);
  // Returning null here destroys owner, whose destructor continues and ends xclip. Once stopped,
  // the process still owns the selection but answers no request.
  if (!serving || !owner->child_.signal(SIGSTOP)) return nullptr;
  return owner;
}

HungSelectionOwner::~HungSelectionOwner() {
  // Continued first so the process runs again when endPeer ends it.
  child_.signal(SIGCONT);
  endPeer(child_);
}

}  // namespace tolvo::testkit
