// The HTTPS client of every call to the service's servers: the service's own names and the panel
// addresses are checked against built-in public-key pins; every other host gets the usual
// certificate check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/builtin_settings.h"
#include "base/error.h"
#include "base/http.h"
#include "base/ports.h"
#include "base/resolve.h"

namespace tolvo::subscription {

// Each dial (name resolution and TCP connect), then the TLS handshake, on limits of their own.
inline constexpr int64_t kPinnedDialTimeoutMs = 8'000;
inline constexpr int64_t kPinnedHandshakeTimeoutMs = 8'000;

struct PinnedClientSettings {
  base::ServiceEndpoints endpoints = base::builtinEndpoints();
  std::string caFile;  // trust roots in place of the system's (empty: the system's)
  // Where each "host:port" is really dialled ("127.0.0.1:port"). When set, a host:port outside it
  // is refused before any dial, so that a test never reaches off the machine.
  std::map<std::string, std::string> connectMap;
  // Name resolution for the local proxy path, whose addresses are checked before the proxy gets
  // them. Unset: the system resolver, within the dial's limit.
  std::function<base::Result<std::vector<base::ResolvedAddress>>(const std::string& host, int port)> resolve;
};

// The built-in endpoints, the system's roots, no dial map.
const PinnedClientSettings& defaultPinnedSettings();

bool shouldPinHost(std::string_view host, const base::ServiceEndpoints& ep = base::builtinEndpoints());
bool isPanelControlIP(std::string_view host, const base::ServiceEndpoints& ep = base::builtinEndpoints());
// The TLS server name for a dial to host: a panel address is reached under the service domain.
std::string tlsServerNameForDial(std::string_view host,
                                 const base::ServiceEndpoints& ep = base::builtinEndpoints());
// "sha256/" and the base64 SHA-256 of the certificate's SubjectPublicKeyInfo; empty when certDer is
// not a certificate.
std::string spkiSHA256Pin(std::string_view certDer);
base::Status verifyPinnedPeer(std::string_view host, const base::TlsPeer& peer,
                              const base::ServiceEndpoints& ep = base::builtinEndpoints());

// A new client for one call; timeoutMs covers the whole call.
std::unique_ptr<base::HttpClient> pinnedHTTPClient(int64_t timeoutMs,
                                                   const PinnedClientSettings& s = defaultPinnedSettings());
// The same through the local HTTP proxy: no pins there, the usual check for the URL's own host. The
// host is resolved here and its address checked like a direct dial's; the proxy is asked to
// connect to that address, never to a name it would resolve itself.
std::unique_ptr<base::HttpClient> pinnedHTTPClientViaLocalProxy(
    int64_t timeoutMs, const PinnedClientSettings& s = defaultPinnedSettings());

}  // namespace tolvo::subscription
