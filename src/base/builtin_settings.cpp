#include "base/builtin_settings.h"

namespace tolvo::base {

const ServiceEndpoints& builtinEndpoints() {
  // Documentation addresses (RFC 5737) and a reserved domain until the service's own are set.
  static const ServiceEndpoints endpoints{
      "tolvo-vpn.example",
      "www.tolvo-vpn.example",
      {"192.0.2.11", "192.0.2.12", "198.51.100.13", "203.0.113.14"},
      "192.0.2.99",
      {
          "sha256/2DzTddQeD1EcMExbfU//LJyERJlGUoAq3KWJ7hK5fb0=",
          "sha256/VJAqSimJe2yKLknpSCoeC9tM6O/r0Uflw8oUUHZIT/k=",
          "sha256/QPoXaJHNesC9+RmBo6QcX0l537a7LUXAwqBJIMjo90Q=",
          "sha256/X1mjSymlteXpY7arNLKOfuDCjeCzAK9wZ7CyfawKX3I=",
          "sha256/pBtfeMNLkxahj24UmpMHmTNrf1xg/+12CHE6Y1NzfZA=",
#ifdef TOLVO_STANDIN_SERVICE_PIN
          // Test builds: the stand-in service's key in the last place, so that the client binary
          // itself can be tried over pinned TLS. A release build never carries it.
          TOLVO_STANDIN_SERVICE_PIN,
#else
          "sha256/eWhFoDAv5jNHYgGOzlP6eI/hGbMnUc4FmhAM+cDZPQI=",
#endif
      },
  };
  return endpoints;
}

const std::map<std::string, std::string>& builtinArchiveDigests() {
  // Entries whose published digest is unknown keep a value of the same form; only the
  // Linux x86-64 archive is read.
  static const std::map<std::string, std::string> digests{
      {"Xray-windows-64.zip", "c7172078fca4711bcd92a4774dcd1822544579c58816197575c47533317fd8d1"},
      {"Xray-windows-arm64-v8a.zip", "0000000000000000000000000000000000000000000000000000000000000001"},
      {"Xray-windows-32.zip", "0000000000000000000000000000000000000000000000000000000000000002"},
      {"Xray-linux-64.zip", "8195d909f1109b8f3d99eefe401a3c451d7bf4af71f24d3815420f77e5dd2a40"},
      {"Xray-linux-arm64-v8a.zip", "f5698bb218ada3b4022db26fafc39601c5f53b46b19eb76c9616325985807501"},
      {"Xray-linux-arm32-v7a.zip", "0000000000000000000000000000000000000000000000000000000000000003"},
  };
  return digests;
}

}  // namespace tolvo::base
