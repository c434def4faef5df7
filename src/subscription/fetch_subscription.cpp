/*
 * Routes pasted input by its classification to a file's URL, a single-link bundle, a URL fetch or
 * a one-key login. fetchSubscriptionURL reads the stored state without writing it, only to build
 * candidate URLs, and splits them into https and other lists. It races each list directly, then
 * again through the local proxy, but only when a live core owns that proxy. Either a success or a
 * device-limit refusal stops all further races.
 */
#include "subscription/fetch_subscription.h"

#include "app/sealed_state.h"
#include "base/url.h"
#include "subscription/device_limit.h"
#include "subscription/input_kind.h"
#include "subscription/labels.h"
#include "subscription/local_proxy.h"
#include "subscription/one_key_login.h"
#include "subscription/sub_candidates.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {
namespace {

base::Result<SubBundle> dispatch(app::App& app, std::string_view input, const SubFetchOptions& opts,
                                 bool fileBranch) {
  SubInput in = classifySubInput(input, fileBranch);
  switch (in.kind) {
    case SubInputKind::FileURL: {
      // The URL may itself hold "#tolvo-sub" or "#profile-title": read again, it must not be taken
      // for file text, or this would never end.
      auto b = dispatch(app, in.url, opts, false);
      // The file's title replaces only a generic fetched title, never a specific one.
      if (b && !in.title.empty() && isGenericSubTitle(b->Title)) b->Title = in.title;
      return b;
    }
    case SubInputKind::Link: {
      SubBundle b;
      b.URIs = {in.url};
      b.Title = kSingleLinkTitle;
      return b;
    }
    case SubInputKind::URL: {
      auto u = base::parseURL(in.url);
      if (!u || u->hostname.empty()) return base::Error("некорректный URL подписки");
      // A forbidden host is rejected before any request is made.
      if (unsafeFetchHost(u->hostname)) return base::Error("URL подписки: запрещённый host");
      return fetchSubscriptionURL(app, in.url, opts);
    }
    case SubInputKind::OneKey:
      // The one-key login receives the raw input; classification keeps no parsed key.
      return fetchViaTolvoOneKey(app, input, opts);
    case SubInputKind::Unknown:
      break;
  }
  return base::Error(kUnknownInputError);
}

}  // namespace

base::Result<SubBundle> fetchSubscription(app::App& app, std::string_view input,
                                          const SubFetchOptions& opts) {
  return dispatch(app, input, opts, true);
}

base::Result<SubBundle> fetchSubscriptionURL(app::App& app, const std::string& url,
                                             const SubFetchOptions& opts) {
  // A plain read: the values are only candidates, and nothing on disk may change here.
  auto stored = app::peekState(opts.access.dir.empty() ? app::appDir() : opts.access.dir);
  const SplitCandidates lists = splitSubFetchCandidates(
      subFetchCandidates(url, stored ? *stored : app::State{}, opts.access.pinned.endpoints));

  std::optional<base::Result<SubBundle>> last;
  // Returns true when the races should stop: a success or a device-limit refusal. An empty list
  // returns false and leaves last untouched.
  auto run = [&](const std::vector<std::string>& list, SubTransport via) {
    if (list.empty()) return false;
    last = raceSubscriptionFetch(list, via, opts.access, opts.race);
    return last->ok() || findDeviceLimit(last->error()) != nullptr;
  };
  if (run(lists.https, SubTransport::Direct) || run(lists.other, SubTransport::Direct))
    return std::move(*last);

  // The pid is copied under mu so that the slow proxy check runs unlocked; it stays 0 without a
  // live core, which localSubProxyReady rejects.
  pid_t corePid = 0;
  {
    std::lock_guard lock(app.mu);  // only a copy of the running core's pid
    if (app.proc && app.alive.load()) corePid = app.proc->pid();
  }
  if (localSubProxyReady(corePid) &&
      (run(lists.https, SubTransport::LocalProxy) || run(lists.other, SubTransport::LocalProxy)))
    return std::move(*last);
  // last holds the most recent race's error; it is empty only when every list was empty.
  if (last) return std::move(*last);
  return base::Error("не удалось загрузить подписку");
}

}  // namespace tolvo::subscription
