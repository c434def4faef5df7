/*
 * Builds and tears down the censored network by running ip, mount and dnsmasq as root inside the
 * test's own namespaces. The constructor makes a veth pair and a routing table whose default route
 * goes to a neighbour nobody owns, and moves the local-table rule to a later preference. block and
 * unblock then add and remove per-address rules ahead of it. resolve records names and restarts
 * dnsmasq with all of them, binding a resolv.conf over the system one the first time. The
 * destructor stops dnsmasq, unmounts, drops the trust roots and restores the rules.
 */
#include "kit/censored_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/resolve.h"
#include "kit/wait.h"

namespace tolvo::testkit {
namespace {

constexpr const char* kLink = "tolvo-bh0";
constexpr const char* kPeer = "tolvo-bh1";
// The routing table that blocked addresses are looked up in; it holds only the default route into
// the veth.
constexpr const char* kTable = "77";
// dnsmasq listens here, and the bound resolv.conf names it as the only nameserver.
constexpr const char* kResolver = "127.0.0.53";

// The stream state is checked after writing, so a failure to open and a failure to write both
// throw.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("censored net: cannot write " + path);
}

// Resolves through the system resolver with a 1000 ms limit and gives the first address as text,
// or an empty string when nothing came back; used to check that dnsmasq answers as told.
std::string firstAddressOf(const std::string& name) {
  auto r = base::resolveHost(name, 80, SOCK_STREAM, 1000);
  if (!r || r->empty()) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  const auto& a = (*r)[0];
  if (a.family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

bool CensoredNet::available() {
  const char* ns = std::getenv("TOLVO_HOSTNS");
  // Both the namespace mark, exactly "1", and root are needed; either alone gives false.
  return ns && std::string(ns) == "1" && ::geteuid() == 0;
}

CensoredNet::CensoredNet(const std::string& workDir) : dir_(workDir) {
  if (!available()) throw std::runtime_error("censored net: needs the test's own root namespaces");
  std::filesystem::create_directories(dir_);
  run("veth", {"ip", "link", "add", kLink, "type", "veth", "peer", "name", kPeer});
  run("link up", {"ip", "link", "set", kLink, "up"});
  run("peer up", {"ip", "link", "set", kPeer, "up"});
  // A /30 has exactly two host addresses, this one and the neighbour 198.18.0.2.
  run("address", {"ip", "addr", "add", "198.18.0.1/30", "dev", kLink});
  // A next hop that no host owns, known without asking: the peer drops every frame sent to it.
  run("neighbour",
      {"ip", "neigh", "add", "198.18.0.2", "lladdr", "02:00:00:00:00:01", "dev", kLink, "nud", "permanent"});
  // Only table kTable holds this route, so traffic goes into the veth only when a block rule
  // points at that table.
  run("route", {"ip", "route", "add", "default", "via", "198.18.0.2", "dev", kLink, "table", kTable});
  // The block rules must come before the local table, so that an address on loopback can be
  // blocked and unblocked while its servers keep listening.
  run("local rule", {"ip", "rule", "add", "pref", "10", "lookup", "local"});
  run("local rule", {"ip", "rule", "del", "pref", "0", "lookup", "local"});
}

CensoredNet::~CensoredNet() {
  // dnsmasq is stopped before resolv.conf is unmounted, with 5 s after SIGTERM before it is
  // killed.
  if (dnsmasq_) {
    dnsmasq_->signal(SIGTERM);
    if (!dnsmasq_->wait(5000)) dnsmasq_->kill();
  }
  // MNT_DETACH detaches the mount even while the file is still open somewhere.
  if (resolvMounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  // Resetting roots_ ends the trust-root swap. The rule and link commands after it ignore
  // failures, since a destructor must not throw; deleting kLink also removes its veth peer and the
  // route through it.
  roots_.reset();
  (void)base::runProgram({"ip", "rule", "add", "pref", "0", "lookup", "local"});
  (void)base::runProgram({"ip", "rule", "del", "pref", "10", "lookup", "local"});
  (void)base::runProgram({"ip", "link", "del", kLink});
}

// Throws with the command's stderr when it ran but failed, or with the spawn error text when it
// could not run at all.
void CensoredNet::run(const std::string& what, std::initializer_list<std::string> argv) {
  auto r = base::runProgram(std::vector<std::string>(argv));
  if (!r.ok() || r->exitCode != 0)
    throw std::runtime_error("censored net: " + what + ": " + (r.ok() ? r->err : r.error().text()));
}

void CensoredNet::host(const std::string& addr) {
  // A /32 on lo makes the address local, so test servers can bind it and connections to it stay on
  // this host until it is blocked.
  run("host " + addr, {"ip", "addr", "add", addr + "/32", "dev", "lo"});
}

void CensoredNet::block(const std::string& addr) {
  // pref 5 is looked up before the local table at pref 10, so a blocked local address is routed
  // into the veth instead; unblock must give the same selector, table and pref to delete this
  // exact rule.
  run("block " + addr, {"ip", "rule", "add", "to", addr + "/32", "lookup", kTable, "pref", "5"});
}

void CensoredNet::unblock(const std::string& addr) {
  run("unblock " + addr, {"ip", "rule", "del", "to", addr + "/32", "lookup", kTable, "pref", "5"});
}

void CensoredNet::resolve(const std::string& name, const std::string& addr) {
  // A later call for the same name replaces its address.
  names_[name] = addr;
  if (!resolvMounted_) {
    const std::string conf = dir_ + "/resolv.conf";
    // Written and bound only on the first call; later calls reuse the mount.
    writeFile(conf, std::string("nameserver ") + kResolver + "\n");
    ::chmod(conf.c_str(), 0644);
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("censored net: cannot bind resolv.conf");
    resolvMounted_ = true;
  }
  // dnsmasq takes its answers only from its command line, so each new name needs a restart with
  // the whole map.
  restartResolver();
}

void CensoredNet::restartResolver() {
  if (dnsmasq_) {
    dnsmasq_->signal(SIGTERM);
    if (!dnsmasq_->wait(5000)) dnsmasq_->kill();
    dnsmasq_.reset();
  }
  base::SpawnOptions so;
  so.argv = {"dnsmasq",
             "--no-daemon",
             "--no-resolv",
             "--no-hosts",
             std::string("--listen-address=") + kResolver,
             "--bind-interfaces",
             "--pid-file=",
             "--user=root"};
  // An --address of /name/ also answers every subdomain of name.
  for (const auto& [name, addr] : names_) so.argv.push_back("--address=/" + name + "/" + addr);
  so.outputPath = dir_ + "/dnsmasq.log";
  auto child = base::Child::spawn(so);
  if (!child) throw std::runtime_error("censored net: dnsmasq: " + child.error().text());
  dnsmasq_.emplace(std::move(*child));
  // Every name answers as told before a client asks.
  for (const auto& [name, addr] : names_) {
    // Waits until each name resolves to its address through the system resolver, and throws if any
    // name never does within the wait limit.
    if (!waitFor([&name = name, &addr = addr] { return firstAddressOf(name) == addr; }))
      throw std::runtime_error("censored net: the resolver does not answer " + name);
  }
}

void CensoredNet::trustOnly(const std::string& caFile) {
  std::ifstream in(caFile);
  // Reads the whole file; an unreadable file gives an empty PEM.
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  // emplace destroys any earlier value first, so a second call replaces the first set of roots;
  // they stay swapped until the destructor resets roots_.
  roots_.emplace(dir_ + "/trust.pem", pem);
}

}  // namespace tolvo::testkit
