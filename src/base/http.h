// The outgoing HTTP(S) client over libcurl: time-outs, a proxy set or explicitly none, http and
// https only, redirects followed hop by hop with a check per hop, size-limited or streamed bodies,
// and connection reuse within one client.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

class Clock;

// The peer of a finished TLS handshake: the name asked for and the certificates it sent (DER,
// leaf first).
struct TlsPeer {
  std::string serverName;
  std::vector<std::string> chainDer;
};

// How one hop is dialled. The default dials the URL as it is with the usual TLS verification.
struct HopPlan {
  std::string url;                     // the URL handed to libcurl (its host is the TLS server name)
  std::vector<std::string> connectTo;  // CURLOPT_CONNECT_TO entries for this hop
  // Set: replaces chain and name verification; an error fails the handshake.
  std::function<Status(const TlsPeer&)> peerCheck;
  std::string pinnedPublicKey;  // CURLOPT_PINNEDPUBLICKEY ("sha256//...;sha256//..."), or empty
  // Set: runs on every address this hop is about to connect to, after name resolution, so that a
  // name answering with a refused address is caught whatever the URL said; an error ends the call.
  std::function<Status(const sockaddr* addr, socklen_t len)> addressCheck;
  // Through a proxy, a plain http hop too goes through a CONNECT tunnel (to the connectTo target),
  // so that the proxy dials the address given and the Host header stays the URL's own.
  bool proxyTunnel = false;
};

struct HttpOptions {
  int64_t timeoutMs = 30'000;  // the whole call: every hop, body included
  // Each hop's dial: name resolution and TCP connect, from the hop's start.
  int64_t connectTimeoutMs = 8'000;
  // Then, on its own clock, what comes before the request can go out: a proxy's CONNECT reply and
  // the TLS handshake.
  int64_t handshakeTimeoutMs = 8'000;
  Clock* clock = nullptr;  // times the two limits above; unset: the system clock
  int64_t keepAliveSec = 30;
  std::string proxy;   // empty: no proxy at all, whatever the environment says
  bool http2 = false;  // offer h2 by ALPN; off: HTTP/1.1 without ALPN
  std::string caFile;  // trust roots in place of the system's (empty: the system's)
  int maxRedirects = 10;
  bool followRedirects = true;  // off: a redirect is itself the final response
  long maxIdleConnections = 8;
  long idleTimeoutSec = 60;
  // Decides how a hop is dialled (or refuses it). Unset: the URL as it is.
  std::function<Result<HopPlan>(const std::string& url)> planHop;
  // Runs before each redirect is followed, with the URL it came from and the next one.
  std::function<Status(const std::string& from, const std::string& to)> checkRedirect;
};

struct HttpHead {
  long status = 0;
  std::string reason;                               // as the status line gave it; none in HTTP/2
  int64_t contentLength = -1;                       // -1: not announced
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string url;                                  // the URL of the final hop

  std::string header(const std::string& lowerName) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool refuseHttpsToHttp = false;  // a redirect from https to http fails the call
  // Bodies kept in memory stop at this many bytes; the response then says truncated.
  size_t maxBody = 16 * 1024 * 1024;
  // A transfer cut after the final response's head arrived still returns what came (marked cut);
  // only a failure before the head is an error.
  bool keepPartial = false;
  // Streaming: onHead runs once for the final response before any body byte; its error ends the
  // call. onBody then gets the body piece by piece; its error ends the call with that error.
  std::function<Status(const HttpHead&)> onHead;
  std::function<Status(std::string_view)> onBody;
};

struct HttpResponse {
  HttpHead head;
  std::string body;  // empty when onBody took it
  bool truncated = false;
  bool cut = false;  // keepPartial: the transfer failed part-way through the body
};

// One client: hops of one call and calls in a row share its idle connections. Calls from several
// threads run one at a time, since libcurl does not promise a shared connection cache to threads
// that use it at once.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(HttpRequest req);
  Result<HttpResponse> get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return send(std::move(r));
  }
  const HttpOptions& options() const { return opts_; }

 private:
  struct Share;
  HttpOptions opts_;
  std::unique_ptr<Share> share_;
  std::mutex sendMu_;
};

// The URL that a Location value leads to from base (relative values resolved); empty if invalid.
std::string resolveURL(const std::string& base, const std::string& location);

}  // namespace tolvo::base
