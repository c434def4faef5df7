// A stand-in for the tunnel core, for tests: "run -c FILE" checks the configuration strictly and
// serves its SOCKS5, HTTP and statistics inbounds on loopback (and its TUN interface, given the file
// capabilities TUN needs); "run -test -c FILE" only checks; "api statsquery" prints the counters
// of a running stand-in in the real core's format. A proxied connection goes out only after a TCP
// connect to the proxy outbound's server succeeds, so a test that owns (or drops) that listener
// decides whether the tunnel is alive.
//
// Scripted behaviour comes from the folder named by TOLVO_FAKE_XRAY_DIR (all files optional):
//   exit_after_ms   exit after N ms with the code in exit_code (default 1)
//   crash_after_ms  die like a Go panic (exit 2) after N ms
//   ignore_sigterm  SIGTERM does nothing
//   tun_needs_caps  the stand-in is a core run by an ordinary user, as the client runs it: it opens
//                   its TUN interface only with cap_net_admin in its file capabilities, even as root
//   (SIGUSR1 makes a running stand-in die like a Go panic at once: a crash on command)
//   listen_delay_ms wait N ms before listening
//   skip_inbound    tags (one a line) of inbounds not to serve
//   targets         lines "host:port 127.0.0.1:port": where a proxied connection to that
//                   destination really goes, so that public names reach loopback servers
//   timeline        when present, each run appends "pid started_ns listening_ns" (CLOCK_MONOTONIC: the
//                   process start and the moment every inbound listens) to timeline.log
// Every start appends one JSON line to runs.log there: pid, argv, the configuration, the mode of
// its file (config_mode) and the XRAY_LOCATION_ASSET it saw.
// A TUN inbound's interface is routed as autoSystemRoutingTable asks (its prefixes in table 2022,
// looked up by a rule that stays behind after the process, as the real core's does when killed);
// what the stand-in reads from it is counted by IPv4 destination in tun_read ("address packets"
// a line, rewritten after each packet) when a control folder is set.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/xray_schema.h"

namespace {

using Json = nlohmann::ordered_json;

// Folds seconds and nanoseconds into one nanosecond count; for example 2 s and 500 ns give
// 2'000'000'500. CLOCK_MONOTONIC does not jump with wall-clock changes, so the start and listening
// times written to timeline.log can be subtracted safely.
int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Taken during static initialisation, before main runs, so timeline.log's started_ns is as close
// to the process start as this program can record it.
const int64_t gStartedNs = monotonicNs();

// ---- small helpers ----

[[noreturn]] void die(int code, const std::string& line) {
  // Both streams are flushed by hand because _exit skips stdio flushing and atexit handlers.
  // Without the flush, the banner already printed to stdout could be lost when the process dies.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(code);
}

// Returns nullopt only when the file cannot be opened. An empty file yields an empty string, so
// flag files such as ignore_sigterm or timeline count as present even when empty.
std::optional<std::string> readFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An unset variable yields an empty string, and every caller treats that as "nothing scripted".
std::string controlDir() {
  const char* d = std::getenv("TOLVO_FAKE_XRAY_DIR");
  return d ? d : "";
}

// Gives nullopt both when no control folder is set and when the named file is absent.
std::optional<std::string> control(const std::string& name) {
  const std::string dir = controlDir();
  if (dir.empty()) return std::nullopt;
  return readFileText(dir + "/" + name);
}

// A missing file gives the fallback. stol skips leading whitespace and stops at the first
// non-digit, so "250\n" reads as 250. A file with no leading number ends the process with exit 1
// instead of falling back.
long controlNumber(const std::string& name, long fallback) {
  auto t = control(name);
  if (!t) return fallback;
  try {
    return std::stol(*t);
  } catch (...) {
    die(1, "fake xray: control file " + name + " holds no number");
  }
}

// Writes one JSON object per line. Each record goes out in a single write on an O_APPEND
// descriptor, so the records of successive or concurrent runs all land at the end of runs.log.
void appendRunLog(int argc, char** argv, const Json& config, const std::string& configPath = {}) {
  const std::string dir = controlDir();
  if (dir.empty()) return;
  Json rec;
  rec["pid"] = getpid();
  struct stat sb {};
  // Masking with 07777 keeps only the permission and setuid/setgid/sticky bits and drops the
  // file-type bits. A regular file of mode 0100600 is recorded as 0600, which JSON shows as 384.
  // The field is left out when no path was given or stat fails.
  if (!configPath.empty() && ::stat(configPath.c_str(), &sb) == 0) rec["config_mode"] = sb.st_mode & 07777;
  rec["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  rec["config"] = config;
  const char* asset = std::getenv("XRAY_LOCATION_ASSET");
  // An unset variable is recorded as null, while one set to an empty string is recorded as "", so
  // a test can tell the two apart.
  rec["asset"] = asset ? Json(asset) : Json(nullptr);
  const std::string line = rec.dump() + "\n";
  int fd = ::open((dir + "/runs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Fails loudly instead of skipping the record, so a test that reads runs.log never silently
  // misses a run.
  if (fd < 0) die(1, "fake xray: cannot open runs.log in " + dir);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    die(1, "fake xray: short write");
  ::close(fd);
}

// readlink does not NUL-terminate, so the returned length bounds the string. The result is the
// folder without a trailing slash: "/opt/t/xray" gives "/opt/t". If the link cannot be read, the
// current folder "." is used.
std::string exeDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, n);
  return p.substr(0, p.rfind('/'));
}

// An empty XRAY_LOCATION_ASSET counts as unset and falls back to the executable's folder.
// checkConfig hands this folder to the schema validator.
std::string assetDir() {
  const char* a = std::getenv("XRAY_LOCATION_ASSET");
  return a && *a ? a : exeDir();
}

// ---- sockets ----

int dialTcp(const std::string& host, int port, int timeoutMs) {
  // Tries each address getaddrinfo returns until one connects. The socket is non-blocking so that
  // timeoutMs bounds the wait on each address. Returns -1 when the name does not resolve or no
  // address connects.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect usually reports EINPROGRESS. poll waiting for writability alone is
    // not success, because a refused connect also wakes it; only SO_ERROR == 0 counts as
    // connected.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0)
        rc = 0;
    }
    // The failed socket is closed and fd reset to -1 so the loop moves on to the next address.
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  // Blocking mode is restored because relay, serveSocks and cmdApi use plain blocking send and
  // recv on the returned descriptor.
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

int listenTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool writeAll(int fd, const std::string& s) {
  return writeAll(fd, s.data(), s.size());
}

// Returns false when the peer closes or errors before all n bytes have arrived. Callers then
// simply drop the connection.
bool readExact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- counters ----

std::mutex gCountersMu;
// Maps a counter name in the real core's "inbound>>>tag>>>traffic>>>uplink" form to a byte count.
// It is guarded by gCountersMu because relay threads and the stats endpoint touch it concurrently.
std::map<std::string, int64_t> gCounters;

// Adds under the lock. A name used for the first time starts at zero.
void count(const std::string& name, int64_t n) {
  std::lock_guard lock(gCountersMu);
  gCounters[name] += n;
}

// ---- the configuration being served ----

struct Served {
  // Written once in cmdRun before any listener or TUN thread starts, and only read afterwards,
  // which is why it is used without a lock. Each flag enables one direction of inbound or outbound
  // counting.
  Json cfg;
  bool statsInUp = false, statsInDown = false, statsOutUp = false, statsOutDown = false;
};
Served gServed;

// Nothing is counted for an untagged inbound or for a direction whose policy flag is off, so such
// counters never appear in a statsquery.
void countIn(const std::string& tag, bool up, int64_t n) {
  if (tag.empty() || !(up ? gServed.statsInUp : gServed.statsInDown)) return;
  count("inbound>>>" + tag + ">>>traffic>>>" + (up ? "uplink" : "downlink"), n);
}
void countOut(const std::string& tag, bool up, int64_t n) {
  if (tag.empty() || !(up ? gServed.statsOutUp : gServed.statsOutDown)) return;
  count("outbound>>>" + tag + ">>>traffic>>>" + (up ? "uplink" : "downlink"), n);
}

// ---- routing ----

bool parseIp(const std::string& s, int& family, unsigned char out[16]) {
  // IPv4 is tried first and fills only the first 4 of the 16 bytes. IPv6 fills all 16.
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool ipInCidr(const std::string& ip, const std::string& cidr) {
  int fa = 0, fb = 0;
  unsigned char a[16], b[16];
  const auto slash = cidr.find('/');
  if (!parseIp(ip, fa, a) || !parseIp(cidr.substr(0, slash), fb, b) || fa != fb) return false;
  const int total = fa == AF_INET ? 32 : 128;
  const int bits = slash == std::string::npos ? total : std::stoi(cidr.substr(slash + 1));
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Rule fields may be a single string or an array of strings. Any other JSON type yields an empty
// list.
std::vector<std::string> strs(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

// "domain:example.com" matches "example.com" and "a.example.com" but not "badexample.com", because
// the character before the suffix must be a dot. A rule with no known prefix is a plain substring
// match.
bool domainMatches(const std::string& rule, const std::string& domain) {
  auto after = [&](const char* p) { return rule.substr(std::strlen(p)); };
  if (rule.rfind("full:", 0) == 0) return domain == after("full:");
  if (rule.rfind("domain:", 0) == 0) {
    const std::string d = after("domain:");
    return domain == d ||
           (domain.size() > d.size() && domain.compare(domain.size() - d.size(), d.size(), d) == 0 &&
            domain[domain.size() - d.size() - 1] == '.');
  }
  if (rule.rfind("keyword:", 0) == 0) return domain.find(after("keyword:")) != std::string::npos;
  // The pattern is compiled again on every call.
  if (rule.rfind("regexp:", 0) == 0) return std::regex_search(domain, std::regex(after("regexp:")));
  // Such rules never match, so traffic they would catch falls through to later rules or to the
  // default outbound.
  if (rule.rfind("geosite:", 0) == 0) return false;  // the stand-in carries no site lists
  return domain.find(rule) != std::string::npos;
}

// Besides geoip lists, which never match, a rule is either a CIDR or a single address that must
// match exactly.
bool ipMatches(const std::string& rule, const std::string& ip) {
  if (rule.rfind("geoip:", 0) == 0) return false;  // the stand-in carries no country lists
  return ipInCidr(ip, rule);
}

bool isIpText(const std::string& s) {
  int f;
  unsigned char b[16];
  return parseIp(s, f, b);
}

// The outbound tag for a TCP connection from inboundTag to host:port.
std::string route(const std::string& inboundTag, const std::string& host, int port) {
  // Without a routing section the rule list is empty, so every connection goes to the first
  // outbound.
  const Json routing = gServed.cfg.value("routing", Json::object());
  // Only "IPIfNonMatch" enables the second, resolved pass. Any other value, or none, behaves as
  // AsIs.
  const bool ipIfNonMatch = routing.value("domainStrategy", "AsIs") == "IPIfNonMatch";
  // Walks the rules in order. The first rule whose every present matcher fits wins, and an empty
  // string means no rule matched.
  auto pass = [&](const std::string& ip, bool withDomain) -> std::string {
    for (const auto& r : routing.value("rules", Json::array())) {
      // A rule that names inbound tags applies only to connections from those inbounds.
      if (r.contains("inboundTag")) {
        auto tags = strs(r["inboundTag"]);
        if (std::find(tags.begin(), tags.end(), inboundTag) == tags.end()) continue;
      }
      if (r.contains("network")) {
        const std::string n = r["network"].is_string() ? r["network"].get<std::string>() : "";
        auto list = r["network"].is_array() ? strs(r["network"]) : std::vector<std::string>{};
        if (n.find("tcp") == std::string::npos && std::find(list.begin(), list.end(), "tcp") == list.end())
          continue;
      }
      if (r.contains("port")) die(1, "fake xray: port matchers in rules are not served by the stand-in");
      (void)port;
      if (r.contains("domain")) {
        // In the resolved-address and literal-IP passes, rules with domain matchers are skipped.
        if (!withDomain) continue;
        bool any = false;
        for (const auto& d : strs(r["domain"])) any = any || domainMatches(d, host);
        if (!any) continue;
      }
      if (r.contains("ip")) {
        // In the domain pass no address is known yet, so rules with ip matchers are skipped there.
        if (ip.empty()) continue;
        bool any = false;
        for (const auto& c : strs(r["ip"])) any = any || ipMatches(c, ip);
        if (!any) continue;
      }
      // A rule routing to a balancer instead of a tag ends the run with exit 1.
      if (!r.contains("outboundTag")) die(1, "fake xray: balancers are not served by the stand-in");
      return r["outboundTag"].get<std::string>();
    }
    return "";
  };
  std::string tag;
  // A literal address as host skips the domain pass entirely.
  if (isIpText(host)) {
    tag = pass(host, false);
  } else {
    // A name is matched against domain rules first. Only when nothing matched and IPIfNonMatch is
    // set is it resolved, and only the first address returned is tried against the ip rules. A
    // failed resolution leaves the tag empty.
    tag = pass("", true);
    if (tag.empty() && ipIfNonMatch) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (res->ai_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
        else
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
        freeaddrinfo(res);
        tag = pass(buf, false);
      }
    }
  }
  // The default is the first outbound's tag. With no outbounds the tag is empty, outboundByTag
  // finds nothing, and openOutbound refuses the connection.
  if (tag.empty()) {
    const auto& outs = gServed.cfg["outbounds"];
    tag = outs.empty() ? "" : outs[0].value("tag", "");
  }
  return tag;
}

// Returns the first outbound carrying the tag, as a pointer into gServed.cfg; that pointer stays
// valid because the configuration is never changed after start.
const Json* outboundByTag(const std::string& tag) {
  for (const auto& o : gServed.cfg["outbounds"])
    if (o.value("tag", "") == tag) return &o;
  return nullptr;
}

// The server a proxy outbound dials first.
bool serverOf(const Json& out, std::string& host, int& port) {
  // Only vless, hysteria and wireguard outbounds name a server here; any other protocol returns
  // false and openOutbound then ends the run. vless may give its server under vnext[0] or directly
  // in settings.
  const std::string proto = out.value("protocol", "");
  const Json s = out.value("settings", Json::object());
  if (proto == "vless") {
    const Json& v = s.contains("vnext") ? s["vnext"][0] : s;
    host = v.value("address", "");
    port = v.value("port", 0);
    return true;
  }
  if (proto == "hysteria") {
    host = s.value("address", "");
    port = s.value("port", 0);
    return true;
  }
  if (proto == "wireguard") {
    const std::string ep = s["peers"][0].value("endpoint", "");
    // Splitting at the last colon keeps IPv6 colons inside the host. "[2001:db8::1]:51820" gives
    // host "2001:db8::1" and port 51820.
    const auto colon = ep.rfind(':');
    host = ep.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = std::stoi(ep.substr(colon + 1));
    return true;
  }
  return false;
}

// The loopback address a test gave for a destination, or the destination itself.
std::pair<std::string, int> mappedTarget(const std::string& host, int port) {
  // The targets file is read once, on the first proxied connection, as whitespace-separated pairs.
  // Edits made to it later in the same run have no effect.
  static const std::map<std::string, std::string> targets = [] {
    std::map<std::string, std::string> m;
    std::istringstream in(control("targets").value_or(""));
    std::string from, to;
    while (in >> from >> to) m[from] = to;
    return m;
  }();
  // IPv6 hosts are bracketed so the key takes the same form as the file's lines: host
  // "2001:db8::5" with port 443 becomes "[2001:db8::5]:443".
  const std::string key =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto it = targets.find(key);
  // Destinations not listed are dialled exactly as requested.
  if (it == targets.end()) return {host, port};
  const auto colon = it->second.rfind(':');
  return {it->second.substr(0, colon), std::stoi(it->second.substr(colon + 1))};
}

// Opens the outbound side of a connection; -1 when the outbound refuses or its server is gone.
int openOutbound(const std::string& tag, const std::string& host, int port) {
  const Json* out = outboundByTag(tag);
  if (!out) return -1;
  const std::string proto = out->value("protocol", "");
  // Blackhole outbounds refuse every connection.
  if (proto == "blackhole" || proto == "block") return -1;
  if (proto != "freedom" && proto != "direct") {
    std::string serverHost;
    int serverPort = 0;
    if (!serverOf(*out, serverHost, serverPort))
      die(1, "fake xray: cannot dial through outbound protocol " + proto);
    int s = dialTcp(serverHost, serverPort, 2000);
    if (s < 0) {
      std::fprintf(stderr, "[Warning] fake: proxy server %s:%d unreachable\n", serverHost.c_str(),
                   serverPort);
      return -1;
    }
    ::close(s);
  }
  // freedom and direct outbounds skip the server check; the possibly remapped destination is
  // dialled with a 3 s timeout.
  const auto [toHost, toPort] = mappedTarget(host, port);
  return dialTcp(toHost, toPort, 3000);
}

// Copies both ways until either side closes, counting bytes per direction. Bytes are counted
// before they are passed on, so a client that has its reply already finds it in the counters.
void relay(int client, int remote, const std::string& inTag, const std::string& outTag,
           const std::string& early) {
  // early holds bytes already read from the client, such as the rewritten HTTP request head. It is
  // counted as uplink and sent before any relaying starts.
  if (!early.empty()) {
    countIn(inTag, true, static_cast<int64_t>(early.size()));
    countOut(outTag, true, static_cast<int64_t>(early.size()));
    if (!writeAll(remote, early)) return;
  }
  char buf[16384];
  // Entry 0 is the client, whose bytes count as uplink; entry 1 is the remote, whose bytes count
  // as downlink.
  pollfd p[2] = {{client, POLLIN, 0}, {remote, POLLIN, 0}};
  for (;;) {
    // Waits without a timeout. A poll error ends the relay.
    if (::poll(p, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so a closed side is read, and its zero or negative recv
      // ends the relay.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // There is no half-close: as soon as either side ends, both directions stop and the callers
      // close both sockets.
      if (n <= 0) return;
      const bool up = i == 0;
      countIn(inTag, up, n);
      countOut(outTag, up, n);
      // Data goes to the opposite descriptor; a failed write ends the relay.
      if (!writeAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

// When the outbound refuses, this returns without relaying and the caller closes the client. A
// SOCKS client thus sees its connection close after the success reply has already been sent.
void proxyTo(int client, const std::string& inTag, const std::string& host, int port,
             const std::string& early) {
  const std::string outTag = route(inTag, host, port);
  int remote = openOutbound(outTag, host, port);
  if (remote < 0) return;
  relay(client, remote, inTag, outTag, early);
  ::close(remote);
}

// ---- inbounds ----

void serveSocks(int c, const std::string& tag) {
  unsigned char h[2];
  // The greeting must be version 5; the second byte gives how many method bytes follow.
  if (!readExact(c, h, 2) || h[0] != 5) return;
  std::vector<unsigned char> methods(h[1]);
  if (!readExact(c, methods.data(), methods.size())) return;
  // A client whose method list lacks method 0 gets a rejection and the connection closes.
  if (std::find(methods.begin(), methods.end(), 0) == methods.end()) {
    writeAll(c, std::string("\x05\xff", 2));
    return;
  }
  writeAll(c, std::string("\x05\x00", 2));
  unsigned char req[4];
  // The request header is version, command, a reserved byte and the address type; the version must
  // be 5.
  if (!readExact(c, req, 4) || req[0] != 5) return;
  std::string host;
  // Type 1 carries four address bytes, type 3 a length-prefixed name, type 4 sixteen bytes. Any
  // other type drops the connection with no reply.
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readExact(c, a, 4)) return;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, buf, sizeof buf);
    host = buf;
  } else if (req[3] == 3) {
    unsigned char len;
    if (!readExact(c, &len, 1)) return;
    host.resize(len);
    if (!readExact(c, reinterpret_cast<unsigned char*>(host.data()), len)) return;
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (!readExact(c, a, 16)) return;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buf, sizeof buf);
    host = buf;
  } else {
    return;
  }
  unsigned char pb[2];
  if (!readExact(c, pb, 2)) return;
  // The port is big-endian: the bytes 0x01 0xBB give 443.
  const int port = pb[0] << 8 | pb[1];
  // The whole address is read before non-CONNECT commands are refused, so the refusal comes after
  // a complete request.
  if (req[1] != 1) {  // only CONNECT
    writeAll(c, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  // Like the real core, the reply comes before the outbound is dialled.
  writeAll(c, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  proxyTo(c, tag, host, port, "");
}

// The bracketed form "[::1]:8080" gives "::1" and 8080, while "[::1]" keeps defaultPort. Otherwise
// the text is split at the last colon, and a port of 0, a non-number (which atoi reads as 0) or
// one of 65536 or more fails. With defaultPort 0, as cmdApi uses it, a server given without a port
// fails.
bool splitHostPort(const std::string& hp, int defaultPort, std::string& host, int& port) {
  port = defaultPort;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = std::atoi(hp.c_str() + close + 2);
    return true;
  }
  auto colon = hp.rfind(':');
  host = hp.substr(0, colon);
  if (colon != std::string::npos) port = std::atoi(hp.c_str() + colon + 1);
  return !host.empty() && port > 0 && port < 65536;
}

void serveHttp(int c, const std::string& tag) {
  std::string head;
  char ch;
  // Reads one byte at a time so nothing past the blank line is consumed. Bytes a CONNECT client
  // sends right after its head stay in the socket for relay, and a request body flows through
  // relay the same way. A head longer than 64 KiB is cut off at that size.
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    // A client that closes before finishing its head is dropped without a reply.
    if (::recv(c, &ch, 1, 0) != 1) return;
    head += ch;
  }
  const auto lineEnd = head.find("\r\n");
  std::istringstream first(head.substr(0, lineEnd));
  std::string method, target, version;
  first >> method >> target >> version;
  std::string host;
  int port = 0;
  // A CONNECT target without a port defaults to 443. The 200 reply goes out before the outbound is
  // dialled.
  if (method == "CONNECT") {
    if (!splitHostPort(target, 443, host, port)) {
      writeAll(c, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      return;
    }
    writeAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    proxyTo(c, tag, host, port, "");
    return;
  }
  if (target.rfind("http://", 0) != 0) {
    writeAll(c, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string rest = target.substr(7);
  const auto slash = rest.find('/');
  const std::string hp = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!splitHostPort(hp, 80, host, port)) {
    writeAll(c, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return;
  }
  // The request line is rewritten to origin form before being forwarded to the server.
  std::string forwarded = method + " " + path + " " + version + "\r\n";
  std::istringstream lines(head.substr(lineEnd + 2));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // Proxy-* headers, such as Proxy-Authorization and Proxy-Connection, are dropped
    // case-insensitively. Every other header passes through unchanged.
    if (strncasecmp(line.c_str(), "Proxy-", 6) == 0) continue;
    forwarded += line + "\r\n";
  }
  forwarded += "\r\n";
  // The rebuilt head goes out as early data, so it is counted as uplink like the rest of the
  // traffic.
  proxyTo(c, tag, host, port, forwarded);
}

// pattern is a substring match, and an empty pattern matches every counter. Reset happens under
// the same lock as the report, so no increment falls between reading a value and zeroing it.
std::string statsJson(const std::string& pattern, bool reset) {
  std::lock_guard lock(gCountersMu);
  Json stat = Json::array();
  for (auto& [name, value] : gCounters) {
    if (name.find(pattern) == std::string::npos) continue;
    Json e;
    e["name"] = name;
    if (value != 0) e["value"] = value;  // zero counters carry no value, as in the real output
    stat.push_back(e);
    if (reset) value = 0;
  }
  Json out = Json::object();
  // When no counter matches, the reply is an empty object "{}" with no "stat" key.
  if (!stat.empty()) out["stat"] = stat;
  return out.dump(4);
}

// The statistics endpoint speaks one line each way: "statsquery\t<pattern>\t<0|1>\n".
void serveStats(int c) {
  std::string line;
  char ch;
  while (line.size() < 4096 && ::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
  std::vector<std::string> parts;
  std::string part;
  // The appended tab makes the last field get pushed too: "statsquery\tinbound\t1" splits into
  // exactly the three parts required.
  for (char x : line + "\t") {
    if (x == '\t') {
      parts.push_back(part);
      part.clear();
    } else {
      part += x;
    }
  }
  if (parts.size() != 3 || parts[0] != "statsquery") {
    std::fprintf(stderr, "[Warning] fake: unexpected request on the stats endpoint: %s\n", line.c_str());
    writeAll(c, "ERROR unexpected request\n");
    return;
  }
  // The reply is "OK" on its own line followed by the JSON. cmdApi strips the "OK" line before
  // printing.
  writeAll(c, "OK\n" + statsJson(parts[1], parts[2] == "1") + "\n");
}

// Every accepted connection gets its own detached thread that closes the socket when the handler
// returns. Any protocol name other than socks or http is served as the stats endpoint. An accept
// error other than EINTR or ECONNABORTED ends the loop, and the port is then no longer answered.
void acceptLoop(int lfd, std::string protocol, std::string tag) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([c, protocol, tag] {
      if (protocol == "socks") {
        serveSocks(c, tag);
      } else if (protocol == "http") {
        serveHttp(c, tag);
      } else {
        serveStats(c);
      }
      ::close(c);
    }).detach();
  }
}

// A core run by an ordinary user opens a TUN device only through the file capabilities of its
// executable.
bool haveNetAdminFileCap() {
  // Reads the security.capability attribute of the running executable. A missing or too short
  // attribute counts as no capabilities. CAP_NET_ADMIN lies below 32, so the first permitted word
  // is enough; the effective flag must be set as well.
  vfs_cap_data caps{};
  const ssize_t n = ::getxattr("/proc/self/exe", "security.capability", &caps, sizeof caps);
  if (n < static_cast<ssize_t>(sizeof(uint32_t) * 3)) return false;
  const uint32_t magic = caps.magic_etc;
  const bool effective = (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0;
  return effective && (caps.data[0].permitted & (1u << CAP_NET_ADMIN)) != 0;
}

// Interface ioctls need some socket to be issued on, so a throwaway datagram socket is opened for
// each call.
bool ifaceIoctl(unsigned long request, ifreq& ifr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::ioctl(fd, request, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Creates the interface as the real core does: named as configured, with its MTU, the first IPv4
// gateway address and the link up. It lives as long as the descriptor, so it goes with the process.
int openTun(const Json& settings) {
  const std::string name = settings.value("name", "tun0");
  // When tun_needs_caps is scripted, a missing file capability fails with EPERM even for root.
  // cmdRun then reports strerror(EPERM) in the real core's failure line.
  if (control("tun_needs_caps") && !haveNetAdminFileCap()) {
    errno = EPERM;
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  // IFF_NO_PI makes reads return bare IP packets, which readTun relies on to find the IPv4 header
  // at offset 0.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copying at most IFNAMSIZ-1 bytes into a zeroed struct keeps the name NUL-terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  // A second ifreq is reused for the address ioctls. MTU, address and flags share one union in it,
  // so each call sets only the field that call needs.
  ifreq q{};
  std::strncpy(q.ifr_name, name.c_str(), IFNAMSIZ - 1);
  q.ifr_mtu = settings.value("mtu", 1500);
  if (!ifaceIoctl(SIOCSIFMTU, q)) die(255, "fake xray: cannot set the MTU of " + name);
  // Only the first gateway that parses as IPv4 is applied, and its prefix length is ignored. IPv6
  // gateways are skipped, and with none the interface stays unaddressed.
  for (const auto& g : settings.value("gateway", Json::array())) {
    const std::string cidr = g.get<std::string>();
    const std::string ip = cidr.substr(0, cidr.find('/'));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) continue;
    std::memcpy(&q.ifr_addr, &sin, sizeof sin);
    if (!ifaceIoctl(SIOCSIFADDR, q)) die(255, "fake xray: cannot address " + name);
    break;
  }
  // The flags are read, changed and written back, so flags already set on the interface are kept.
  if (!ifaceIoctl(SIOCGIFFLAGS, q)) die(255, "fake xray: cannot read the flags of " + name);
  q.ifr_flags |= IFF_UP;
  if (!ifaceIoctl(SIOCSIFFLAGS, q)) die(255, "fake xray: cannot bring " + name + " up");
  return fd;
}

// Runs a program quietly; true when it exits with 0.
bool runQuiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers come from argv, which this function owns by value, so they remain valid through
  // the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH. stdout and stderr go to /dev/null while stdin is inherited. The
  // result is false on spawn failure, on death by a signal, or on a non-zero exit.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void routeThroughTun(const Json& settings) {
  const std::string name = settings.value("name", "tun0");
  bool v4 = false;
  for (const auto& p : settings.value("autoSystemRoutingTable", Json::array())) {
    const std::string prefix = p.get<std::string>();
    const bool six = prefix.find(':') != std::string::npos;
    const bool ok =
        runQuiet({"ip", six ? "-6" : "-4", "route", "replace", prefix, "dev", name, "table", "2022"});
    // A failed IPv6 route is tolerated; a failed IPv4 route ends the run with 255.
    if (!ok && !six) die(255, "fake xray: cannot route " + prefix + " through " + name);
    v4 = v4 || (ok && !six);
  }
  // The rule is added only when some IPv4 route went in and no rule looking up table 2022 exists
  // yet, so repeated runs do not stack duplicate rules.
  if (v4 &&
      !runQuiet({"sh", "-c",
                 "ip -4 rule show | grep -q 'lookup 2022' || ip -4 rule add lookup 2022 priority 9000"}))
    die(255, "fake xray: cannot add the rule for table 2022");
}

void readTun(int fd) {
  const std::string dir = controlDir();
  std::map<std::string, long> counts;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error, such as the interface having gone away, ends the thread.
    if (n < 0) return;
    // Packets shorter than an IPv4 header, or not IPv4, are skipped. Without a control folder,
    // packets are still read but never counted.
    if (n < 20 || (static_cast<unsigned char>(buf[0]) >> 4) != 4 || dir.empty()) continue;
    char dst[INET_ADDRSTRLEN] = {};
    // Bytes 16 to 19 of an IPv4 header hold the destination address.
    inet_ntop(AF_INET, buf.data() + 16, dst, sizeof dst);
    ++counts[dst];
    std::string text;
    // The whole file is rewritten after every packet, one line per address in sorted order.
    // Writing a temporary file and renaming it over tun_read means a reader sees either the old
    // file or the new one, never a partial write.
    for (const auto& [a, c] : counts) text += a + " " + std::to_string(c) + "\n";
    const std::string tmp = dir + "/tun_read.tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::rename(tmp.c_str(), (dir + "/tun_read").c_str());
  }
}

// ---- commands ----

Json loadConfig(const std::string& path) {
  // A missing file and a parse error both exit with 23 and a message in the real core's "Failed to
  // start" shape.
  auto text = readFileText(path);
  if (!text)
    die(23, "Failed to start: main: failed to load config files: [" + path + "] > open " + path +
                ": no such file");
  Json cfg;
  try {
    cfg = Json::parse(*text);
  } catch (const std::exception& e) {
    die(23, "Failed to start: main: failed to load config files: [" + path + "] > infra/conf: " + e.what());
  }
  return cfg;
}

void checkConfig(const std::string& path, const Json& cfg) {
  // An empty fault string means the validator accepted the configuration. Any other string is
  // appended to the real core's failure message.
  const std::string fault = tolvo::fakes::validateXrayConfig(cfg, assetDir());
  if (!fault.empty())
    die(23, "Failed to start: main: failed to load config files: [" + path + "] > infra/conf: " + fault);
}

int cmdRun(int argc, char** argv) {
  bool testOnly = false;
  std::string path;
  // argv[1] is "run", so options start at index 2. A "-c" with no file after it, or any unknown
  // argument, ends the run with exit 1.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-test") {
      testOnly = true;
    } else if ((a == "-c" || a == "-config") && i + 1 < argc) {
      path = argv[++i];
    } else {
      die(1, "fake xray: unexpected argument to run: " + a);
    }
  }
  if (path.empty()) die(1, "fake xray: run needs -c FILE");
  const Json cfg = loadConfig(path);
  // The run is logged and the banner printed before validation, so configurations that are
  // rejected still show up in runs.log.
  appendRunLog(argc, argv, cfg, path);
  std::printf("Xray 26.7.28 (Xray, Penetrates Everything.) stand-in (go1.26 linux/amd64)\n");
  std::printf("A unified platform for anti-censorship.\n");
  std::fflush(stdout);
  checkConfig(path, cfg);
  // With -test, the run stops here after a successful check; nothing is listened on.
  if (testOnly) {
    std::printf("Configuration OK.\n");
    return 0;
  }

  // SIGINT, SIGUSR1 and normally SIGTERM are blocked and later collected with sigwait or
  // sigtimedwait instead of handlers. When ignore_sigterm is set, SIGTERM stays out of the set and
  // SIG_IGN discards it.
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGINT);
  sigaddset(&waitSet, SIGUSR1);
  const bool ignoreTerm = control("ignore_sigterm").has_value();
  if (ignoreTerm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&waitSet, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);  // every thread started below inherits the mask

  gServed.cfg = cfg;
  // Counting needs both a top-level "stats" section and the matching policy.system flag.
  const bool stats = cfg.contains("stats");
  const Json sys = cfg.value("policy", Json::object()).value("system", Json::object());
  gServed.statsInUp = stats && sys.value("statsInboundUplink", false);
  gServed.statsInDown = stats && sys.value("statsInboundDownlink", false);
  gServed.statsOutUp = stats && sys.value("statsOutboundUplink", false);
  gServed.statsOutDown = stats && sys.value("statsOutboundDownlink", false);
  {
    // Every tagged outbound gets zeroed counters up front, so a statsquery lists them even before
    // any traffic. Inbound counters appear only once bytes have passed.
    std::lock_guard lock(gCountersMu);
    for (const auto& o : cfg["outbounds"]) {
      const std::string t = o.value("tag", "");
      if (t.empty()) continue;
      if (gServed.statsOutUp) gCounters["outbound>>>" + t + ">>>traffic>>>uplink"] = 0;
      if (gServed.statsOutDown) gCounters["outbound>>>" + t + ">>>traffic>>>downlink"] = 0;
    }
  }

  // The delay runs before any inbound listens, so a test can observe a process that is alive while
  // its ports are still closed.
  const long delay = controlNumber("listen_delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  // skip_inbound holds one tag per line, and empty lines are ignored. Skipped TUN inbounds are not
  // opened either.
  std::vector<std::string> skip;
  if (auto s = control("skip_inbound")) {
    std::istringstream in(*s);
    std::string t;
    while (std::getline(in, t))
      if (!t.empty()) skip.push_back(t);
  }
  // The statistics endpoint is the dokodemo-door inbound whose tag equals api.tag. Every other
  // inbound must be socks, http or tun.
  const std::string apiTag = cfg.value("api", Json::object()).value("tag", "");
  std::vector<int> tunFds;
  for (const auto& in : cfg["inbounds"]) {
    const std::string tag = in.value("tag", "");
    std::string proto = in.value("protocol", "");
    // The protocol is lower-cased, so "SOCKS" is accepted as well.
    for (char& ch : proto) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (std::find(skip.begin(), skip.end(), tag) != skip.end()) continue;
    if (proto == "tun") {
      const Json settings = in.value("settings", Json::object());
      int fd = openTun(settings);
      if (fd < 0)
        die(255, "Failed to start: app/proxyman/inbound: failed to create TUN " +
                     settings.value("name", "tun0") + ": " + std::strerror(errno));
      // Keeping the descriptor open for the life of the process keeps the interface, which goes
      // away with the process.
      tunFds.push_back(fd);
      routeThroughTun(settings);
      std::thread(readTun, fd).detach();
      continue;
    }
    const bool api = proto == "dokodemo-door" && tag == apiTag && !apiTag.empty();
    if (proto != "socks" && proto != "http" && !api)
      die(1, "fake xray: inbound " + tag + " with protocol " + proto + " is not served by the stand-in");
    // Port ranges and string ports end the run; only an integer port is served.
    if (!in["port"].is_number_integer()) die(1, "fake xray: inbound " + tag + " needs a numeric port");
    const std::string listen = in.value("listen", "0.0.0.0");
    const int port = in["port"].get<int>();
    int fd = listenTcp(listen, port);
    if (fd < 0)
      die(255, "Failed to start: app/proxyman/inbound: failed to listen TCP on " + std::to_string(port) +
                   " > listen tcp " + listen + ":" + std::to_string(port) + ": " + std::strerror(errno));
    // Each inbound gets one detached accept thread; the API inbound is served by the stats
    // protocol.
    std::thread(acceptLoop, fd, api ? std::string("stats") : proto, tag).detach();
  }
  // This line is printed only after every inbound is listening.
  std::printf("[Warning] core: Xray 26.7.28 started\n");
  std::fflush(stdout);
  // listening_ns is taken after all inbounds are up, so the difference from started_ns covers
  // loading, validation and listen_delay_ms.
  if (control("timeline")) {
    const std::string line = std::to_string(getpid()) + " " + std::to_string(gStartedNs) + " " +
                             std::to_string(monotonicNs()) + "\n";
    int fd =
        ::open((controlDir() + "/timeline.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      die(1, "fake xray: cannot write timeline.log");
    ::close(fd);
  }

  // When both are scripted, the earlier one wins. exit 500 with crash 300 waits 300 and crashes;
  // with 300 and 300, waitMs equals crashAfter, so it crashes.
  const long exitAfter = controlNumber("exit_after_ms", -1);
  const long crashAfter = controlNumber("crash_after_ms", -1);
  long waitMs = -1;
  if (exitAfter >= 0) waitMs = exitAfter;
  if (crashAfter >= 0 && (waitMs < 0 || crashAfter < waitMs)) waitMs = crashAfter;
  for (;;) {
    int sig = 0;
    if (waitMs >= 0) {
      // Milliseconds become a timespec: 1500 gives {1, 500000000}.
      timespec ts{waitMs / 1000, (waitMs % 1000) * 1000000};
      sig = sigtimedwait(&waitSet, nullptr, &ts);
      if (sig < 0 && errno == EINTR) continue;
      // A timeout of sigtimedwait ends the process as scripted. exit_code is read only at that
      // moment.
      if (sig < 0) {
        if (crashAfter >= 0 && waitMs == crashAfter)
          die(2, "panic: stand-in crash\n\ngoroutine 1 [running]:\nmain.main()");
        die(static_cast<int>(controlNumber("exit_code", 1)), "fake xray: exiting as scripted");
      }
    } else if (sigwait(&waitSet, &sig) != 0) {
      continue;
    }
    // SIGUSR1 exits 2 with a Go-style panic text. SIGINT and, unless ignored, SIGTERM exit 0 after
    // flushing stdout.
    if (sig == SIGUSR1) die(2, "panic: stand-in crash on command\n\ngoroutine 1 [running]:\nmain.main()");
    std::fflush(stdout);
    _exit(0);
  }
}

int cmdApi(int argc, char** argv) {
  if (argc < 3 || std::string(argv[2]) != "statsquery") die(1, "fake xray: unexpected api command");
  std::string server = "127.0.0.1:8080", pattern;
  bool reset = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    if (a.rfind("-server=", 0) == 0 || a.rfind("-s=", 0) == 0) {
      server = a.substr(a.find('=') + 1);
    } else if ((a == "-server" || a == "-s") && i + 1 < argc) {
      server = argv[++i];
    } else if (a.rfind("-pattern=", 0) == 0) {
      // 9 is the length of "-pattern=".
      pattern = a.substr(9);
    } else if (a == "-pattern" && i + 1 < argc) {
      pattern = argv[++i];
    } else if (a == "-reset") {
      reset = true;
    } else {
      die(2, "flag provided but not defined: " + a);
    }
  }
  std::string host;
  int port = 0;
  // The default port passed is 0, so a server given without a port is rejected.
  if (!splitHostPort(server, 0, host, port)) die(1, "fake xray: bad --server " + server);
  int fd = dialTcp(host, port, 2000);
  if (fd < 0) die(1, "failed to dial " + server + ": connection refused");
  // Sends the single request line, then reads until the endpoint closes, which serveStats' thread
  // does once it has replied.
  writeAll(fd, "statsquery\t" + pattern + "\t" + (reset ? "1" : "0") + "\n");
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Any reply that does not start with the OK line exits 1 with the reply text.
  if (reply.rfind("OK\n", 0) != 0) die(1, "fake xray: stats endpoint refused: " + reply);
  std::fputs(reply.substr(3).c_str(), stdout);
  return 0;
}

}  // namespace

// Dispatches on argv[1]: run, api or version. Anything else, including no command at all, exits 1.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "run") return cmdRun(argc, argv);
  if (cmd == "api") {
    // api calls are logged with a null configuration, and before the query runs.
    appendRunLog(argc, argv, nullptr);
    return cmdApi(argc, argv);
  }
  if (cmd == "version") {
    std::printf("Xray 26.7.28 (Xray, Penetrates Everything.) stand-in (go1.26 linux/amd64)\n");
    return 0;
  }
  die(1, "fake xray: unexpected command: " + cmd);
}
