/*
 * Decides which hosts and addresses the client may contact and normalises URLs before use.
 * parseSafeHTTPURL parses with libcurl, admits only http or https to a host unsafeFetchHost lets
 * through, and rebuilds the link without credentials, options or fragment; safeCabinetURL builds
 * on it. Names are judged only as literals here; unsafeFetchAddress applies the same ranges to the
 * address a connection actually reaches.
 */
#include "subscription/url_safety.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "base/text.h"
#include "subscription/pinned_client.h"

namespace tolvo::subscription {
namespace {

using base::Error;

bool unsafeIPv4(uint32_t a) {
  return (a >> 24) == 127 ||      // loopback
         (a >> 16) == 0xA9FE ||   // link-local unicast, the metadata address included
         (a >> 8) == 0xE00000 ||  // link-local multicast
         a == 0;                  // unspecified
}

bool unsafeIPv6(const unsigned char* b) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its last four bytes under the IPv4 rule.
  if (std::memcmp(b, mapped, 12) == 0)
    return unsafeIPv4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  static const unsigned char zero[15] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                        // fe80::/10
  if (b[0] == 0xff && b[1] == 0x02) return true;                                 // ff02::/16
  return false;
}

// Owns one libcurl URL handle for its own lifetime; get returns an empty string when the part is
// absent or the call fails.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  }
};

// The URL has no path: its authority runs to the end, the query or the fragment.
bool pathEmpty(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return end == std::string_view::npos || url[end] != '/';
}

}  // namespace

bool unsafeFetchHost(std::string_view host) {
  std::string h = base::toLower(base::trim(host));
  // Bracketed literals as written in URLs are accepted, so "[::1]" is judged as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // "localhost." and "127.0.0.1." reach the same place as without the dot.
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  if (h == "metadata" || h == "metadata.google.internal") return true;

  // A colon can only mean an IPv6 literal here; one that does not parse is not treated as an
  // address.
  if (h.find(':') != std::string::npos) {
    std::string addr = h.substr(0, h.find('%'));  // a zone does not change the address
    unsigned char b[16];
    if (inet_pton(AF_INET6, addr.c_str(), b) == 1) return unsafeIPv6(b);
    return false;
  }
  // inet_aton takes the old spellings ("127.1", "0x7f.1", "2130706433") the way a dial does.
  in_addr a{};
  if (inet_aton(h.c_str(), &a) != 0) return unsafeIPv4(ntohl(a.s_addr));
  return false;
}

bool unsafeFetchAddress(const sockaddr* addr, socklen_t len) {
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return unsafeIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return unsafeIPv6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr);
  return true;  // no other family is ever dialled for a fetch
}

std::string addressText(const sockaddr* addr, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  // Empty when the family is neither or len is too short, since buf starts zeroed.
  return buf;
}

base::Result<SafeURL> parseSafeHTTPURL(std::string_view text) {
  std::string t = base::trim(text);
  if (t.empty()) return Error("пустой URL");
  UrlHandle url;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme check below reports its own
  // error.
  if (curl_url_set(url.u, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Error("некорректный URL");
  // The host as libcurl will dial it: old IPv4 spellings come back in dotted form.
  std::string host = base::toLower(url.get(CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error("некорректный URL");
  std::string scheme = base::toLower(url.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Error("только http/https");
  if (unsafeFetchHost(host)) return Error("запрещённый host");

  // Setting a part to null removes it, so the URL read back carries no credentials, login options
  // or fragment.
  curl_url_set(url.u, CURLUPART_USER, nullptr, 0);
  curl_url_set(url.u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.u, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(url.u, CURLUPART_FRAGMENT, nullptr, 0);
  SafeURL out;
  out.text = url.get(CURLUPART_URL);
  if (out.text.empty()) return Error("некорректный URL");
  // libcurl writes an empty path as "/"; the link comes back with the path it had.
  if (pathEmpty(t)) {
    const size_t authority = out.text.find("://") + 3;
    const size_t slash = out.text.find('/', authority);
    if (slash != std::string::npos && (slash + 1 == out.text.size() || out.text[slash + 1] == '?'))
      out.text.erase(slash, 1);
  }
  out.scheme = scheme;
  out.host = host;
  // CURLU_DEFAULT_PORT fills in the scheme's port, 80 or 443, when the URL names none.
  out.port = std::atoi(url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  return out;
}

base::Result<std::string> safeCabinetURL(std::string_view cabinetURL, std::string_view subscriptionURL,
                                         const base::ServiceEndpoints& ep) {
  auto cab = parseSafeHTTPURL(cabinetURL);
  if (!cab) return Error::wrap("cabinet_url", cab.error());
  // A cabinet host that shouldPinHost accepts for ep is taken as it is; otherwise it must share
  // its host with the subscription URL.
  if (shouldPinHost(cab->host, ep)) return cab->text;
  if (!base::trim(subscriptionURL).empty()) {
    UrlHandle sub;
    std::string s = base::trim(subscriptionURL);
    // The subscription URL is parsed only for its host, compared in lower case without brackets;
    // its scheme is not checked here.
    if (curl_url_set(sub.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      std::string subHost = base::toLower(sub.get(CURLUPART_HOST));
      if (subHost.size() >= 2 && subHost.front() == '[') subHost = subHost.substr(1, subHost.size() - 2);
      if (!subHost.empty() && subHost == cab->host) return cab->text;
    }
  }
  return Error("cabinet_url: host не совпадает с подпиской");
}

}  // namespace tolvo::subscription
