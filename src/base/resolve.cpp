/*
 * Resolves a host and port to plain address records. A numeric literal is tried first on the
 * calling thread. Only when getaddrinfo answers EAI_NONAME does a name lookup run on a detached
 * task. The task and the caller share a Lookup through a shared_ptr, so the task can still store
 * its answer after a timed-out caller has returned.
 */
#include "base/resolve.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/task.h"

namespace tolvo::base {
namespace {

// done, rc and out are written by the task under mu; the caller waits on cv until done is set.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<ResolvedAddress> out;
};

// Runs getaddrinfo and copies its answer, so the caller owns plain values only.
int lookup(const std::string& host, const std::string& service, int socktype, int flags,
           std::vector<ResolvedAddress>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // AI_NUMERICSERV applies because the service is always the decimal port string.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Entries whose address would not fit in sockaddr_storage are skipped.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return 0;
}

Error lookupError(std::string_view host, int rc) {
  return Error("не найден адрес " + std::string(host) + ": " + gai_strerror(rc),
               rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace

Result<std::vector<ResolvedAddress>> resolveHost(std::string_view host, int64_t port, int socktype,
                                                 int64_t timeoutMs) {
  // An embedded NUL would cut the C string that getaddrinfo sees.
  if (host.empty() || host.find('\0') != std::string_view::npos) return Error("пустой адрес");
  if (port < 0 || port > 65535) return Error("неверный порт " + std::to_string(port));
  const std::string h(host);
  const std::string service = std::to_string(port);

  std::vector<ResolvedAddress> out;
  int rc = lookup(h, service, socktype, AI_NUMERICHOST, out);
  if (rc == 0) return out;
  // EAI_NONAME from the numeric pass means the host is not a literal; any other code is a real
  // failure.
  if (rc != EAI_NONAME) return lookupError(host, rc);

  auto state = std::make_shared<Lookup>();
  startTask([state, h, service, socktype] {
    std::vector<ResolvedAddress> found;
    int code = lookup(h, service, socktype, 0, found);
    {
      std::lock_guard lock(state->mu);
      state->rc = code;
      state->out = std::move(found);
      state->done = true;
    }
    state->cv.notify_all();
  });

  std::unique_lock lock(state->mu);
  if (timeoutMs > 0) {
    if (!state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->done; }))
      return Error("поиск адреса " + h + ": время вышло", ErrorKind::Timeout);
  } else {
    state->cv.wait(lock, [&] { return state->done; });
  }
  if (state->rc != 0) return lookupError(host, state->rc);
  // A successful lookup with no usable entries still counts as NotFound.
  if (state->out.empty()) return Error("не найден адрес " + h, ErrorKind::NotFound);
  return std::move(state->out);
}

}  // namespace tolvo::base
