// The state loader on what may lie in the application folder: the bytes as a plain state file of
// an older version, as the plaintext of a sealed file under the folder's key, or as a sealed file
// that is damaged. The first byte chooses. Nothing may crash, leak, hang or throw; a state that
// loads is normalised and saves as it loads, and a file that does not load is never overwritten.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/sealed_state.h"
#include "app/state.h"
#include "base/crypto.h"
#include "base/files.h"
#include "kit/fuzz_kit.h"

using namespace tolvo;
using fuzzkit::check;

namespace {

const std::string kKey(32, 'k');
const std::string kNonce(12, 'n');

std::string dir() {
  return fuzzkit::Scratch::dir() + "/app";
}
std::string file(const char* name) {
  return base::joinPath(dir(), name);
}

std::string read(const char* name) {
  auto text = base::readFile(file(name));
  check(static_cast<bool>(text));
  return *text;
}

void write(const char* name, std::string_view bytes) {
  check(static_cast<bool>(base::writeFileAtomic(file(name), bytes, 0600)));
}

void checkLoaded(const app::State& s) {
  for (const auto* opt :
       {&s.BypassRu, &s.AutoRefresh, &s.PreferFastest, &s.AutoUpdate, &s.AutoStart, &s.AccountEnabled,
        &s.AutoFailover, &s.TlsFragment, &s.AllowUdp, &s.AllowTcp, &s.ConfirmDisconnect})
    check(opt->has_value());
  check(s.allowUdp() || s.allowTcp());
  check(s.Mode == "tun" || s.Mode == "proxy");
  check(s.Mode == "proxy" || !s.SysProxy);
  check(s.RoutingProfile == "bypass-ru" || s.RoutingProfile == "proxy-all");
  // What is saved loads again into the same state.
  const std::string saved = app::stateFileText(s);
  auto again = app::stateFromJson(saved);
  check(again && app::stateFileText(*again) == saved);
}

// The bytes as the state JSON, through the loader.
void load(std::string_view json) {
  const bool decodes = static_cast<bool>(app::stateFromJson(json));
  app::LoadedState loaded = app::loadState(dir());
  check(loaded.writable == decodes);
  if (decodes)
    checkLoaded(loaded.state);
  else
    check(app::stateFileText(loaded.state) == app::stateFileText(app::defaultState()));
  // An older plain file moves into the sealed file unchanged, whatever it holds.
  check(!base::pathExists(file("state.json")));
  auto sealed = app::readStateJSON(dir());
  check(sealed && *sealed == json);
}

void throughPlain(std::string_view bytes) {
  write("state.json", bytes);
  load(bytes);
}

void throughSealed(std::string_view bytes) {
  write("state.key", kKey);
  auto sealed = base::aesGcmSeal(kKey, kNonce, bytes);
  check(static_cast<bool>(sealed));
  const std::string enc = "TOLVO1\n" + kNonce + *sealed;
  write("state.json.enc", enc);
  load(bytes);
  check(read("state.json.enc") == enc);
}

void throughDamaged(std::string_view bytes) {
  write("state.key", kKey);
  write("state.json.enc", bytes);
  app::LoadedState loaded = app::loadState(dir());
  check(!loaded.writable);
  check(app::stateFileText(loaded.state) == app::stateFileText(app::defaultState()));
  check(!app::peekState(dir()));
  check(read("state.json.enc") == bytes && read("state.key") == kKey);
  check(!base::pathExists(file("state.json")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The autostart entry is looked for in HOME: the user's own must not count.
  ::setenv("HOME", fuzzkit::Scratch::dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [reader, bytes] = fuzzkit::choose(data, size, 3);
  fuzzkit::Scratch::clear();
  check(static_cast<bool>(base::ensureDir(dir(), 0700)));
  switch (reader) {
    case 0:
      throughPlain(bytes);
      break;
    case 1:
      throughSealed(bytes);
      break;
    default:
      throughDamaged(bytes);
      break;
  }
  return 0;
}
