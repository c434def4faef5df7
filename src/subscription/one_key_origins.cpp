/*
 * Orders the control origins a one-key login tries and keeps a process-wide preferred origin.
 * Failures at the preferred origin, or while none is set, clear it after three in a row; successes
 * elsewhere move it once the shared success count reaches two. The counts are atomics, and the
 * preferred text has its own mutex.
 */
#include "subscription/one_key_origins.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/text.h"
#include "subscription/control_origins.h"

namespace tolvo::subscription {
namespace {

// The counts are atomics; the text needs a lock of its own. Two logins at once may interleave.
std::mutex gPreferredMu;
std::string gPreferred;  // gPreferredMu
std::atomic<int> gFails{0};
std::atomic<int> gOKs{0};

std::string preferred() {
  std::lock_guard lock(gPreferredMu);
  return gPreferred;
}

void setPreferred(std::string origin) {
  std::lock_guard lock(gPreferredMu);
  gPreferred = std::move(origin);
}

}  // namespace

std::vector<std::string> oneKeyOrigins(const app::State& s, const base::ServiceEndpoints& ep) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    // Each source is trimmed, stripped of trailing "/", limited to http(s) and skipped when
    // already listed, so the first source to name an origin fixes its place.
    std::string o = base::trim(raw);
    while (!o.empty() && o.back() == '/') o.pop_back();
    if (o.empty() || !(o.starts_with("http://") || o.starts_with("https://"))) return;
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  };
  add(preferred());
  add(s.LastGoodControlOrigin);
  for (const std::string& o : s.ControlOrigins) add(o);
  std::string url = s.LastGoodSubURL;
  if (url.empty() && !s.Subs.empty()) url = s.Subs.front().URL;
  for (const std::string& o : controlOrigins(url, s, ep)) add(o);
  return out;
}

void noteOneKeyFail(const std::string& origin) {
  const std::string p = preferred();
  // A failure at an origin other than the preferred one leaves the memory unchanged.
  if (!p.empty() && p != origin) return;
  gOKs = 0;
  if (++gFails >= 3) {
    setPreferred("");
    gFails = 0;
  }
}

void noteOneKeyOK(const std::string& origin) {
  const std::string p = preferred();
  if (!p.empty() && p != origin) {
    // gOKs also counts successes at the preferred origin. So after one success at A, a single
    // success at B brings the count to 2 and makes B preferred.
    if (++gOKs >= 2) {
      setPreferred(origin);
      gFails = 0;
    }
    return;
  }
  setPreferred(origin);
  gFails = 0;
  ++gOKs;
}

OneKeyMemory oneKeyMemory() {
  return {preferred(), gFails.load(), gOKs.load()};
}

void resetOneKeyMemory() {
  setPreferred("");
  gFails = 0;
  gOKs = 0;
}

}  // namespace tolvo::subscription
