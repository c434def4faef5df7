// The engine's test harness: its timings scaled down, and a loopback "internet" for the probes: a
// TLS server of the test CA for the probe hosts, listeners standing in for the resolvers and for
// servers, and a listener that never accepts. The stand-in core reaches these hosts through its
// "targets" control file, and only after its outbound's server (a listener the test owns) took the
// connection, so a test decides whether a link is alive.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine_settings.h"
#include "base/task.h"
#include "kit/test_server.h"
#include "kit/tls_certs.h"

namespace tolvo::testkit {

// Every interval and time-out of the engine times factor (at least 1 ms each); counts unchanged.
app::EngineTimings scaledTimings(double factor);

// A TCP listener on 127.0.0.1 that accepts and holds every connection until it is closed.
class AcceptingListener {
 public:
  AcceptingListener();
  ~AcceptingListener();
  AcceptingListener(const AcceptingListener&) = delete;
  AcceptingListener& operator=(const AcceptingListener&) = delete;

  int port() const { return port_; }
  // Connections completed so far, also those the listening thread has not reached yet.
  int accepted();
  // Stops listening: later connects are refused.
  void close();
  // Listens again on the same port after close.
  void reopen();

 private:
  void listen();
  // Accepts every connection the system has queued; false once the socket is shut down.
  bool drainLocked(int fd);

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::unique_ptr<std::thread> thread_;
};

// A listener on 127.0.0.1 whose accept queue is full: the system drops every further connect
// attempt, so a dial to it runs into its own time-out.
class HangingListener {
 public:
  HangingListener();
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 that refuses every connect while the object lives: bound and never listening,
// so no other listener (a probe core's, another test's) can be given it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LoopbackInternet {
 public:
  static constexpr const char* kWebHost = "web.probe.test";
  static constexpr const char* kCheckHost1 = "check1.probe.test";
  static constexpr const char* kCheckHost2 = "check2.probe.test";
  static constexpr const char* kHangHost = "hang.probe.test";  // TCP that never connects

  // workDir receives the CA file.
  explicit LoopbackInternet(const std::string& workDir);
  ~LoopbackInternet();
  LoopbackInternet(const LoopbackInternet&) = delete;
  LoopbackInternet& operator=(const LoopbackInternet&) = delete;

  // https://host/path on the TLS server. Paths: "/" and "/200" answer 200, "/204", "/301" (to
  // "/elsewhere", which is never served), "/500", "/hang" (no answer until the object goes),
  // "/large" (1 MiB with 200).
  static std::string url(const std::string& host, const std::string& path);
  // Targets that lead here, with the trust roots of the test CA.
  app::ProbeTargets targets(const std::string& webPath, const std::vector<std::string>& smokePaths) const;
  // The stand-in core's "targets" file: the probe hosts on port 443, the resolvers on port 443 and
  // the hanging host. The resolvers hold their connections silently, or, answering, lead to the TLS
  // server, which takes a handshake as a real resolver's port 443 would.
  std::string coreTargets(bool answeringResolvers = false) const;
  const std::vector<std::string>& resolvers() const { return resolverAddresses_; }
  const std::string& caFile() const { return caFile_; }

  // GET of "/large" on the web probe host through proxy (a curl proxy URL such as
  // "http://127.0.0.1:10809"); the body's size, or -1 when the request failed.
  int64_t fetchLargeThrough(const std::string& proxy) const;

  // Requests as the TLS server saw them, with their User-Agent, in order.
  struct Seen {
    std::string host;
    std::string path;
    std::string userAgent;
  };
  std::vector<Seen> seen();

 private:
  TestCA ca_;
  base::OneShot release_;
  std::unique_ptr<TestServer> server_;
  std::vector<std::unique_ptr<AcceptingListener>> resolverListeners_;
  std::vector<std::string> resolverAddresses_;
  HangingListener hanging_;
  std::string caFile_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace tolvo::testkit
