/*
 * Builds the core's command lines and environment, and turns its stats query output into uplink
 * and downlink totals. queryXrayTraffic runs statsquery against the api inbound on the loopback
 * stats port with a timeout. parseXrayStatsQuery first tries the exact JSON shape and otherwise
 * searches the lowercased text for the words. Every failure yields a zero Traffic.
 */
#include "links/xray_core.h"

#include <limits>

#include "base/json.h"
#include "base/process.h"
#include "base/saturate.h"
#include "base/text.h"

namespace tolvo::links {

std::vector<std::string> xrayRunArgs(const std::string& exe, const std::string& configPath) {
  return {exe, "run", "-c", configPath};
}

std::vector<std::string> xrayStatsQueryArgs(const std::string& exe) {
  return {exe,          "api",
          "statsquery", std::string("--server=") + kCoreLoopback + ":" + std::to_string(base::kStatsPort),
          "-pattern",   kProxyStatsPattern};
}

std::vector<std::string> xrayRunEnv(const std::string& coreDir) {
  // XRAY_LOCATION_ASSET tells the core where to find its asset files.
  return {"XRAY_LOCATION_ASSET=" + coreDir};
}

// Reads the first digit run after the first occurrence of word, skipping any other characters
// between them. For "uplink: 1234" it gives 1234. It returns 0 when the word or a digit is
// missing, or when the number overflows.
int64_t extractStatValue(std::string_view text, std::string_view word) {
  size_t at = text.find(word);
  if (at == std::string_view::npos) return 0;
  size_t i = at + word.size();
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  if (i == text.size()) return 0;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    // v * 10 + d fits in int64 exactly when v <= (max - d) / 10, so the check runs before the
    // multiply.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Only the exact shape counts as JSON; anything else falls back to the text reading.
bool parseStatsJson(const std::string& text, Traffic& out) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return false;
  // An empty object is accepted as all zeros, and out is left as the caller made it.
  if (j->empty()) return true;  // no counters yet
  auto it = j->find("stat");
  if (it == j->end() || !it->is_array()) return false;
  Traffic t;
  for (const auto& e : *it) {
    if (!e.is_object()) return false;
    auto name = e.find("name");
    if (name == e.end() || !name->is_string()) return false;
    int64_t value = 0;
    auto v = e.find("value");
    if (v != e.end()) {
      // Protobuf's JSON form writes 64-bit integers as strings; plain numbers are taken too.
      if (v->is_number_unsigned()) {
        // An unsigned value above INT64_MAX is clamped to INT64_MAX.
        value = v->get<uint64_t>() > INT64_MAX ? INT64_MAX : v->get<int64_t>();
      } else if (v->is_number_integer()) {
        value = v->get<int64_t>();
      } else if (v->is_string()) {
        const std::string s = v->get<std::string>();
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
        // The leading space gives extractStatValue a word to find at position 0. A string past
        // int64, such as "9223372036854775808", becomes 0.
        value = extractStatValue(" " + s, " ");
      } else {
        return false;
      }
    }
    // A counter whose name holds "uplink" adds to up; otherwise one holding "downlink" adds to
    // down. Other counters are ignored, and the sums saturate.
    const std::string lower = base::toLower(name->get<std::string>());
    if (lower.find("uplink") != std::string::npos) {
      t.up = base::saturatingAdd(t.up, value);
    } else if (lower.find("downlink") != std::string::npos) {
      t.down = base::saturatingAdd(t.down, value);
    }
  }
  // out is written only after every entry parsed, so a bad entry leaves no partial totals.
  out = t;
  return true;
}

}  // namespace

Traffic parseXrayStatsQuery(std::string_view output) {
  const std::string text = base::trim(output);
  if (text.empty()) return {};
  Traffic t;
  if (parseStatsJson(text, t)) return t;
  const std::string lower = base::toLower(text);
  return {extractStatValue(lower, "uplink"), extractStatValue(lower, "downlink")};
}

Traffic queryXrayTraffic(const std::string& exe, int64_t timeoutMs) {
  base::RunOptions opts;
  opts.timeoutMs = timeoutMs;
  auto r = base::runProgram(xrayStatsQueryArgs(exe), opts);
  // A launch error, a timeout or a non-zero exit all give zero traffic.
  if (!r || r->timedOut || r->exitCode != 0) return {};
  return parseXrayStatsQuery(r->out);
}

}  // namespace tolvo::links
