// A stand-in for the service's servers on loopback: the service domain, its www host and the
// panel addresses (https on 8444, http on 80 and 8088), plus one foreign subscription host with a
// certificate of a test CA. Each endpoint has a listener of its own, reached through the pinned
// client's connect map. Every request is recorded; a path nobody scripted is answered 404 and
// recorded as unexpected, so a test can assert that none came.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/builtin_settings.h"
#include "kit/tls_certs.h"

namespace tolvo::fakes {

struct FakeRequest {
  std::string endpoint;  // "host:port" as the client dialled it
  std::string method;
  std::string path;
  std::string query;  // the raw query, without "?"
  std::string host;   // the Host header
  std::string userAgent;
  std::string deviceID;    // X-Device-Id
  std::string serverName;  // the TLS server name; empty over plain http
  std::map<std::string, std::string> headers;
  std::string body;
  int status = 0;
};

// One scripted answer of the subscription route.
struct SubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t delayMs = 0;  // waits before answering
  // Sends the head announcing the whole body, then only this many bytes, then closes.
  std::optional<size_t> cutAfter;
  bool hold = false;  // waits until releaseHeld() (or the fake stops)

  // A 403 refusal of the service: {"ok":false,"code":...,"error":...,"cabinet_url":...}, keys
  // whose value is empty left out.
  static SubReply refusal(const std::string& code, const std::string& error = {},
                          const std::string& cabinetURL = {});
};

// One scripted answer of the account route /pay/account/<key>.
struct AccountReply {
  int status = 200;
  std::string body;   // JSON
  bool hold = false;  // waits until releaseHeld() (or the fake stops)
};

// The control plane's one-key account: the code it accepts, the tokens it hands out and the
// configuration it serves for that access token.
struct OneKeyAccount {
  std::string code;  // "TOLVO-...:secret" as the client must send it
  std::string accessToken = "acc-token-1";
  std::string refreshToken = "ref-token-1";
  nlohmann::json config = nlohmann::json::object();
  // Replaces the activation's answer to a correct code (status and body).
  std::optional<std::pair<int, nlohmann::json>> activateReply;
  // Raw bodies in place of the activation's and the configuration's JSON (status 200).
  std::optional<std::string> activateText;
  std::optional<std::string> configText;
};

// The device registration's answer, decided from the request.
struct RegisterReply {
  int status = 200;
  std::string body;
};

class FakeService {
 public:
  static constexpr const char* kDomain = "svc.test";
  static constexpr const char* kForeignHost = "sub.other.test";

  // builtIn: stands in for the endpoints the client binary has built in, with the key whose pin
  // test builds carry (kit: standInServiceLeaf); otherwise endpoints and a pin of its own.
  explicit FakeService(bool builtIn = false);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The endpoints a client of this fake must use: the domain, panels and this fake's pin.
  const base::ServiceEndpoints& endpoints() const { return endpoints_; }
  // "host:port" -> "127.0.0.1:port" for every endpoint served.
  std::map<std::string, std::string> connectMap() const;
  // The address each name of this fake resolves to for the local proxy path (a documentation
  // address of its own; a panel address is itself), and the endpoints keyed by that address, as
  // a proxy is asked for them: "address:port" -> "127.0.0.1:port".
  static std::string addressOf(const std::string& host);
  std::map<std::string, std::string> proxyMap() const;
  // A PEM file with the test CA that signed the foreign host's certificate.
  const std::string& caFile() const { return caFile_; }

  // Answers GET path on every endpoint, or on one ("host:port") when endpoint is set.
  void setSubscription(const std::string& path, SubReply reply, const std::string& endpoint = {});

  // /pay/device/register: the proof the test expects for a subscription id. A request whose proof
  // differs is refused 403; a matching one is bound and answered with the device list.
  void expectDeviceProof(const std::string& subID, const std::string& proof);
  void setDeviceLimit(int limit) { deviceLimit_ = limit; }
  // Replaces the registration's answer altogether.
  void setRegisterReply(std::optional<RegisterReply> reply);

  // /pay/account/<key> on every endpoint. An unscripted key gets the service's 404 refusal; a
  // request without the client's User-Agent, Accept or device id is recorded as unexpected.
  void setAccount(const std::string& key, AccountReply reply);
  // Lets every held answer (account or subscription) go out, now and from now on.
  void releaseHeld();
  // Requests now waiting for releaseHeld().
  int held();

  // Also serves at bindIP:port under the endpoint name (for a client that dials the address
  // itself, as the real client does inside a test's own network namespace): plain http, https
  // with the pinned key, or https with a leaf of the test CA for the endpoint's host.
  enum class Tls { None, Pinned, Trusted };
  // Gives the port taken (port 0: a free one).
  int listenAt(const std::string& endpoint, const std::string& bindIP, int port, Tls tls = Tls::None);

  // POST /v1/auth/activate and GET /v1/config on every endpoint. A malformed activation or a
  // configuration request without the account's token is recorded as unexpected.
  void setOneKeyAccount(OneKeyAccount account);
  // The control routes at this endpoint ("host:port") answer 503 while down.
  void setControlDown(const std::string& endpoint, bool down);

  // The most subscription GETs that were being answered at one time.
  int maxConcurrentSubs();
  void resetConcurrency();

  // Room for further routes (control plane): method and path, on every endpoint.
  using Handler = std::function<void(const FakeRequest&, httplib::Response&)>;
  void route(const std::string& method, const std::string& path, Handler h);

  std::vector<FakeRequest> requests();
  std::vector<FakeRequest> requestsTo(const std::string& path);
  // Requests nobody scripted, subscription GETs without the cache-buster, device id or client
  // User-Agent, and malformed registrations.
  std::vector<FakeRequest> unexpected();

 private:
  struct Listener;
  void serve(Listener& l, const httplib::Request& req, httplib::Response& res);
  void answerSubscription(const SubReply& r, httplib::Response& res);
  bool answerRegister(const FakeRequest& fr, httplib::Response& res);           // false: malformed
  bool answerActivate(const FakeRequest& fr, httplib::Response& res);           // false: malformed
  bool answerConfig(const FakeRequest& fr, httplib::Response& res);             // false: no valid token
  bool controlDownLocked(const std::string& endpoint, httplib::Response& res);  // true: answered 503
  void answerAccount(const FakeRequest& fr, httplib::Response& res);
  int addListener(const std::string& endpoint, const testkit::TlsIdentity* tls,
                  const std::string& bindIP = "127.0.0.1", int port = 0);
  bool waitOrStop(int64_t ms);
  // Waits, counted in held_, until releaseHeld() or the fake's end; expects mu_ held by lock.
  void holdLocked(std::unique_lock<std::mutex>& lock);

  base::ServiceEndpoints endpoints_;
  testkit::TestCA ca_;
  testkit::TlsIdentity pinnedLeaf_;
  testkit::TlsIdentity foreignLeaf_;
  std::deque<testkit::TlsIdentity> trustedLeaves_;  // of listenAt; their addresses stay put
  std::string caFile_;
  std::vector<std::unique_ptr<Listener>> listeners_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, SubReply> subs_;                            // mu_: by path
  std::map<std::pair<std::string, std::string>, SubReply> subsAt_;  // mu_: by endpoint and path
  std::map<std::pair<std::string, std::string>, Handler> routes_;   // mu_: by method and path
  std::map<std::string, std::string> proofs_;                       // mu_: sub id -> proof
  std::map<std::string, std::vector<std::string>> bound_;           // mu_: sub id -> device ids
  std::optional<RegisterReply> registerReply_;                      // mu_
  std::map<std::string, AccountReply> accounts_;                    // mu_: by key
  bool released_ = false;                                           // mu_
  int held_ = 0;                                                    // mu_
  int deviceLimit_ = 3;
  std::optional<OneKeyAccount> oneKey_;  // mu_
  std::set<std::string> controlDown_;    // mu_
  int subsInFlight_ = 0;                 // mu_
  int maxSubsInFlight_ = 0;              // mu_
  std::vector<FakeRequest> seen_;        // mu_
  std::vector<FakeRequest> unexpected_;  // mu_
};

}  // namespace tolvo::fakes
