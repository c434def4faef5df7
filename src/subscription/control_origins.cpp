/*
 * Builds the ordered list of origins at which the control plane is asked, with no repeats.
 * controlOrigins first feeds OriginList fixed origins on the three panel hosts and the domain. It
 * then derives origins from the last good subscription URL, the mirrors, the given url and every
 * stored subscription, in that order, and the order of add calls is the list's order.
 * replaceRetiredPanel rewrites the retired host to panel 3 both before adding and before deriving.
 */
#include "subscription/control_origins.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {
namespace {

bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  // Sixteen bytes fit either address form; inet_pton returns 1 only for a valid literal of that
  // family.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

class OriginList {
 public:
  explicit OriginList(const base::ServiceEndpoints& ep) : ep_(ep) {}

  void add(std::string_view text) {
    std::string t = base::trim(text);
    while (!t.empty() && t.back() == '/') t.pop_back();
    t = replaceRetiredPanel(t, ep_);
    if (t.empty() || !(t.starts_with("http://") || t.starts_with("https://"))) return;
    if (std::find(list_.begin(), list_.end(), t) != list_.end()) return;
    list_.push_back(std::move(t));
  }

  void addDerived(std::string_view url) {
    std::string u = replaceRetiredPanel(base::trim(url), ep_);
    if (u.empty()) return;
    std::string origin = originFromSubURL(u);
    if (origin.empty()) return;
    auto parts = base::parseURL(origin);
    if (!parts) return;
    std::string name = base::toLower(base::trim(parts->hostname));
    // A host that still equals the retired panel after the rewrite is dropped.
    if (name.empty() || name == ep_.retiredPanel) return;
    // The account key is the user's VPN credential: it never goes to this machine or its
    // link-local neighbourhood, whatever a subscription or its headers name.
    if (unsafeFetchHost(name)) return;

    const std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    add("https://" + host + ":8444");
    // The bare https origin is added only for names, not for IP literals.
    if (!isIPLiteral(name)) add("https://" + host);
    const bool panel = name == ep_.panels[0] || name == ep_.panels[1] || name == ep_.panels[2];
    // For the three panel hosts, plain http on 8088 and on the default port and the URL's own
    // origin are added too; for any other host, its own origin is kept only when it is https.
    if (panel) {
      add("http://" + host + ":8088");
      add("http://" + host);
      add(origin);
    } else if (parts->scheme == "https") {
      add(origin);
    }
  }

  std::vector<std::string> take() { return std::move(list_); }

 private:
  const base::ServiceEndpoints& ep_;
  std::vector<std::string> list_;
};

}  // namespace

std::string originFromSubURL(std::string_view url) {
  auto u = base::parseURL(base::trim(url));
  if (!u || u->scheme.empty() || u->hostname.empty()) return {};
  return u->scheme + "://" + u->hostPort(true);
}

std::string replaceRetiredPanel(std::string_view url, const base::ServiceEndpoints& ep) {
  std::string s(url);
  if (ep.retiredPanel.empty()) return s;
  size_t start = s.find("://");
  if (start == std::string::npos) return s;
  start += 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  // Userinfo before an '@' is skipped. rfind looks back from the end of the authority, so an '@'
  // in the path is never matched.
  if (size_t at = s.rfind('@', end - 1); at != std::string::npos && at >= start) start = at + 1;
  size_t hostEnd = s.find(':', start);
  if (hostEnd == std::string::npos || hostEnd > end) hostEnd = end;
  if (!base::iequals(std::string_view(s).substr(start, hostEnd - start), ep.retiredPanel)) return s;
  return s.substr(0, start) + ep.panels[2] + s.substr(hostEnd);
}

std::vector<std::string> controlOrigins(std::string_view url, const app::State& st,
                                        const base::ServiceEndpoints& ep) {
  OriginList list(ep);
  const std::string& p1 = ep.panels[0];
  const std::string& p2 = ep.panels[1];
  const std::string& p3 = ep.panels[2];
  for (const std::string& o :
       {"https://" + p1 + ":8444", "https://" + p2 + ":8444", "https://" + p3 + ":8444", "http://" + p1,
        "http://" + p1 + ":8088", "http://" + p2 + ":8088", "http://" + p3 + ":8088",
        "https://" + ep.domain + ":8444", "https://" + ep.domain})
    list.add(o);
  list.addDerived(st.LastGoodSubURL);
  for (const std::string& m : st.SubMirrors) list.addDerived(m);
  list.addDerived(url);
  for (const app::Sub& s : st.Subs) list.addDerived(s.URL);
  return list.take();
}

}  // namespace tolvo::subscription
