// AmneziaWG share links ("awg://" or a "#tolvo-awg:" line) holding a WireGuard configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "links/node.h"

namespace tolvo::links {

struct AwgConf {
  std::string privateKey;
  std::string address;
  std::string publicKey;
  std::string endpoint;
  std::vector<std::string> allowedIPs;  // never empty
  int64_t keepalive = 0;
  std::string name;
  std::string raw;  // the trimmed link
};

base::Result<AwgConf> parseAwgLine(std::string_view line);
// A WireGuard configuration in INI form; obfuscation and other keys are ignored.
base::Result<AwgConf> parseAwgConfText(std::string_view text);
Node awgToNode(const AwgConf& c);

}  // namespace tolvo::links
