#include "subscription/device_note.h"

#include <mutex>

#include "base/text.h"

namespace tolvo::subscription {
namespace {

struct Note {
  std::mutex mu;
  std::string text;  // mu
};

// Registrations run as detached tasks and may set the note while the process exits, so it is
// never destroyed.
Note& theNote() {
  static Note* note = new Note;
  return *note;
}

}  // namespace

void setDeviceNote(std::string_view text) {
  std::string t = base::trim(text);
  Note& n = theNote();
  std::lock_guard lock(n.mu);
  n.text = std::move(t);
}

std::string deviceNote() {
  Note& n = theNote();
  std::lock_guard lock(n.mu);
  return n.text;
}

}  // namespace tolvo::subscription
