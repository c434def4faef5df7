// Every line the engine puts on the status bar, as the window classes it: a reworded text that
// drifts into another class (a failure shown as idle, a recovery shown as done) fails here.
#include <gtest/gtest.h>

#include <string>

#include "base/status_texts.h"
#include "desktop/deskopt/deskopt.h"

namespace tolvo::engine {
namespace {

using namespace tolvo::base;
using deskopt::kStatusConnected;
using deskopt::kStatusFailed;
using deskopt::kStatusIdle;
using deskopt::kStatusInProgress;

std::string operator""_s(const char* s, size_t n) {
  return std::string(s, n);
}

TEST(StatusClasses, EveryEngineStatusShowsInItsClass) {
  struct Case {
    std::string status;
    bool running;
    int want;
  };
  const Case cases[] = {
      // Down, and why.
      {kStatusDisconnected, false, kStatusIdle},
      {kStatusCoreExited, false, kStatusIdle},
      // The failure marker is "истёк": the expiry's own text, with "е", does not carry it.
      {kStatusDisconnectedBecause + "Подписка истекла"_s, false, kStatusIdle},
      {kStatusDisconnectedBecause + "Трафик закончился"_s, false, kStatusIdle},
      {kStatusDisconnectedBecause + "Доступ приостановлен"_s, false, kStatusFailed},
      {kStatusDisconnectedBecause + "не удалось запустить xray"_s, false, kStatusFailed},
      // Up; the same line while its core is already gone is a connect under way.
      {kStatusConnectedOn + "Нидерланды · весь трафик · bypass-ru"_s, true, kStatusConnected},
      {kStatusConnectedOn + "Нидерланды · прокси · proxy-all"_s, false, kStatusInProgress},
      {kStatusConnectedAfterUpdate, true, kStatusConnected},
      {kStatusAutoConnectFailed + "Не удалось скачать Xray"_s, false, kStatusFailed},
      // "Автоподключение" itself carries the in-progress marker.
      {kStatusAutoConnectFailed + "Сначала добавьте подписку"_s, false, kStatusInProgress},
      // The health loop and the ladder.
      {kStatusChecking, true, kStatusConnected},
      {kStatusChecking, false, kStatusIdle},
      {kStatusHeldBack, false, kStatusIdle},
      {kStatusSoftPause, false, kStatusIdle},
      {kStatusUnstableReconnecting, false, kStatusInProgress},
      {kStatusSilentReconnecting, false, kStatusInProgress},
      {kStatusDroppedRecovering, false, kStatusInProgress},
      {kStatusTunnelSilentRecovering, false, kStatusInProgress},
      {kStatusPhantomReconnecting, false, kStatusInProgress},
      {kStatusPhantomLayer + "xhttp"_s, false, kStatusIdle},
      {kStatusSidecarSwitch, false, kStatusInProgress},
      {kStatusSidecarSwitchMs + "120 мс"_s, false, kStatusInProgress},
      {kStatusServerSwitch, false, kStatusInProgress},
      {kStatusFastServerMs + "80 мс"_s, false, kStatusIdle},
      // The core watcher.
      {kStatusPausedAfterDrops, false, kStatusIdle},
      {kStatusCrashStormPause, false, kStatusIdle},
      {kStatusReconnecting, false, kStatusInProgress},
      {kStatusSidecarSwitchAfterDrop, false, kStatusInProgress},
      {kStatusServerSwitchAfterDrop, false, kStatusInProgress},
      {kStatusServerSwitchMs + "95 мс…"_s, false, kStatusInProgress},
      {kStatusTunToProxy, false, kStatusIdle},
      // Choices of link.
      {kStatusChoosingFastest, false, kStatusIdle},
      {kStatusFastestVia + "www.youtube.com…"_s, false, kStatusIdle},
      {kStatusFastKey, false, kStatusIdle},
      {kStatusFastestMs + "40 мс · www.youtube.com"_s, false, kStatusIdle},
      {kStatusNetworkChangedVia + "www.youtube.com…"_s, false, kStatusIdle},
      {kStatusNetworkChangedFailed + "Нет ключей"_s, false, kStatusIdle},
      {kStatusSubServerChanged, false, kStatusInProgress},
      {kStatusFilterFailed + "нет ключей"_s + kStatusConnectingAnyway, false, kStatusInProgress},
      {kStatusFastestFailed + "нет ключей"_s + kStatusConnectingAnyway, false, kStatusInProgress},
      // The filter.
      {kStatusFiltering, false, kStatusIdle},
      {kStatusFilterStep + "www.youtube.com 1–4/12…"_s, false, kStatusIdle},
      {kStatusFilterUdpPing + "3/5"_s, false, kStatusIdle},
      {kStatusFilterUdp + "www.youtube.com 0/2"_s, false, kStatusIdle},
      {kStatusFilterTcp + "0/9"_s, false, kStatusIdle},
      {kStatusFilterPhantom + "reality…"_s, false, kStatusIdle},
      {kStatusFilterFailed + "www.youtube.com недоступен — оставил 3 ключ(ей) из подписки"_s, false,
       kStatusIdle},
      {kStatusNoWorkingKeys + "7 проверено)"_s, false, kStatusIdle},
      {kStatusWorking + "4 · отфильтровано 2"_s, false, kStatusIdle},
      // Game mode.
      {kStatusGameFiltering, false, kStatusIdle},
      {kStatusGameFilterFailed + "нет ключей"_s, false, kStatusIdle},
      {kStatusGamePool, false, kStatusIdle},
      {kStatusGameFilterFault, false, kStatusIdle},
      {kStatusGameTunToProxy, false, kStatusIdle},
      {kStatusGameKept + "Нидерланды"_s + kStatusGameKeptTail, true, kStatusConnected},
      // Options and subscriptions.
      {kStatusAutostartFailed + "нет доступа"_s, false, kStatusIdle},
      {kStatusAutostartOn, false, kStatusIdle},
      {kStatusAutostartOff, false, kStatusIdle},
      {kStatusSaved + "TOLVO · 12 серверов · фильтр…"_s, false, kStatusIdle},
  };
  for (const auto& c : cases) EXPECT_EQ(deskopt::ClassifyStatus(c.running, c.status), c.want) << c.status;
}

}  // namespace
}  // namespace tolvo::engine
