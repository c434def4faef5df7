#include "base/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/text.h"

namespace tolvo::base {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string urlPart(const std::string& url, CURLUPart part) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
  }
  curl_url_cleanup(u);
  return out;
}

std::string der(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// The sockets libcurl holds open for one client's connections, kept by the client and not by a
// hop: a connection can outlive the hop that opened it in the client's cache.
struct OpenSockets {
  std::mutex mu;
  std::set<curl_socket_t> fds;  // mu
};

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

// Everything one hop's callbacks touch.
struct Hop {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  CURL* curl = nullptr;
  const HopPlan* plan = nullptr;
  std::string serverName;
  bool follow = true;

  std::multimap<std::string, std::string> headers;
  std::string reason;     // the current response's reason phrase
  bool started = false;   // the first body byte arrived
  bool redirect = false;  // this response is a redirect we follow
  bool headDone = false;
  bool headEnded = false;  // the blank line after the current response's header fields arrived
  bool truncatedStop = false;
  size_t redirectBody = 0;
  std::optional<Error> stop;  // an error of ours that ended the transfer

  bool peerChecked = false;
  std::optional<Error> peerError;
  std::optional<Error> addressError;  // the last address the plan's check refused

  OpenSockets* open = nullptr;
  std::vector<curl_socket_t> sockets;  // opened for this hop (some may be closed again)
  bool ready = false;                  // the connection is set up: the request can go out

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool isRedirect() const {
    if (!follow) return false;
    long s = status();
    bool redirectCode = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    return redirectCode && headers.count("location") > 0;
  }
  Status deliverHead() {
    headDone = true;
    resp->head.status = status();
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    resp->head.contentLength = len;
    resp->head.headers = headers;
    resp->head.reason = reason;
    if (req->onHead) return req->onHead(resp->head);
    return {};
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    hop->headers.clear();  // a new response (after an interim 1xx)
    hop->headEnded = false;
    // "HTTP/1.1 404 Not Found": what follows the version and the code.
    const std::string rest = trim(line.substr(std::min(line.size(), line.find(' '))));
    hop->reason = trim(std::string_view(rest).substr(std::min(rest.size(), rest.find(' '))));
  } else if (trim(line).empty()) {
    hop->headEnded = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop->headers.emplace(toLower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  if (!hop->started) {
    hop->started = true;
    hop->redirect = hop->isRedirect();
    if (!hop->redirect) {
      if (Status s = hop->deliverHead(); !s) {
        hop->stop = s.error();
        return 0;
      }
    }
  }
  if (hop->redirect) {
    // A redirect's own body is dropped; a long one is not worth reading before moving on.
    hop->redirectBody += len;
    return hop->redirectBody > 64 * 1024 ? 0 : len;
  }
  if (hop->req->onBody) {
    if (Status s = hop->req->onBody(std::string_view(data, len)); !s) {
      hop->stop = s.error();
      return 0;
    }
    return len;
  }
  std::string& body = hop->resp->body;
  size_t room = hop->req->maxBody - body.size();
  if (len > room) {
    body.append(data, room);
    hop->resp->truncated = true;
    hop->truncatedStop = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

int certVerify(X509_STORE_CTX* store, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  hop->peerChecked = true;
  TlsPeer peer{hop->serverName, {}};
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) peer.chainDer.push_back(der(leaf));
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (leaf && X509_cmp(c, leaf) == 0) continue;
      peer.chainDer.push_back(der(c));
    }
  }
  Status s = hop->plan->peerCheck(peer);
  if (!s) {
    hop->peerError = s.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode onSslCtx(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_cert_verify_callback(ctx, certVerify, user);
  // The callback's argument lives only as long as this hop: a later renegotiation must not reach it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->plan->addressCheck) {
    if (Status s = hop->plan->addressCheck(&address->addr, address->addrlen); !s) {
      hop->addressError = s.error();
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    hop->sockets.push_back(fd);
    std::lock_guard lock(hop->open->mu);
    hop->open->fds.insert(fd);
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* open = static_cast<OpenSockets*>(user);
  {
    std::lock_guard lock(open->mu);
    open->fds.erase(fd);
  }
  return ::close(fd);
}

int onPrereq(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->ready = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl notes the TCP connect only once TLS is done as well; a socket that has a peer is the
// moment the dial ended.
bool anySocketConnected(const Hop& hop) {
  std::lock_guard lock(hop.open->mu);
  for (curl_socket_t fd : hop.sockets) {
    if (!hop.open->fds.count(fd)) continue;  // closed again; its number may be another's now
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// Runs one hop's transfer with the dial and the handshake each on a limit of its own: libcurl has
// one connect time-out for both. A limit that ran out ends the transfer with its own error.
CURLcode performHop(CURL* c, Hop& hop, const HttpOptions& opts, Clock& clock,
                    std::optional<Error>& limitHit) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  const std::string host = urlPart(hop.plan->url, CURLUPART_HOST);
  const BootTime start = clock.bootNow();
  std::optional<BootTime> dialedAt;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    const BootTime now = clock.bootNow();
    std::optional<BootTime> due;
    if (!hop.ready) {
      if (!dialedAt && anySocketConnected(hop)) dialedAt = now;
      if (!dialedAt) {
        due = start + opts.connectTimeoutMs;
        if (now >= *due)
          limitHit = Error("нет соединения с " + host + ": время ожидания истекло", ErrorKind::Timeout);
      } else {
        due = *dialedAt + opts.handshakeTimeoutMs;
        if (now >= *due)
          limitHit =
              Error("нет ответа на рукопожатие " + host + ": время ожидания истекло", ErrorKind::Timeout);
      }
      if (limitHit) break;
    }
    const int64_t waitMs = !due ? 1000 : std::clamp<int64_t>(*due - now, 1, 1000);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

// Sets the options of one transfer and keeps the first that libcurl refused: a call never goes out
// with a setting missing, least of all a pin or a peer check.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* c) : c_(c) {}
  template <class T>
  void set(CURLoption opt, const char* name, T value) {
    if (failed_) return;
    if (CURLcode rc = curl_easy_setopt(c_, opt, value); rc != CURLE_OK)
      failed_ = Error(std::string("libcurl не принял ") + name + ": " + curl_easy_strerror(rc));
  }
  const std::optional<Error>& failed() const { return failed_; }

 private:
  CURL* c_;
  std::optional<Error> failed_;
};

#define TOLVO_SET(opts, option, value) (opts).set(option, #option, value)

bool sameHost(const std::string& a, const std::string& b) {
  return iequals(urlPart(a, CURLUPART_HOST), urlPart(b, CURLUPART_HOST));
}

}  // namespace

std::string HttpHead::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::string resolveURL(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), flags) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), flags | CURLU_URLENCODE) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
  }
  curl_url_cleanup(u);
  return out;
}

struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  OpenSockets open;  // still there while the destructor's cleanup closes the cached connections

  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        sh, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* u) { static_cast<Share*>(u)->locks[d].lock(); });
    curl_share_setopt(
        sh, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* u) { static_cast<Share*>(u)->locks[d].unlock(); });
  }
  ~Share() { curl_share_cleanup(sh); }
};

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  globalInit();
  share_ = std::make_unique<Share>();
}

HttpClient::~HttpClient() = default;

namespace {

Result<HopPlan> planHop(const HttpOptions& opts, const std::string& url) {
  if (!opts.planHop) {
    HopPlan plan;
    plan.url = url;
    return plan;
  }
  return opts.planHop(url);
}

// Where and how the hop connects: time limits, kept-alive connections, the proxy and the TLS check.
void setTransport(EasyOptions& o, const HttpOptions& opts, const HopPlan& plan, Hop& hop, CURLSH* share,
                  Slist& connectTo, char* errbuf, int64_t leftMs) {
  TOLVO_SET(o, CURLOPT_ERRORBUFFER, errbuf);
  TOLVO_SET(o, CURLOPT_URL, plan.url.c_str());
  TOLVO_SET(o, CURLOPT_SHARE, share);
  TOLVO_SET(o, CURLOPT_NOSIGNAL, 1L);
  TOLVO_SET(o, CURLOPT_PROTOCOLS_STR, "http,https");
  TOLVO_SET(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  TOLVO_SET(o, CURLOPT_FOLLOWLOCATION, 0L);
  TOLVO_SET(o, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs));
  // A backstop only: the dial and the handshake have limits of their own (performHop).
  TOLVO_SET(o, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::min(opts.connectTimeoutMs + opts.handshakeTimeoutMs, leftMs)));
  TOLVO_SET(o, CURLOPT_TCP_KEEPALIVE, 1L);
  TOLVO_SET(o, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepAliveSec));
  TOLVO_SET(o, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepAliveSec));
  TOLVO_SET(o, CURLOPT_MAXCONNECTS, opts.maxIdleConnections);
  TOLVO_SET(o, CURLOPT_MAXAGE_CONN, opts.idleTimeoutSec);
  // An empty proxy string turns the environment's proxy variables off.
  TOLVO_SET(o, CURLOPT_PROXY, opts.proxy.c_str());
  if (!opts.proxy.empty()) TOLVO_SET(o, CURLOPT_NOPROXY, "");
  if (!opts.proxy.empty() && plan.proxyTunnel) TOLVO_SET(o, CURLOPT_HTTPPROXYTUNNEL, 1L);
  TOLVO_SET(o, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TOLVO_SET(o, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  TOLVO_SET(o, CURLOPT_HTTP_VERSION,
            static_cast<long>(opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  TOLVO_SET(o, CURLOPT_SSL_ENABLE_ALPN, opts.http2 ? 1L : 0L);
  if (!opts.caFile.empty()) TOLVO_SET(o, CURLOPT_CAINFO, opts.caFile.c_str());
  for (const auto& e : plan.connectTo) connectTo.add(e);
  if (connectTo.list) TOLVO_SET(o, CURLOPT_CONNECT_TO, connectTo.list);
  TOLVO_SET(o, CURLOPT_SSL_VERIFYPEER, 1L);
  if (plan.peerCheck) {
    TOLVO_SET(o, CURLOPT_SSL_VERIFYHOST, 0L);
    TOLVO_SET(o, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
    TOLVO_SET(o, CURLOPT_SSL_CTX_DATA, &hop);
    // Every handshake shows its certificate to the check; no session is resumed unchecked.
    TOLVO_SET(o, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!plan.pinnedPublicKey.empty()) TOLVO_SET(o, CURLOPT_PINNEDPUBLICKEY, plan.pinnedPublicKey.c_str());
  } else {
    TOLVO_SET(o, CURLOPT_SSL_VERIFYHOST, 2L);
  }
}

// The method, the body and the headers of the request.
void setRequest(EasyOptions& o, const HttpRequest& req, Slist& headers) {
  if (req.method == "GET") {
    TOLVO_SET(o, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    TOLVO_SET(o, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") TOLVO_SET(o, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    TOLVO_SET(o, CURLOPT_POSTFIELDS, req.body.data());
    TOLVO_SET(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);
  headers.add("Expect:");
  TOLVO_SET(o, CURLOPT_HTTPHEADER, headers.list);
}

// What the hop hears of the transfer: the head, the body and its own sockets.
void setCallbacks(EasyOptions& o, Hop& hop, OpenSockets& open) {
  TOLVO_SET(o, CURLOPT_HEADERFUNCTION, onHeader);
  TOLVO_SET(o, CURLOPT_HEADERDATA, &hop);
  TOLVO_SET(o, CURLOPT_WRITEFUNCTION, onWrite);
  TOLVO_SET(o, CURLOPT_WRITEDATA, &hop);
  TOLVO_SET(o, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  TOLVO_SET(o, CURLOPT_OPENSOCKETDATA, &hop);
  TOLVO_SET(o, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  TOLVO_SET(o, CURLOPT_CLOSESOCKETDATA, &open);
  TOLVO_SET(o, CURLOPT_PREREQFUNCTION, onPrereq);
  TOLVO_SET(o, CURLOPT_PREREQDATA, &hop);
}

// A transfer that broke off once its head had ended, asked to be kept as far as it came.
bool keepsPartial(CURLcode rc, const HttpRequest& req, const Hop& hop) {
  return rc != CURLE_OK && req.keepPartial && !hop.truncatedStop && !hop.stop && !hop.peerError &&
         hop.headEnded && !(hop.started ? hop.redirect : hop.isRedirect());
}

// The failure of a transfer: our own reasons first, libcurl's words last.
Error transferError(CURLcode rc, const Hop& hop, const HopPlan& plan, const char* errbuf) {
  if (hop.stop) return *hop.stop;
  if (hop.peerError) return *hop.peerError;
  if (hop.addressError && rc == CURLE_COULDNT_CONNECT) return *hop.addressError;
  if (plan.peerCheck && !hop.peerChecked && rc == CURLE_PEER_FAILED_VERIFICATION) {
    // The handshake ended without a certificate for the check to see.
    Status s = plan.peerCheck(TlsPeer{hop.serverName, {}});
    if (!s) return s.error();
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return Error(text, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
}

// The next hop's address for a redirect with code, and the request rewritten for it.
Result<std::string> followRedirect(const HttpOptions& opts, HttpRequest& req, const std::string& url,
                                   const std::string& location, long code, int hopNo) {
  if (hopNo >= opts.maxRedirects)
    return Error("остановлено после " + std::to_string(opts.maxRedirects) + " перенаправлений");
  std::string next = resolveURL(url, location);
  if (next.empty()) return Error("некорректный адрес перенаправления");
  if (req.refuseHttpsToHttp && iequals(urlPart(url, CURLUPART_SCHEME), "https") &&
      !iequals(urlPart(next, CURLUPART_SCHEME), "https"))
    return Error("перенаправление с https на http запрещено");
  if (opts.checkRedirect) {
    if (Status s = opts.checkRedirect(url, next); !s) return s.error();
  }
  if ((code == 301 || code == 302) && req.method == "POST") req.method = "GET";
  if (code == 303 && req.method != "HEAD") req.method = "GET";
  if (req.method == "GET" || req.method == "HEAD") req.body.clear();
  if (!sameHost(url, next)) {
    // Credentials meant for one host do not travel to another, nor does a Host set for it.
    std::erase_if(req.headers, [](const auto& h) {
      return iequals(h.first, "authorization") || iequals(h.first, "cookie") || iequals(h.first, "host");
    });
  }
  return next;
}

}  // namespace

Result<HttpResponse> HttpClient::send(HttpRequest req) {
  std::lock_guard lock(sendMu_);
  Clock& clock = opts_.clock ? *opts_.clock : systemClock();
  const Deadline deadline(opts_.timeoutMs);
  std::string url = req.url;

  for (int hopNo = 0;; ++hopNo) {
    auto planned = planHop(opts_, url);
    if (!planned) return planned.error();
    const HopPlan plan = std::move(*planned);
    const int64_t left = deadline.leftMs();
    if (left <= 0) return Error("время ожидания истекло", ErrorKind::Timeout);

    HttpResponse resp;
    resp.head.url = url;
    Hop hop;
    hop.req = &req;
    hop.resp = &resp;
    hop.plan = &plan;
    hop.follow = opts_.followRedirects;
    hop.serverName = toLower(urlPart(plan.url, CURLUPART_HOST));

    Slist headers, connectTo;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    CURL* c = easy.get();
    if (!c) return Error("curl_easy_init failed");
    hop.curl = c;
    hop.open = &share_->open;
    char errbuf[CURL_ERROR_SIZE] = {};
    EasyOptions o(c);
    setTransport(o, opts_, plan, hop, share_->sh, connectTo, errbuf, left);
    setRequest(o, req, headers);
    setCallbacks(o, hop, share_->open);
    if (o.failed()) return *o.failed();

    std::optional<Error> limitHit;
    CURLcode rc = performHop(c, hop, opts_, clock, limitHit);
    if (limitHit) return *limitHit;
    if (rc == CURLE_OK && !hop.started) hop.redirect = hop.isRedirect();
    const bool redirectCut = rc == CURLE_WRITE_ERROR && hop.redirect && !hop.stop;
    if (keepsPartial(rc, req, hop)) {
      if (!hop.headDone) {
        if (Status s = hop.deliverHead(); !s) return s.error();
      }
      resp.cut = true;
      return resp;
    }
    if (rc != CURLE_OK && !hop.truncatedStop && !redirectCut) return transferError(rc, hop, plan, errbuf);
    if (!hop.redirect) {
      if (!hop.headDone) {
        if (Status s = hop.deliverHead(); !s) return s.error();
      }
      return resp;
    }
    const long code = hop.status();
    easy.reset();
    auto next = followRedirect(opts_, req, url, hop.headers.find("location")->second, code, hopNo);
    if (!next) return next.error();
    url = std::move(*next);
  }
}

}  // namespace tolvo::base
