// The account as the window shows it: four cards, a traffic bar and one chip line, made from the
// state alone.
#pragma once

#include <cstdint>
#include <string>

#include "app/state.h"

namespace tolvo::subscription {

struct AccountCards {
  std::string plan;
  std::string expiry;
  std::string devices;
  std::string traffic;
  int64_t quotaPct = -1;  // -1: no bar to show
};

// "dd.mm.yyyy" in the local time zone; "—" for 0 or less.
std::string formatAccountDate(int64_t unixSec);
std::string planLabel(const app::State& st);
std::string expiryLabel(const app::State& st, int64_t nowSec);
std::string devicesLabel(const app::State& st);
// The traffic text and the bar's percentage (-1: none).
std::pair<std::string, int64_t> trafficLabel(const app::State& st);
AccountCards accountCards(const app::State& st, int64_t nowSec);
std::string accountChipText(const app::State& st, int64_t nowSec);

}  // namespace tolvo::subscription
