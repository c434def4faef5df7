// A network that blocks the way censors do, built inside the test's own namespaces (the HOSTNS
// mark): "remote" hosts are addresses on loopback, a blocked address drops every packet (routed
// into a veth whose peer owns nothing, with a permanent neighbour entry, so SYNs vanish and a
// connect hangs), a resolver lies as told (dnsmasq on 127.0.0.53, named by a resolv.conf bound
// over the system's), and the system trust roots can be swapped for a test CA. Everything is undone
// when the object goes; the namespaces end with the test's process anyway.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "base/process.h"
#include "kit/trust_roots.h"

namespace tolvo::testkit {

class CensoredNet {
 public:
  // True inside kit/hostns-run's namespaces, as root.
  static bool available();

  // workDir holds the resolver's files.
  explicit CensoredNet(const std::string& workDir);
  ~CensoredNet();
  CensoredNet(const CensoredNet&) = delete;
  CensoredNet& operator=(const CensoredNet&) = delete;

  // An address that answers: put on loopback, where servers of the test bind to it.
  void host(const std::string& addr);
  // Packets to addr vanish from now on (it may also be a host that answered until now).
  void block(const std::string& addr);
  void unblock(const std::string& addr);
  // The resolver answers name (and its subdomains) with addr; every other name is unknown.
  void resolve(const std::string& name, const std::string& addr);
  // The system's trust roots become the certificates of this PEM file alone.
  void trustOnly(const std::string& caFile);

 private:
  void run(const std::string& what, std::initializer_list<std::string> argv);
  void restartResolver();

  std::string dir_;
  std::map<std::string, std::string> names_;
  std::optional<base::Child> dnsmasq_;
  bool resolvMounted_ = false;
  std::optional<SoleTrustRoots> roots_;
};

}  // namespace tolvo::testkit
