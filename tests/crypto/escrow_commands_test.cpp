// The escrow, recovery-error, DLP, verification and device commands through the dispatcher,
// against the escrow stand-in with an offline client (no homeserver).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/crypto_test_support.h"
#include "crypto/escrow_client.h"
#include "crypto/escrow_standin.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/settings/settings.h"
#include "session/base64.h"
#include "session/storecrypto.h"
#include "support/dispatch_harness.h"
#include "support/refused_origins.h"

namespace mvx::crypto {
namespace {

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string b64(const std::string& s) { return session::base64_encode(s); }

class EscrowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    escrow = testutil::EscrowStandin::start();
    ASSERT_TRUE(escrow);
    auto s = settings::defaults();
    s.volq_base_url = escrow->url();
    settings::set_current(s);
    session::storecrypto::set_keychain(std::make_shared<keychain::FakeKeychain>());
  }
  // Empties the slot while the harness and the store directory under it still exist.
  void TearDown() override { h.state.client_slot.lock()->reset(); }

  void sign_in(const std::string& user = "@alice:example.org") {
    // The store lies inside the harness's temporary directory, so each test starts with an empty
    // one.
    client = testing::offline_client(h.dir.path() / "store", user);
    ASSERT_TRUE(client);
    *h.state.client_slot.lock() = app::ClientSlot{77, client};
  }
  testutil::Answer call(const std::string& cmd, OJson args = OJson::object()) {
    return h.call(cmd, std::move(args), {}, std::chrono::seconds(40));
  }

  std::unique_ptr<testutil::EscrowStandin> escrow;
  std::shared_ptr<matrix::Client> client;
  testutil::DispatchHarness h;
};

TEST_F(EscrowCommands, ReportPathsUsersAndStatuses) {
  // The path comes without its leading slash and is still accepted: the answer is about the login,
  // and after sign_in() the same call arrives at /v1/utd.
  auto a = call("volq_report", {{"path", "v1/utd"}, {"body", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(a.error(), "не залогинен") << "the path is checked first, then the client";
  // Still signed out, so an allowlist refusal here proves that the path is judged before the
  // client. The match is exact: a trailing slash, upper case or a query is enough to fail.
  for (const char* bad : {"/v1/utd/", "/V1/UTD", "/v1/utd?x=1", ""}) {
    auto refused = call("volq_report", {{"path", bad}, {"body", nullptr}});
    EXPECT_FALSE(refused.ok);
    // The message shows the path after the slash was added, so an empty path is reported as a
    // single slash.
    EXPECT_EQ(refused.error(), std::string("volq_report: path не в allowlist: ") + (*bad ? bad : "/"));
  }
  sign_in();
  a = call("volq_report", {{"path", "v1/utd"}, {"body", {{"b", 1}, {"a", 2}}}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  auto seen = escrow->requests_to("/v1/utd");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["bearer"].get<bool>());
  // The comparison does not depend on key order; the body was passed with b before a.
  EXPECT_EQ(seen[0]["json"], nlohmann::json({{"a", 2}, {"b", 1}}));

  a = call("volq_report", {{"path", "/v1/dlp"}, {"body", 1}, {"expectUser", "@bob:example.org"}});
  // A mismatch of expectUser is a quiet false and not an error, so a report queued under one
  // account is dropped after a switch to another.
  EXPECT_EQ(a.value, false);
  EXPECT_TRUE(escrow->requests_to("/v1/dlp").empty()) << "a report for another user is not sent";
  a = call("volq_report", {{"path", "/v1/dlp"}, {"body", 1}, {"expectUser", "@alice:example.org"}});
  EXPECT_EQ(a.value, true);

  // An error status from the service also becomes false. Only a request that got no answer makes
  // the command fail, as NoAnswerIsTheCauseChain shows.
  escrow->script("/v1/crash", 500, {{"error", "boom"}});
  a = call("volq_report", {{"path", "/v1/crash"}, {"body", OJson::object()}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, false);
}

TEST_F(EscrowCommands, RoomKeyRequestReportsEveryStatus) {
  sign_in();
  // A dollar sign and 43 characters pass as an event id; the short form with a colon used further
  // down does not, and the request then goes out without it.
  const std::string good_event = "$" + std::string(43, 'E');
  auto a = call("volq_request_room_key", {{"roomId", "!room:example.org"}, {"sessionId", "sess+/="},
                                          {"eventId", good_event}});
  ASSERT_TRUE(a.ok) << a.error();
  // Compared as text, which pins the order of the fields and the explicit null as well as the
  // values.
  EXPECT_EQ(a.value.dump(),
            R"({"ok":true,"status":200,"denied":false,"sessionLevel":false,"retryAfterMs":null,"backupUnusable":false})");
  a = call("volq_request_room_key", {{"roomId", "!room:example.org"}, {"sessionId", "s"}, {"eventId", "$short:x"}});
  ASSERT_TRUE(a.ok);
  auto sent = escrow->requests_to("/v1/roomkeys/request");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["json"].dump(),
            R"({"event_id":")" + good_event + R"(","room_id":"!room:example.org","session_id":"sess+/="})");
  EXPECT_FALSE(sent[1]["json"].contains("event_id")) << "a malformed event id is left out";

  // A refusal is a normal answer of this command: the 403 sets denied, and this wording also sets
  // sessionLevel, although it is partly in upper case.
  escrow->script("/v1/roomkeys/request", 403, "Event PREDATES membership");
  a = call("volq_request_room_key", {{"roomId", "!room:example.org"}, {"sessionId", "s"}});
  EXPECT_EQ(a.value["denied"], true);
  EXPECT_EQ(a.value["sessionLevel"], true);
  // The header counts seconds and the answer milliseconds, so 7 becomes 7000.
  escrow->script("/v1/roomkeys/request", 429, nullptr, 1, {{"headers", {{"Retry-After", "7"}}}});
  a = call("volq_request_room_key", {{"roomId", "!room:example.org"}, {"sessionId", "s"}});
  EXPECT_EQ(a.value["retryAfterMs"], 7000);
  EXPECT_EQ(a.value["ok"], false);
  // Retry-After may also be an HTTP date. That form is not converted and gives null, so the caller
  // has to choose its own delay. The plain-text body sets backupUnusable.
  escrow->script("/v1/roomkeys/request", 503, nullptr, 1,
                 {{"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
                  {"raw_b64", b64("backup inject failed: backup-unsigned")}});
  a = call("volq_request_room_key", {{"roomId", "!room:example.org"}, {"sessionId", "s"}});
  EXPECT_EQ(a.value["retryAfterMs"], nullptr);
  EXPECT_EQ(a.value["backupUnusable"], true);
  EXPECT_EQ(a.value["status"], 503);

  // The two calls fix the shortest room id: four characters are refused for the room, while five
  // get past that check and fail on the session id. The dot is what fails there; plus, slash and
  // equals were accepted above.
  a = call("volq_request_room_key", {{"roomId", "!abc"}, {"sessionId", "s"}});
  EXPECT_EQ(a.error(), "volq_request_room_key: неверная форма room_id");
  a = call("volq_request_room_key", {{"roomId", "!abcd"}, {"sessionId", "a.b"}});
  EXPECT_EQ(a.error(), "volq_request_room_key: неверная форма session_id");
}

TEST_F(EscrowCommands, NoAnswerIsTheCauseChain) {
  sign_in();
  auto s = settings::current();
  // Nothing listens on this port, so the connection is refused at once and no HTTP status exists
  // to report.
  s.volq_base_url = "http://127.0.0.1:9";
  settings::set_current(s);
  auto a = call("volq_report", {{"path", "/v1/usage"}, {"body", 1}});
  ASSERT_FALSE(a.ok);
  // The arrow joins an error to its cause, so finding one shows that the underlying network
  // failure reached the answer.
  EXPECT_NE(a.error().find(" ← "), std::string::npos) << a.error();
  // The request carried the session's token, and the longer error text must not repeat it.
  EXPECT_EQ(a.error().find("offline-token"), std::string::npos);
}

TEST_F(EscrowCommands, ABaseThatFailsTheCredentialRuleIsRefusedBeforeAnyRequest) {
  sign_in();
  const std::string hostport = escrow->url().substr(std::string("http://").size());
  auto bases = testutil::refused_origins(hostport);
  // Adds each refused origin again with a path behind it, so a path cannot hide a bad origin. The
  // list is built a second time because appending to bases while looping over it would invalidate
  // the loop's iterators.
  for (const auto& origin : testutil::refused_origins(hostport)) bases.push_back(origin + "/volq");
  for (const auto& base : bases) {
    auto s = settings::current();
    s.volq_base_url = base;
    settings::set_current(s);
    // Every request of the service (recovery, enrolment, logs and reports) is built here.
    auto req = escrow_request("token", "GET", "/v1/recover", kRecoverTimeout);
    ASSERT_FALSE(req.ok()) << base;
    EXPECT_TRUE(req.error().message.starts_with("volqBaseUrl: ")) << base << ": " << req.error().message;
    auto a = call("volq_report", {{"path", "/v1/usage"}, {"body", 1}});
    // The command must hand on the very message of the request builder, which shows that it
    // stopped there and not at a later network error.
    EXPECT_EQ(a.error(), req.error().message) << base;
    a = call("volq_request_room_key", {{"roomId", "!room:example.org"}, {"sessionId", "s"}});
    EXPECT_EQ(a.error(), req.error().message) << base;
  }
  EXPECT_EQ(escrow->requests().size(), 0u) << escrow->requests().dump();

  auto s = settings::current();
  // An accepted base may have a path and a trailing slash; the slash must not be doubled when the
  // endpoint's path is joined on.
  s.volq_base_url = escrow->url() + "/volq/";
  settings::set_current(s);
  EXPECT_EQ(escrow_url("/v1/recover").value_or(""), escrow->url() + "/volq/v1/recover");
}

TEST_F(EscrowCommands, DlpSummaryAndRecentClampAndPassThrough) {
  sign_in();
  struct Case {
    const char* cmd;
    const char* key;
    uint64_t asked;
    const char* query;
  };
  // Values outside the range are moved to its nearest end and not refused: 0 becomes 1, 365 days
  // become 90, and a limit of 10000 becomes 500. A value inside it, such as 7, passes unchanged.
  const Case cases[] = {{"volq_dlp_summary", "days", 0, "days=1"},    {"volq_dlp_summary", "days", 365, "days=90"},
                        {"volq_dlp_summary", "days", 7, "days=7"},    {"volq_dlp_recent", "limit", 0, "limit=1"},
                        {"volq_dlp_recent", "limit", 10000, "limit=500"}};
  for (const auto& c : cases) {
    // Clears the log so that the single request checked below belongs to this case.
    escrow->control("DELETE", "/__test/requests");
    auto a = call(c.cmd, {{c.key, c.asked}});
    ASSERT_TRUE(a.ok) << a.error();
    // The service's JSON is handed on as a string, not as a parsed value.
    ASSERT_TRUE(a.value.is_string());
    auto reqs = escrow->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["query"], c.query);
  }
  // A negative or fractional number is an argument error; clamping applies only to whole numbers
  // from zero up.
  EXPECT_FALSE(call("volq_dlp_summary", {{"days", -1}}).ok);
  EXPECT_FALSE(call("volq_dlp_recent", {{"limit", 1.5}}).ok);

  escrow->script("/v1/dlp/admin-recent", 403, {{"error", "admins only"}});
  auto a = call("volq_dlp_recent", {{"limit", 5}});
  // Here the service's body is part of the error, unchanged down to the blank after the colon. The
  // screenshot and recovery commands leave theirs out.
  EXPECT_EQ(a.error(), R"(HTTP 403: {"error": "admins only"})");
}

TEST_F(EscrowCommands, DlpJsonCapAtItsBoundary) {
  sign_in();
  // Two quotes and kDlpJsonCap - 2 letters make a valid JSON string of exactly 8388608 bytes, the
  // largest body that is accepted.
  const std::string exact = "\"" + std::string(kDlpJsonCap - 2, 'x') + "\"";
  // A chunked answer announces no length, so the limit has to be kept while the body is read.
  escrow->script("/v1/dlp/admin-summary", 200, nullptr, 1, {{"raw_b64", b64(exact)}, {"chunked", true}});
  auto a = call("volq_dlp_summary", {{"days", 1}});
  ASSERT_TRUE(a.ok) << a.error().substr(0, 200);
  EXPECT_EQ(a.value.get<std::string>().size(), kDlpJsonCap);
  // The extra blank leaves the JSON valid, so the size, now 8388609 bytes, is the only reason for
  // a refusal.
  escrow->script("/v1/dlp/admin-summary", 200, nullptr, 1, {{"raw_b64", b64(exact + " ")}, {"chunked", true}});
  a = call("volq_dlp_summary", {{"days", 1}});
  EXPECT_EQ(a.error(), "HTTP 200: ответ слишком большой (> 8388608 Б)");
}

TEST_F(EscrowCommands, ScreenshotChecksBeforeAnswering) {
  sign_in();
  auto shot = [&](OJson body) {
    escrow->control("POST", "/__test/screenshot", body);
    return call("volq_dlp_screenshot", {{"auditId", body["id"]}});
  };
  // Sits on both limits at once, 16,000,000 pixels and exactly kScreenshotCap bytes, which shows
  // that both are inclusive.
  auto a = shot({{"id", 10}, {"png", {{"width", 4000}, {"height", 4000}, {"size", kScreenshotCap}}}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  a = shot({{"id", 11}, {"png", {{"width", 2}, {"height", 2}, {"size", kScreenshotCap + 1}}}});
  EXPECT_EQ(a.error(), "HTTP 200: снимок слишком большой (4194305 Б)") << "the announced length is enough";
  // The length is given because the head contains zero bytes, at which a plain C string would end.
  // The 24 bytes reach to the end of width and height, both 2, so the pixel limit plays no part in
  // the next two cases.
  const std::string png_head = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\2\0\0\0\2", 24);
  // Filled with zeros to one byte over the cap and sent in chunks. The message has no byte count
  // this time, because the full size is not known when reading stops.
  escrow->script("/v1/dlp/screenshot/12", 200, nullptr, 1,
                 {{"raw_b64", b64(png_head + std::string(kScreenshotCap + 1 - png_head.size(), '\0'))},
                  {"chunked", true}});
  a = call("volq_dlp_screenshot", {{"auditId", 12}});
  EXPECT_EQ(a.error(), "HTTP 200: снимок слишком большой") << "no length announced: stopped while reading";
  // One byte less is accepted. Since zeros follow the head, this also shows that the picture is
  // not decoded before it is passed on.
  escrow->script("/v1/dlp/screenshot/13", 200, nullptr, 1,
                 {{"raw_b64", b64(png_head + std::string(kScreenshotCap - png_head.size(), '\0'))}, {"chunked", true}});
  a = call("volq_dlp_screenshot", {{"auditId", 13}});
  EXPECT_TRUE(a.ok) << a.error();

  // A JPEG start under a 200 status: the content is judged by its first bytes, because the answer
  // is labelled as PNG in the data URL.
  a = shot({{"id", 14}, {"raw_b64", b64(std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0\xff\xdb\0\x43", 25))}});
  EXPECT_EQ(a.error(), "HTTP 200: ответ не похож на PNG");
  // One column more than the accepted picture, 16,004,000 pixels. The file itself may be small;
  // the dimensions in its head decide.
  a = shot({{"id", 15}, {"png", {{"width", 4001}, {"height", 4000}}}});
  EXPECT_EQ(a.error(), "HTTP 200: снимок слишком большой (4001×4000 пикселей)");
  a = shot({{"id", 16}, {"raw_b64", ""}});
  EXPECT_EQ(a.error(), "HTTP 200: пустой ответ");
  // Only the status is reported; the service's explanation is not copied into the answer.
  escrow->script("/v1/dlp/screenshot/17", 403, {{"error", "not yours"}});
  a = call("volq_dlp_screenshot", {{"auditId", 17}});
  EXPECT_EQ(a.error(), "HTTP 403");
}

TEST_F(EscrowCommands, DlpNoteGoesToTheMainWindowOnly) {
  // The note is a local event and needs no signed-in client.
  dlp_note_send(h.handle, "!r:x", "media", 12, std::string("a.pdf"));
  dlp_note_send(h.handle, "!r:x", "forward", 0, std::nullopt);
  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].event, "dlp-egress");
  EXPECT_EQ(events[0].payload.dump(), R"({"kind":"media","label":"a.pdf","roomId":"!r:x","size":12})");
  // Without a file name the label is null.
  EXPECT_EQ(events[1].payload["label"], nullptr);
}

TEST_F(EscrowCommands, RecoveryAnswersWithoutTheKeyOrTheBody) {
  EXPECT_EQ(call("recover_keys").error(), "не залогинен");
  // The key is blank as well, yet the answer is about the login: the client is checked before the
  // key, and the empty-key error appears only after sign_in().
  EXPECT_EQ(call("recover_with_key", {{"key", "  "}}).error(), "не залогинен");
  // The order is the other way round here: the shape of the room id is checked before the client.
  EXPECT_EQ(call("escrow_pull_room_keys", {{"roomId", "!abc"}}).error(),
            "escrow_pull_room_keys: неверная форма room_id");
  sign_in();
  EXPECT_EQ(call("recover_with_key", {{"key", " \t "}}).error(), "пустой ключ");

  auto a = call("recover_keys");
  ASSERT_TRUE(a.ok) << a.error();
  // An account without an enrolled key is a successful answer with its own value, so callers must
  // not treat every success as recovered.
  EXPECT_EQ(a.value, "not-enrolled");
  EXPECT_TRUE(h.shell.events().empty()) << "no synced for not-enrolled";

  escrow->script("/v1/recover", 500, {{"error", "secret detail"}});
  a = call("recover_keys");
  EXPECT_EQ(a.error(), "VOLQ recover 500") << "the service's body stays out of the answer";
  // A 200 without a usable recovery_key is an error, which keeps it apart from not-enrolled.
  escrow->script("/v1/recover", 200, {{"recovery_key", nullptr}});
  EXPECT_EQ(call("recover_keys").error(), "нет recovery_key");

  // A key that cannot work makes recovery fail after it was fetched, the point where an error text
  // could most easily quote it.
  escrow->control("POST", "/__test/enrollment", {{"recovery_key", "EsTc not a real key"}});
  a = call("recover_keys");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error().find("EsTc"), std::string::npos) << a.error();

  a = call("escrow_pull_room_keys", {{"roomId", "!room:example.org"}});
  ASSERT_TRUE(a.ok) << a.error();
  // Nothing to pull from is answered with false and not with an error.
  EXPECT_EQ(a.value, false) << "the backup is not enabled";
  EXPECT_EQ(call("recovery_state").value, "unknown");
}

TEST_F(EscrowCommands, MigrationReportDelivery) {
  sign_in();
  const fs::path report = h.data_dir() / "migration-report.json";
  fs::create_directories(h.data_dir());
  // Opening the stream truncates the file, so each call replaces the report; the temporary closes
  // it before the next command reads it.
  auto write = [&](const std::string& text) { std::ofstream(report) << text; };

  // The stored report is rewritten before sending: the outcome of the recovery, the device and the
  // system are added, build is replaced, and the owner is used for the check but not sent.
  write(R"({"migrated":true,"ts":5,"owner_user_id":"@alice:example.org","build":"old"})");
  ASSERT_EQ(call("recover_keys").value, "not-enrolled");
  EXPECT_FALSE(fs::exists(report));
  auto sent = escrow->requests_to("/v1/desktop-migration");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["volq_recover"], "not-enrolled");
  EXPECT_EQ(sent[0]["json"]["device_id"], "TESTDEVICE");
  EXPECT_EQ(sent[0]["json"]["os"], "macos");
  EXPECT_FALSE(sent[0]["json"].contains("owner_user_id"));
  EXPECT_NE(sent[0]["json"]["build"], "old");

  write(R"({"owner_user_id":"@bob:example.org"})");
  (void)call("recover_keys");
  EXPECT_FALSE(fs::exists(report)) << "another owner's report is dropped";
  EXPECT_EQ(escrow->requests_to("/v1/desktop-migration").size(), 1u) << "and not sent";

  // Valid JSON that is not an object has no owner to compare and no place for extra fields, so it
  // is sent as it stands.
  write("[1,2]");
  (void)call("recover_keys");
  sent = escrow->requests_to("/v1/desktop-migration");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["json"], nlohmann::json::parse("[1,2]"));

  // An unreadable report could not be delivered later either, so it is deleted; keeping it would
  // repeat the failure on each call.
  write("{broken");
  (void)call("recover_keys");
  EXPECT_FALSE(fs::exists(report));

  // Without an owner there is nothing to compare, and the report goes out for the signed-in user.
  write(R"({"migrated":true})");
  escrow->script("/v1/desktop-migration", 500);
  // Recovery fails in the same call as the delivery. The report is still sent, with error as the
  // outcome, and the command's own error is not replaced by the failed delivery.
  escrow->script("/v1/recover", 200, {{"recovery_key", nullptr}});
  EXPECT_EQ(call("recover_keys").error(), "нет recovery_key");
  EXPECT_TRUE(fs::exists(report)) << "a 500 keeps the report for the next call";
  sent = escrow->requests_to("/v1/desktop-migration");
  EXPECT_EQ(sent.back()["json"]["volq_recover"], "error");
  (void)call("recover_keys");
  // The scripted 500 was used up by the call before, so this delivery is accepted and only then is
  // the file removed.
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(EscrowCommands, VerificationAndDevicesWithoutAPeer) {
  // The login check must come first in each of these commands, also in those that would have
  // nothing to do without a verification.
  for (const char* cmd : {"start_self_verification", "verification_sas_state", "confirm_verification",
                          "cancel_verification", "own_verification_state", "accept_incoming_verification",
                          "my_devices"})
    EXPECT_EQ(call(cmd).error(), "не залогинен") << cmd;
  sign_in();
  auto a = call("verification_sas_state");
  ASSERT_TRUE(a.ok) << a.error();
  // The idle state is a full object with an empty list and a null error, so the caller can read
  // the same fields in each phase.
  EXPECT_EQ(a.value.dump(), R"({"phase":"idle","emojis":[],"error":null})");
  // With nothing active, cancelling succeeds and does nothing, confirming is an error, and
  // accepting answers false because no request is waiting.
  EXPECT_EQ(call("cancel_verification").value, nullptr);
  EXPECT_EQ(call("confirm_verification").error(), "нет активной SAS-верификации");
  EXPECT_EQ(call("accept_incoming_verification").value, false);
}

}  // namespace
}  // namespace mvx::crypto
