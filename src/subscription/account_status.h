// The account request to the control plane and its answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/error.h"
#include "subscription/pinned_client.h"

namespace tolvo::subscription {

struct AccountStatus {
  bool OK = false;
  std::string Name;
  int64_t Expires = 0;  // Unix seconds; 0 or less: none
  int64_t DaysLeft = 0;
  double UsedGb = 0;
  double TrafficGb = 0;  // 0 or less: no limit
  bool Enabled = true;
  bool Live = true;
  bool Admin = false;
  std::string BlockReason;
  int64_t IpLimit = 0;
  int64_t DevicesUsed = -1;  // -1: the service gave no value
  bool HwidEnforce = false;
  std::string CabinetURL;
  std::string Plan;
  std::string PlanID;
  bool Trial = false;
  std::string Error;
};

inline constexpr int64_t kAccountTimeoutMs = 8'000;
inline constexpr size_t kAccountBodyLimit = 1'048'576;

// Whether body is a JSON object with key at its top level, whatever the value's type.
bool jsonHasBool(std::string_view body, std::string_view key);
// The answer of one account request with its HTTP status; an error when the body does not decode.
base::Result<AccountStatus> decodeAccountStatus(std::string_view body, long httpStatus);
base::Result<AccountStatus> fetchAccountStatus(std::string_view origin, std::string_view key,
                                               std::string_view deviceID, const PinnedClientSettings& pinned);

// The user id of the first VLESS link with one; else empty.
std::string uuidFromNodes(const std::vector<std::string>& nodes);
// At most two keys the service knows the account by: the subscription identity, then the user id.
std::vector<std::string> accountKeys(const app::Sub* s);

}  // namespace tolvo::subscription
