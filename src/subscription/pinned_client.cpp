/*
 * Builds the HTTP clients used for the service, planning every hop here. planDirect dials panel
 * addresses under the service domain, attaches public-key pins for service names and, when a dial
 * map is set, keeps connections inside it. planViaProxy resolves the host itself and gives the
 * proxy a checked address. Both plans check the dialled address against unsafeFetchAddress, and
 * checkHop screens redirect targets. The pin helpers hash the first certificate's
 * SubjectPublicKeyInfo and compare the result with the endpoints' pin list.
 */
#include "subscription/pinned_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {
namespace {

using base::Error;

struct Target {
  std::string scheme, host, port;
};

base::Result<Target> splitURL(const std::string& url) {
  CURLU* u = curl_url();
  Target t;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, which leaves the scheme check to the callers.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  auto get = [&](CURLUPart part, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  if (ok) {
    t.scheme = base::toLower(get(CURLUPART_SCHEME, 0));
    t.host = base::toLower(get(CURLUPART_HOST, 0));
    t.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (!ok || t.host.empty()) return Error("некорректный URL");
  return t;
}

std::string withHost(const std::string& url, const std::string& host) {
  CURLU* u = curl_url();
  // Empty when curl refuses either the URL or the new host; callers treat empty as an invalid URL.
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
  }
  curl_url_cleanup(u);
  return out;
}

// Every redirect hop must be a URL the client may fetch at all.
base::Status checkHop(const std::string&, const std::string& to) {
  // The hop's origin is ignored; only the target must pass parseSafeHTTPURL.
  auto safe = parseSafeHTTPURL(to);
  if (!safe) return safe.error();
  return {};
}

base::Result<base::HopPlan> planDirect(const std::string& url, const PinnedClientSettings& s) {
  auto t = splitURL(url);
  if (!t) return t.error();
  base::HopPlan plan;
  plan.url = url;
  std::string urlHost = t->host;
  if (t->scheme == "https") {
    std::string bare = urlHost;
    // curl gives IPv6 hosts in brackets; they are removed for name comparisons, e.g. "[::1]"
    // becomes "::1".
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    std::string name = tlsServerNameForDial(bare, s.endpoints);
    if (name != bare) {
      // The panel is dialled by address while TLS and Host carry the service domain.
      plan.url = withHost(url, name);
      if (plan.url.empty()) return Error("некорректный URL");
      plan.connectTo.push_back(name + ":" + t->port + ":" + t->host + ":" + t->port);
      urlHost = name;
    }
    // A panel address rewritten above is pinned too, because its TLS name is now the service
    // domain.
    if (shouldPinHost(name, s.endpoints)) {
      const base::ServiceEndpoints ep = s.endpoints;
      plan.peerCheck = [name, ep](const base::TlsPeer& peer) { return verifyPinnedPeer(name, peer, ep); };
      std::vector<std::string> keys;
      for (const auto& p : ep.pins)
        if (p.starts_with("sha256/")) keys.push_back("sha256//" + p.substr(7));
      plan.pinnedPublicKey = base::join(keys, ";");
    }
  }
  if (!s.connectMap.empty()) {
    std::string dialKey = t->host + ":" + t->port;
    auto it = s.connectMap.find(dialKey);
    if (it == s.connectMap.end()) return Error("адрес вне карты соединений: " + dialKey);
    // A mapped host:port replaces any connect-to planned above. It is keyed on urlHost so that a
    // rewritten name still matches.
    plan.connectTo.assign({urlHost + ":" + t->port + ":" + it->second});
  }
  // The URL checks look at names; the address a name leads to (a public name answering 127.0.0.1,
  // or one that changes between check and dial) is checked at the dial itself. The dial map's own
  // address literals stand for the world's servers in tests.
  std::set<std::string> mapped;
  // Map targets are exempt from the address check, which lets tests dial loopback addresses.
  for (const auto& [from, to] : s.connectMap) mapped.insert(to);
  plan.addressCheck = [mapped](const sockaddr* addr, socklen_t len) -> base::Status {
    if (!unsafeFetchAddress(addr, len)) return {};
    const std::string text = addressText(addr, len);
    // Anything other than AF_INET6 is read as IPv4.
    const int port = addr->sa_family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    // Compared as "address:port" text, the form the map's values are written in.
    if (mapped.count(text + ":" + std::to_string(port))) return {};
    return Error("запрещённый host: " + text);
  };
  return plan;
}

// The proxy is told where to connect: the first address of the host that a direct dial would
// take too, so that a name answering 127.0.0.1 cannot reach the machine through the proxy.
base::Result<base::HopPlan> planViaProxy(const std::string& url, const PinnedClientSettings& s) {
  auto t = splitURL(url);
  if (!t) return t.error();
  std::string bare = t->host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  // A host refused by name is rejected before any resolution.
  if (unsafeFetchHost(bare)) return Error("запрещённый host");
  // The port text always holds digits here, because splitURL asked for the scheme's default port.
  const int port = std::atoi(t->port.c_str());
  auto addrs =
      s.resolve ? s.resolve(bare, port) : base::resolveHost(bare, port, SOCK_STREAM, kPinnedDialTimeoutMs);
  if (!addrs) return addrs.error();
  std::string refused;
  // The first address that passes is used. Unsafe addresses are skipped, and the text of the first
  // one refused goes into the error.
  for (const base::ResolvedAddress& a : *addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    const std::string text = addressText(sa, a.len);
    if (text.empty() || unsafeFetchAddress(sa, a.len)) {
      if (refused.empty()) refused = text;
      continue;
    }
    base::HopPlan plan;
    plan.url = url;
    // IPv6 addresses need brackets in connect-to syntax.
    const std::string to = a.family == AF_INET6 ? "[" + text + "]" : text;
    plan.connectTo = {t->host + ":" + t->port + ":" + to + ":" + t->port};
    plan.proxyTunnel = true;
    return plan;
  }
  return Error("запрещённый host: " + refused);
}

}  // namespace

const PinnedClientSettings& defaultPinnedSettings() {
  // A function-local static is built once on first use, with initialisation that C++ makes
  // thread-safe, so the returned reference stays valid.
  static const PinnedClientSettings settings;
  return settings;
}

bool shouldPinHost(std::string_view host, const base::ServiceEndpoints& ep) {
  std::string h = base::toLower(base::trim(host));
  if (h.empty()) return false;
  std::string domain = base::toLower(base::trim(ep.domain));
  if (h == domain || h == base::toLower(base::trim(ep.wwwHost))) return true;
  // Matches the domain, the www host, or any name ending in "." plus the domain. With domain
  // "d.net", "api.d.net" is pinned but "xd.net" is not.
  return !domain.empty() && h.ends_with("." + domain);
}

bool isPanelControlIP(std::string_view host, const base::ServiceEndpoints& ep) {
  std::string h = base::toLower(base::trim(host));
  // Exact, case-insensitive match against the panel list; an empty host never matches.
  return std::any_of(ep.panels.begin(), ep.panels.end(),
                     [&](const std::string& p) { return !h.empty() && h == base::toLower(base::trim(p)); });
}

std::string tlsServerNameForDial(std::string_view host, const base::ServiceEndpoints& ep) {
  std::string h = base::toLower(base::trim(host));
  // Only a panel address that is not itself a service name is given the service domain; every
  // other host is returned lower-cased and trimmed.
  if (isPanelControlIP(h, ep) && !shouldPinHost(h, ep)) return base::toLower(base::trim(ep.domain));
  return h;
}

std::string spkiSHA256Pin(std::string_view certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  // Parses DER; text that is not a certificate returns empty, and so does a key that cannot be
  // re-encoded.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  if (!cert) return {};
  unsigned char* spki = nullptr;
  // With a null output pointer, i2d allocates the buffer, which is freed with OPENSSL_free after
  // hashing.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  X509_free(cert);
  if (n <= 0) return {};
  std::string digest = base::sha256(std::string_view(reinterpret_cast<char*>(spki), static_cast<size_t>(n)));
  OPENSSL_free(spki);
  // Standard base64 with padding, to match the text form of the stored pins.
  return "sha256/" + base::base64Encode(digest, base::B64::Std);
}

base::Status verifyPinnedPeer(std::string_view host, const base::TlsPeer& peer,
                              const base::ServiceEndpoints& ep) {
  std::string name = base::toLower(base::trim(host));
  // Falls back to the handshake's server name when no host is given.
  if (name.empty()) name = base::toLower(base::trim(peer.serverName));
  // Hosts that are not service names are not pinned and pass this check.
  if (!shouldPinHost(name, ep)) return {};
  if (peer.chainDer.empty()) return Error("TLS pin: пустая цепочка для " + name);
  // Only the first certificate of the chain is hashed and compared.
  std::string pin = spkiSHA256Pin(peer.chainDer.front());
  bool known = !pin.empty() && std::find(ep.pins.begin(), ep.pins.end(), pin) != ep.pins.end();
  if (!known) return Error("TLS pin: несовпадение для " + name);
  return {};
}

std::unique_ptr<base::HttpClient> pinnedHTTPClient(int64_t timeoutMs, const PinnedClientSettings& s) {
  base::HttpOptions o;
  o.timeoutMs = timeoutMs;
  o.connectTimeoutMs = kPinnedDialTimeoutMs;
  o.handshakeTimeoutMs = kPinnedHandshakeTimeoutMs;
  o.caFile = s.caFile;
  // s is copied into the planner, so the client does not depend on the caller's settings object.
  o.planHop = [s](const std::string& url) { return planDirect(url, s); };
  o.checkRedirect = checkHop;
  return std::make_unique<base::HttpClient>(std::move(o));
}

std::unique_ptr<base::HttpClient> pinnedHTTPClientViaLocalProxy(int64_t timeoutMs,
                                                                const PinnedClientSettings& s) {
  base::HttpOptions o;
  o.timeoutMs = timeoutMs;
  o.connectTimeoutMs = kPinnedDialTimeoutMs;
  o.handshakeTimeoutMs = kPinnedHandshakeTimeoutMs;
  o.caFile = s.caFile;
  // Goes through the local proxy on loopback at kHttpProxyPort.
  o.proxy = "http://127.0.0.1:" + std::to_string(base::kHttpProxyPort);
  o.http2 = true;
  o.planHop = [s](const std::string& url) { return planViaProxy(url, s); };
  o.checkRedirect = checkHop;
  return std::make_unique<base::HttpClient>(std::move(o));
}

}  // namespace tolvo::subscription
