// The status line's texts that code other than their writer reads back: the engine's own checks of
// what it showed, and the window's classes of the line. Writers and readers share these, so that a
// changed text cannot silently fall out of its class.
#pragma once

#include <array>
#include <string_view>

namespace tolvo::base {

// The window's classes of a line while no tunnel runs: a line that contains one of these markers
// (after lower-casing) shows as failed, else one with an in-progress marker as under way.
inline constexpr std::array<std::string_view, 4> kStatusFailedMarkers{"ошиб", "не удалось", "истёк",
                                                                      "приостанов"};
inline constexpr std::array<std::string_view, 3> kStatusInProgressMarkers{"подключ", "восстанавлив", "смена"};

// The tunnel down or up.
inline constexpr const char* kStatusDisconnected = "Отключено";
inline constexpr const char* kStatusDisconnectedBecause = "Отключено · ";
inline constexpr const char* kStatusCoreExited = "Отключено · процесс xray завершился";
inline constexpr const char* kStatusConnectedOn = "Подключено · ";
inline constexpr const char* kStatusConnectedAfterUpdate = "Подключено после обновления";
inline constexpr const char* kStatusAutoConnectFailed = "Автоподключение: ";

// The health loop and the recovery ladder.
inline constexpr const char* kStatusChecking = "Проверка канала…";
inline constexpr const char* kStatusUnstable = "Канал нестабилен";
inline constexpr const char* kStatusHeldBack = "Канал нестабилен · жду…";
inline constexpr const char* kStatusSoftPause = "Канал нестабилен · пауза (без обрыва сессий)…";
inline constexpr const char* kStatusUnstableReconnecting = "Канал нестабилен · переподключаюсь…";
inline constexpr const char* kStatusSilentReconnecting = "Канал не отвечает · переподключаюсь…";
inline constexpr const char* kStatusDropped = "Обрыв";
inline constexpr const char* kStatusDroppedRecovering = "Обрыв · восстанавливаю…";
inline constexpr const char* kStatusTunnelSilent = "Туннель не отвечает";
inline constexpr const char* kStatusTunnelSilentRecovering = "Туннель не отвечает · восстанавливаю…";
inline constexpr const char* kStatusPhantomReconnecting = "Phantom · переподключаюсь…";
inline constexpr const char* kStatusPhantomLayer = "Phantom · слой ";
inline constexpr const char* kStatusSidecarSwitch = "Смена Hy2/AWG…";
inline constexpr const char* kStatusSidecarSwitchMs = "Смена Hy2/AWG · ";
inline constexpr const char* kStatusServerSwitch = "Смена сервера…";
inline constexpr const char* kStatusFastServerMs = "Быстрый сервер · ";

// The core watcher after an exit.
inline constexpr const char* kStatusPausedAfterDrops = "Пауза после обрывов…";
inline constexpr const char* kStatusCrashStormPause = "Слишком много обрывов — пауза 2 мин…";
inline constexpr const char* kStatusReconnecting = "Переподключаюсь…";
inline constexpr const char* kStatusSidecarSwitchAfterDrop = "Смена Hy2/AWG после обрыва…";
inline constexpr const char* kStatusServerSwitchAfterDrop = "Смена сервера после обрыва…";
inline constexpr const char* kStatusServerSwitchMs = "Смена сервера · ";
inline constexpr const char* kStatusTunToProxy = "TUN нестабилен — переключаю на прокси…";

// Choices of link and network changes.
inline constexpr const char* kStatusChoosingFastest = "Выбор быстрого ключа…";
inline constexpr const char* kStatusFastestVia = "Быстрый + ";
inline constexpr const char* kStatusNetworkChangedVia = "Сеть сменилась · быстрый + ";
inline constexpr const char* kStatusNetworkChangedFailed = "Сеть сменилась · быстрый: ";
inline constexpr const char* kStatusSubServerChanged = "Сервер подписки сменился — переподключаюсь…";
inline constexpr const char* kStatusConnectingAnyway = " · подключаю…";
inline constexpr const char* kStatusFilterFailed = "Фильтр: ";
inline constexpr const char* kStatusFastKey = "Быстрый ключ";
inline constexpr const char* kStatusFastestMs = "Быстрый · ";
inline constexpr const char* kStatusFastestFailed = "Быстрый: ";

// The working-key filter.
inline constexpr const char* kStatusFiltering = "Фильтр рабочих ключей…";
inline constexpr const char* kStatusFilterStep = "Фильтр ";
inline constexpr const char* kStatusFilterUdpPing = "Фильтр UDP ping ";
inline constexpr const char* kStatusFilterUdp = "Фильтр UDP ";
inline constexpr const char* kStatusFilterTcp = "Фильтр TCP ";
inline constexpr const char* kStatusFilterPhantom = "Фильтр Phantom · ";
inline constexpr const char* kStatusNoWorkingKeys = "Нет рабочих ключей (";
inline constexpr const char* kStatusWorking = "Рабочих: ";

// Game mode.
inline constexpr const char* kStatusGameFiltering = "Игровой Режим · фильтр без обрыва…";
inline constexpr const char* kStatusGameFilterFailed = "Игровой Режим · фильтр: ";
inline constexpr const char* kStatusGamePool = "Игровой Режим · пул без обрыва";
inline constexpr const char* kStatusGameFilterFault = "Игровой Режим · фильтр сбой · держим пул";
inline constexpr const char* kStatusGameTunToProxy = "Игровой Режим · TUN недоступен — прокси…";
inline constexpr const char* kStatusGameKept = "Игровой Режим · ";
inline constexpr const char* kStatusGameKeptTail = " · без переподключения";

// Options and subscriptions.
inline constexpr const char* kStatusAutostartFailed = "Автозапуск: ";
inline constexpr const char* kStatusAutostartOn = "Автозапуск включён";
inline constexpr const char* kStatusAutostartOff = "Автозапуск выключен";
inline constexpr const char* kStatusSaved = "Сохранено: ";

}  // namespace tolvo::base
