/*
 * Checks the device registration sent for a subscription. normalizeDeviceID and deviceBindProof
 * are compared with sha256sum over "subid|uuid|deviceid". registerDeviceFromSubURL then posts to
 * /pay/device/register on the subscription's origin, through the fixture's server, which records
 * each request and answers as the test sets. deviceNote() holds the note the reply leaves. The
 * subscription id is the path segment after /sub/user/, and the UUID is the user part of the
 * body's vless link.
 */
#include "subscription/device_registration.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "nlohmann/json.hpp"
#include "service_fixture.h"

namespace tolvo::subscription {
namespace {

// The proof as the coreutils tool computes it over the same text.
std::string sha256sumOf(const std::string& text) {
  // sha256sum prints the hex digest first, so its first 64 characters are the proof. On failure
  // the empty string makes the comparison fail instead of reading a missing result.
  auto r = base::runProgram({"sha256sum"}, {.input = text});
  EXPECT_TRUE(r.ok() && r->exitCode == 0);
  return r.ok() ? r->out.substr(0, 64) : std::string();
}

TEST(DeviceProof, NormalisedIdAndDigestAgreeWithSha256sum) {
  // Only ASCII letters, digits and '.', '_', ':', '-' survive; the spaces, tab, '/', '@' and the
  // Cyrillic letter are dropped.
  EXPECT_EQ(normalizeDeviceID("  desk-Ab9 ._:-Ж/@ x \t"), "desk-Ab9._:-x");
  EXPECT_EQ(normalizeDeviceID(std::string(200, 'a')).size(), 128u);
  // Each part is trimmed. The subscription id and UUID are lower-cased, while the device id is
  // only normalised and keeps its case.
  EXPECT_EQ(deviceBindProof(" AbC123 ", " 11111111-AAAA-2222-bbbb-333333333333 ", " desk-Q w/e "),
            sha256sumOf("abc123|11111111-aaaa-2222-bbbb-333333333333|desk-Qwe"));
}

constexpr const char* kUUID = "11111111-2222-3333-4444-555555555555";
// The UUID has to come from the vless link even though a hy2 link comes first.
const std::string kBody =
    std::string("hy2://pw@h.example:443#H\nvless://") + kUUID + "@v.example:443?security=tls#V";

class DeviceRegistration : public ServiceFixture {};

TEST_F(DeviceRegistration, SendsTheBodyAndProofTheServerChecks) {
  // A device id with a space and a Cyrillic letter: sent as stored, normalised only in the proof.
  home.write(".tolvo-vpn-client/device_id", "desk-Жabc def1234\n", 0600);
  const std::string dev = deviceID();
  ASSERT_EQ(dev, "desk-Жabc def1234");
  // The proof uses the subscription id lower-cased, while the body sends it as written.
  fake.expectDeviceProof("SubId42", sha256sumOf("subid42|" + std::string(kUUID) + "|desk-abcdef1234"));

  registerDeviceFromSubURL(" https://svc.test/sub/user/SubId42/ ", kBody, access);
  auto reqs = fake.requestsTo("/pay/device/register");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  // An https origin without a port is reached on 443.
  EXPECT_EQ(r.endpoint, "svc.test:443");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.serverName, "svc.test");
  EXPECT_EQ(r.userAgent, "TOLVO-VPN-Desktop/2.5.115");
  EXPECT_EQ(r.deviceID, dev);
  EXPECT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["device_id"], dev);
  EXPECT_EQ(j["sub_id"], "SubId42");
  EXPECT_EQ(j["uuid"], kUUID);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["app_version"], "2.5.115");
  EXPECT_FALSE(j["label"].get<std::string>().empty());
  // Keys in sorted order, as the server's signature of the body expects.
  EXPECT_LT(r.body.find("\"app_version\""), r.body.find("\"device_id\""));
  EXPECT_LT(r.body.find("\"sub_id\""), r.body.find("\"uuid\""));
  EXPECT_EQ(deviceNote(), "Устройства: 1/3");

  // A proof the server does not accept leaves a refusal note.
  fake.expectDeviceProof("SubId42", std::string(64, '0'));
  registerDeviceFromSubURL("https://svc.test/sub/user/SubId42", kBody, access);
  EXPECT_EQ(deviceNote(), "Лимит устройств: proof mismatch");
}

// ok false with a non-blank error gives the limit prefix and the error, trimmed of no-break spaces
// too. A blank error, or a 500 with an empty body, gives the HTTP status instead. ok true with a
// positive ip_limit counts the devices entries whatever their type. Every other reply, non-JSON
// included, keeps the note.
TEST_F(DeviceRegistration, NoteTexts) {
  struct Case {
    const char* name;
    fakes::RegisterReply reply;
    std::string note;
  } cases[] = {
      {"refused with status 200", {200, R"({"ok":false,"error":" limit "})"}, "Лимит устройств: limit"},
      {"500 with an empty body", {500, ""}, "Лимит устройств: привязка устройства: HTTP 500"},
      {"403 with a message", {403, R"({"ok":false,"error":"занято"})"}, "Лимит устройств: занято"},
      {"accepted with a limit",
       {200, R"({"ok":true,"ip_limit":3,"devices":[{"id":1},"b"]})"},
       "Устройства: 2/3"},
      {"accepted without a limit", {200, R"({"ok":true,"ip_limit":0,"devices":[]})"}, "прежде"},
      {"ok false without error", {200, R"({"ok":false})"}, "прежде"},
      {"refused with a blank error",
       {200, R"({"ok":false,"error":" \t"})"},
       "Лимит устройств: привязка устройства: HTTP 200"},
      {"refused with an error of no-break spaces",
       {200, "{\"ok\":false,\"error\":\"\u00A0\"}"},
       "Лимит устройств: привязка устройства: HTTP 200"},
      {"error of no-break spaces trimmed",
       {403, "{\"ok\":false,\"error\":\"\u00A0занято\u00A0\"}"},
       "Лимит устройств: занято"},
      {"not JSON", {200, "<html>"}, "прежде"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the note to a marker lets the cases that leave it alone show as that marker.
    setDeviceNote("прежде");
    fake.setRegisterReply(c.reply);
    registerDeviceFromSubURL("http://192.0.2.11:8088/sub/user/abc", kBody, access);
    EXPECT_EQ(deviceNote(), c.note);
  }
  auto reqs = fake.requestsTo("/pay/device/register");
  // Each case sends exactly one request, including those that keep the note, and an http origin
  // keeps its port 8088.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].endpoint, "192.0.2.11:8088");
}

// The server behind a name is asked under the name as the subscription wrote it.
TEST_F(DeviceRegistration, TheOriginKeepsItsHostAsWritten) {
  registerDeviceFromSubURL("HTTPS://SVC.Test/sub/user/SubId42", kBody, access);
  auto reqs = fake.requestsTo("/pay/device/register");
  ASSERT_EQ(reqs.size(), 1u);
  // The Host header keeps the name as written, while the connection goes to the lower-cased name
  // on 443.
  EXPECT_EQ(reqs[0].host, "SVC.Test");
  EXPECT_EQ(reqs[0].endpoint, "svc.test:443");
}

// Nothing is sent and the note stays in four cases: the path lacks an id after /sub/user/, the
// body has no vless link, its vless link has an empty user part, or the URL has no scheme.
TEST_F(DeviceRegistration, NothingIsSentWithoutSubscriptionIdOrVlessLink) {
  setDeviceNote("прежде");
  registerDeviceFromSubURL("https://svc.test/sub/abc", kBody, access);
  registerDeviceFromSubURL("https://svc.test/sub/user/", kBody, access);
  registerDeviceFromSubURL("https://svc.test/sub/user/abc", "hy2://pw@h:443\nawg://k@h:51820", access);
  registerDeviceFromSubURL("https://svc.test/sub/user/abc", "vless://@h:443#empty-id", access);
  registerDeviceFromSubURL("svc.test/sub/user/abc", kBody, access);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(deviceNote(), "прежде");
}

}  // namespace
}  // namespace tolvo::subscription
