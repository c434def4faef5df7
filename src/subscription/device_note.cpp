#include "subscription/device_note.h"

#include <mutex>

#include "base/text.h"

namespace tolvo::subscription {
namespace {

std::mutex noteMu;
std::string note;  // noteMu

}  // namespace

void setDeviceNote(std::string_view text) {
  std::string t = base::trim(text);
  std::lock_guard lock(noteMu);
  note = std::move(t);
}

std::string deviceNote() {
  std::lock_guard lock(noteMu);
  return note;
}

}  // namespace tolvo::subscription
