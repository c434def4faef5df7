// Binding this device to a subscription after each subscription answer, with a proof that the
// client holds the subscription. Fire-and-forget: the outcome shows only in the device note.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "subscription/service_access.h"

namespace tolvo::subscription {

inline constexpr int64_t kDeviceRegisterTimeoutMs = 12'000;

// The device id trimmed, only ASCII letters, digits and ".", "_", ":", "-" kept, at most 128 bytes.
std::string normalizeDeviceID(std::string_view id);
// Lower-case hex SHA-256 of "subID|uuid|normalized device id" (both ids trimmed and lower-cased).
std::string deviceBindProof(std::string_view subID, std::string_view uuid, std::string_view deviceID);
// The device note that the server's answer leaves, or nothing when the note stays as it was.
std::optional<std::string> deviceNoteForAnswer(long status, std::string_view body);
// Registers with the server that answered url; body is the decoded subscription text.
void registerDeviceFromSubURL(const std::string& url, const std::string& body, const ServiceAccess& access);

}  // namespace tolvo::subscription
