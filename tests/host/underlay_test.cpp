/*
 * Tests the underlay label and identity functions, first on hand-built interface lists and then on
 * real interfaces made in a private network namespace. Small helpers turn text addresses into raw
 * network-order bytes (4 or 16) and wrap them in interfaces marked up. A table of cases then feeds
 * both underlayLabelOf and underlayIdentityOf. The second test needs root to unshare a network
 * namespace, shapes it by running ip, and checks underlayLabel and underlayIdentity again as
 * addresses are flushed.
 */
#include "host/underlay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include "base/process.h"

namespace tolvo::host {
namespace {

// inet_pton writes 4 bytes in network order into the string; a parse failure is reported with the
// text, but the zero-filled address is still returned.
InterfaceAddress v4(const char* text) {
  std::string b(4, '\0');
  EXPECT_EQ(::inet_pton(AF_INET, text, b.data()), 1) << text;
  return {AF_INET, b};
}
InterfaceAddress v6(const char* text) {
  std::string b(16, '\0');
  EXPECT_EQ(::inet_pton(AF_INET6, text, b.data()), 1) << text;
  return {AF_INET6, b};
}
// Only name, up and addresses are set and other fields keep their defaults, so cases such as lo
// set loopback by hand.
NetInterface up(std::string name, std::vector<InterfaceAddress> addrs) {
  return {.name = std::move(name), .up = true, .addresses = std::move(addrs)};
}

// The middle character is U+2011, three bytes in UTF-8, so the string is 2 + 3 + 2 = 7 bytes, as
// the last check of the table test asserts.
const std::string kWifi = "Wi\u2011Fi";

TEST(Underlay, LabelAndIdentityTable) {
  NetInterface down = up("eth1", {v4("192.168.7.2")});
  down.up = false;
  NetInterface lo = up("lo", {v4("127.0.0.1"), v4("10.0.0.1")});
  lo.loopback = true;
  struct Case {
    const char* name;
    std::vector<NetInterface> ifaces;
    std::string label, identity;
  } cases[] = {
      {"wifi beats ethernet, identity sorted by name",
       {up("wlp2s0", {v4("192.168.1.5")}), up("enp3s0", {v4("10.0.0.7")})},
       kWifi,
       "enp3s0=10.0.0.7,wlp2s0=192.168.1.5"},
      {"only a docker bridge", {up("docker0", {v4("172.17.0.1")})}, "", "docker0=172.17.0.1"},
      {"bridges and veths are identity only",
       {up("br-1a2b", {v4("172.18.0.1")}), up("vethab12", {v4("172.18.0.5")}), up("eno1", {v4("10.1.1.1")})},
       "Ethernet",
       "br-1a2b=172.18.0.1,eno1=10.1.1.1,vethab12=172.18.0.5"},
      {"link-local and plain IPv6 never count",
       {up("wlan0", {v4("169.254.3.4"), v6("fe80::1"), v6("2001:db8::5")})},
       "",
       ""},
      {"tunnels never count",
       {up("tolvo0", {v4("10.66.0.1")}), up("tun0", {v4("10.8.0.2")}), up("wg0", {v4("10.7.0.2")}),
        up("tailscale0", {v4("100.64.0.3")}), up("WinTun", {v4("10.9.0.2")}), up("utun3", {v4("10.5.0.2")})},
       "",
       ""},
      {"down and loopback are ignored", {down, lo}, "", ""},
      {"two addresses give two pairs; upper case is lowered",
       {up("ETH0", {v4("10.0.0.9"), v4("10.0.0.10")})},
       "Ethernet",
       "eth0=10.0.0.10,eth0=10.0.0.9"},
      {"an IPv4-mapped address is its IPv4 address; mapped loopback is not",
       {up("em1", {v6("::ffff:192.0.2.7"), v6("::ffff:127.0.0.1")})},
       "Ethernet",
       "em1=192.0.2.7"},
      {"wi-fi anywhere in the name, other names are a network",
       {up("usb-wi-fi", {v4("192.168.2.2")}), up("ppp0", {v4("10.64.0.1")})},
       kWifi,
       "ppp0=10.64.0.1,usb-wi-fi=192.168.2.2"},
      {"any other name",
       {up("ppp0", {v4("10.64.0.1")}), up("wifi1", {v4("169.254.0.9")})},
       "сеть",
       "ppp0=10.64.0.1"},
      {"nothing", {}, "", ""},
  };
  // Label and identity are checked separately, so one failing case reports both values under its
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(underlayLabelOf(c.ifaces), c.label) << c.name;
    EXPECT_EQ(underlayIdentityOf(c.ifaces), c.identity) << c.name;
  }
  EXPECT_EQ(kWifi.size(), 7u);
}

// Splits args on single spaces only, so no argument can hold a space, and two spaces in a row
// would give an empty argument. An ASSERT in a void helper returns from the helper alone, and the
// test goes on after a failed command.
void ip(const std::string& args) {
  std::vector<std::string> argv{"ip"};
  for (size_t pos = 0; pos < args.size();) {
    size_t end = args.find(' ', pos);
    if (end == std::string::npos) end = args.size();
    argv.push_back(args.substr(pos, end - pos));
    pos = end + 1;
  }
  auto r = base::runProgram(argv);
  ASSERT_TRUE(r.ok()) << args;
  ASSERT_EQ(r->exitCode, 0) << args << ": " << r->err;
}

// Real interfaces in a network namespace of this test's own: veth pairs renamed to the names that
// desktops see, a bridge and a TUN device.
TEST(Underlay, ReadsTheSystemsInterfaces) {
  // unshare moves the whole test process into a fresh namespace whose only device is lo; without
  // the privilege the test is skipped, not failed.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace (root)";
  ip("link set lo up");
  ip("link add veth0 type veth peer name veth1");
  ip("link set veth0 name wlp2s0");
  ip("link set veth1 name enp3s0");
  ip("addr add 192.168.1.5/24 dev wlp2s0");
  ip("addr add 10.0.0.7/8 dev enp3s0");
  ip("addr add 10.0.0.8/8 dev enp3s0");
  ip("link set wlp2s0 up");
  ip("link set enp3s0 up");
  ip("link add docker0 type bridge");
  ip("addr add 172.17.0.1/16 dev docker0");
  ip("link set docker0 up");
  ip("tuntap add tun0 mode tun");
  ip("addr add 10.9.0.1/24 dev tun0");
  ip("link set tun0 up");
  ip("link add veth2 type veth peer name veth3");
  ip("link set veth2 name eth1");
  ip("link set veth3 name em1");
  // eth1 and em1 repeat two table cases on real devices: a down interface and a link-local address
  // are left out of both results.
  ip("addr add 192.168.50.2/24 dev eth1");  // left down
  ip("addr add 169.254.7.7/16 dev em1");
  ip("link set em1 up");

  EXPECT_EQ(underlayLabel(), kWifi);
  // tun0 and em1 are up with addresses but absent; enp3s0 gives one pair for each of its two
  // addresses.
  EXPECT_EQ(underlayIdentity(), "docker0=172.17.0.1,enp3s0=10.0.0.7,enp3s0=10.0.0.8,wlp2s0=192.168.1.5");

  // With wlp2s0 empty the wireless name no longer counts and the ethernet one decides the label;
  // after enp3s0 is emptied too, only the bridge is left, which gives an identity but no label.
  ip("addr flush dev wlp2s0");
  EXPECT_EQ(underlayLabel(), "Ethernet");
  ip("addr flush dev enp3s0");
  EXPECT_EQ(underlayLabel(), "");
  EXPECT_EQ(underlayIdentity(), "docker0=172.17.0.1");
}

}  // namespace
}  // namespace tolvo::host
