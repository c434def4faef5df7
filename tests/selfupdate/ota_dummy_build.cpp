// A stand-in build of the client for install tests. Started normally it does what the client does
// first, the start-up reconciliation, then appends "started <pid> <own path>" to $HOME/starts.log.
// With TOLVO_DUMMY_PAYLOAD set it is the old build instead: it records the install attempt,
// installs the payload over itself and ends, or dies by SIGKILL at the step TOLVO_DUMMY_KILL_AT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/sealed_state.h"
#include "base/files.h"
#include "selfupdate/build_location.h"
#include "selfupdate/install.h"
#include "selfupdate/ota_records.h"
#include "selfupdate/reconcile.h"
#include "selfupdate/verified_download.h"

using namespace tolvo;

int main() {
  const char* payload = std::getenv("TOLVO_DUMMY_PAYLOAD");
  if (!payload) {
    selfupdate::reconcileOtaOnStartup();
    std::string line =
        "started " + std::to_string(::getpid()) + " " + selfupdate::currentExecutablePath() + "\n";
    std::FILE* f = std::fopen((std::string(std::getenv("HOME")) + "/starts.log").c_str(), "a");
    if (!f) return 1;
    std::fputs(line.c_str(), f);
    std::fclose(f);
    return 0;
  }
  // The started build must come up normally.
  std::string p = payload,
              killAt = std::getenv("TOLVO_DUMMY_KILL_AT") ? std::getenv("TOLVO_DUMMY_KILL_AT") : "";
  ::unsetenv("TOLVO_DUMMY_PAYLOAD");
  ::unsetenv("TOLVO_DUMMY_KILL_AT");
  const std::string dir = selfupdate::updateDir(app::appDir());
  (void)base::ensureDir(dir, 0700);
  selfupdate::markOtaPending(dir, selfupdate::fileSHA256(p).valueOr(""), 147);
  if (killAt == "start") ::kill(::getpid(), SIGKILL);
  auto st = selfupdate::applyLinuxUpdate(p, selfupdate::currentExecutablePath(), [&](std::string_view step) {
    if (step == killAt) ::kill(::getpid(), SIGKILL);
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 3;
  }
  ::usleep(250'000);
  return 0;
}
