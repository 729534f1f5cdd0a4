// The session core against the real test homeserver: restore after a restart, logout
// voluntary and forced, OpenID, the device name, and the log upload by both paths. One test
// greps everything printed during a sign-in, restore and logout for the secrets.
#include <gtest/gtest.h>

#include "integration_support.h"
#include "support/refused_origins.h"
#include "platform/matrix/room_actions.h"
#include "session/device_name.h"
#include "session/neighbours.h"
#include "session/openid.h"
#include "session/stored_session.h"

namespace mvx::session::coretest {
namespace {

namespace nb = neighbours;

// Runs the session commands end to end against a live homeserver, with the keychain and the data
// directory supplied by the fixture. Each test signs in a user of its own, acts mostly through the
// dispatcher, and then compares the answers with the server's view and with what is left locally
// in files, keychain and installed client. Tokens and device ids that a test needs later are
// copied before a restart or logout, because the client that holds them does not outlive either.
class SessionIntegrationTest : public HomeserverTest {};

// Gives the store key in lowercase hex, a second spelling in which it could turn up in printed
// text besides the stored one. Text that does not decode gives an empty string, which the caller's
// size check catches: a key of 32 bytes makes 64 characters.
std::string key_hex(const std::string& stored_b64) {
  auto key = storecrypto::decode_key(stored_b64);
  if (!key) return "";
  std::string hex;
  storecrypto::to_hex_lower(hex, key->data(), key->size());
  return hex;
}

TEST_F(SessionIntegrationTest, RestoreAfterRestartAndVoluntaryLogoutLeakNoSecrets) {
  // The capture spans sign-in, restart, restore and logout, so the searches at the end cover all
  // of them. The test's own assertions wait until it is over, since an early return would leave
  // both streams captured.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto user = sign_in_new_user("restore");
  auto first = call("whoami");
  const std::string token = client_from(state()).value()->access_token().value_or("");
  const std::string device = client_from(state()).value()->device_id().value_or("");

  restart();
  auto restored = call("ensure_session");
  auto who = call("whoami");
  // The restore may have failed, so the client is checked before use. The substitute error lets
  // the test reach the end of the capture and report the failure there.
  auto server_who = client_from(state()).ok() ? client_from(state()).value()->whoami(test_ctx())
                                              : Result<matrix::WhoamiResponse>(make_error("no client"));
  // Planted so that the voluntary logout has a file of this user to remove; the forced logout in
  // the next test must leave the same kind of file alone.
  testutil::write_file(nb::secure_kv_path(data(), user.user_id), "kv");
  auto out = call("logout", {{"session", who.value.value("sessionNonce", "")}});
  const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value["userId"], user.user_id);
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_EQ(restored.value, true);
  ASSERT_TRUE(who.ok) << who.error();
  EXPECT_EQ(who.value["userId"], user.user_id);
  EXPECT_EQ(who.value["deviceId"], device) << "the restore resumes the same device";
  ASSERT_TRUE(server_who.ok()) << server_who.error().message;
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.value, true);
  EXPECT_NE(printed.find("[session] server logout ok — device removed"), std::string::npos);
  EXPECT_FALSE(token_accepted(token)) << "the server session is ended";
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  EXPECT_FALSE(exists_now(store()));
  EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), user.user_id)));
  EXPECT_EQ(call("ensure_session").value, false) << "nothing left to restore";

  // Searching for an empty string succeeds at position 0, so an empty token would fail the leak
  // check below for the wrong reason.
  ASSERT_FALSE(token.empty());
  // The store key stays in the keychain after a logout, unlike the session, so it can still be
  // read here for the search.
  const std::string hex = key_hex(kc->peek(storecrypto::kStoreKeyAccount).value_or(""));
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(printed.find(token), std::string::npos) << "the access token was printed";
  EXPECT_EQ(printed.find(hex), std::string::npos) << "the store key was printed";
  EXPECT_EQ(printed.find(*kc->peek(storecrypto::kStoreKeyAccount)), std::string::npos);
  EXPECT_EQ(printed.find(user.password), std::string::npos);
}

TEST_F(SessionIntegrationTest, ForcedLogoutKeepsTheUsersFilesAndEndsTheServerSession) {
  auto user = sign_in_new_user("forced");
  const std::string token = client_from(state()).value()->access_token().value_or("");
  testutil::write_file(nb::secure_kv_path(data(), user.user_id), "kv");
  testutil::write_file(nb::mail_cache_path(data(), user.user_id), "mail");
  testing::internal::CaptureStdout();
  auto out = call("logout", {{"voluntary", false}});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.value, true);
  EXPECT_FALSE(token_accepted(token));
  // The user did not ask for this logout, so the personal files stay for the next sign-in, while
  // the store and the server session go as in a voluntary one.
  EXPECT_TRUE(exists_now(nb::secure_kv_path(data(), user.user_id)));
  EXPECT_TRUE(exists_now(nb::mail_cache_path(data(), user.user_id)));
  EXPECT_FALSE(exists_now(store()));
  EXPECT_FALSE(client_from(state()).ok());

  // The next sign-in of another user wipes nothing of the new user's and starts clean.
  sign_in_new_user("after");
  EXPECT_TRUE(client_from(state()).ok());
}

TEST_F(SessionIntegrationTest, OpenIdHandoffAndDeviceName) {
  auto user = sign_in_new_user("openid");
  auto handoff = mint_openid_handoff(test_ctx(), state());
  ASSERT_TRUE(handoff.ok()) << handoff.error().message;
  EXPECT_FALSE(handoff->token.empty());
  // An OpenID token proves to a third party who the user is. Passing on the access token in its
  // place would hand over the use of the whole account.
  EXPECT_NE(handoff->token, client_from(state()).value()->access_token().value_or(""));
  EXPECT_EQ(handoff->server_name, hs.server_name);
  EXPECT_EQ(handoff->user_id, user.user_id);

  auto client = client_from(state()).value();
  testing::internal::CaptureStderr();
  nb::update_device_display_name(test_ctx(), *client);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string name = build_device_display_name();
  EXPECT_NE(err.find("[deviceName] device " + *client->device_id() + " → \"" + name + "\""), std::string::npos) << err;
  // Asks the homeserver itself, since the log line above shows what was sent and not what the
  // server kept.
  auto device = client->request(test_ctx(), "GET", {"_matrix", "client", "v3", "devices", *client->device_id()});
  ASSERT_TRUE(device.ok()) << device.error().message;
  EXPECT_EQ((*device)["display_name"], name);
}

TEST_F(SessionIntegrationTest, LogsReachTheServiceOrTheSupportRoom) {
  VolqStandin volq(h->dir.path());
  ASSERT_FALSE(volq.url().empty()) << "the log service stand-in did not start";

  // The support room belongs to a support account; the user is not in it yet.
  auto support = matrix::tesths::register_user(test_ctx(), hs, "support");
  ASSERT_TRUE(support.ok());
  // A directory of its own keeps the support account away from the store, and the store lock, of
  // the client under test.
  auto support_client = matrix::Client::build(test_ctx(), matrix_client_config(h->dir / "support-store", std::nullopt));
  ASSERT_TRUE(support_client.ok());
  ASSERT_TRUE((*support_client)->login_password(test_ctx(), support->localpart, support->password).ok());
  matrix::CreateRoomOptions room_opts;
  // A public room can be joined without an invitation, which the fallback relies on: the user is
  // not a member when the logs are sent.
  room_opts.preset = matrix::RoomPreset::PublicChat;
  auto room = matrix::create_room(test_ctx(), **support_client, room_opts);
  ASSERT_TRUE(room.ok()) << room.error().message;

  volq_url = volq.url() + "/volq";
  support_room = room->str();
  // Comes after both settings, because this call puts them into effect; the loop further down
  // repeats it after each change of volq_url.
  use_homeserver(hs.base_url);
  auto user = sign_in_new_user("logs");
  const std::string token = client_from(state()).value()->access_token().value_or("");

  testing::internal::CaptureStderr();
  auto a = call("send_logs", {{"text", "one\ntwo\n"}, {"filename", "morvex.txt"}, {"imageB64", nullptr}});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_NE(err.find("[send_logs] delivered via VOLQ"), std::string::npos);
  auto got = volq.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["authorization"], "Bearer " + token);
  EXPECT_EQ(got[0]["body"]["filename"], "morvex.txt");
  EXPECT_TRUE(got[0]["body"]["imageB64"].is_null());
  EXPECT_NE(got[0]["body"]["text"].get<std::string>().find("Пользователь: " + user.user_id), std::string::npos);
  // The raw text is examined because a parsed object no longer shows the order in which its keys
  // were sent.
  EXPECT_TRUE(got[0]["raw"].get<std::string>().starts_with("{\"build\":"));

  // The service refuses: header, text file and screenshot go into the support room.
  volq.set_status(503);
  testing::internal::CaptureStderr();
  a = call("send_logs", {{"text", "one\ntwo\n"}, {"filename", "morvex.txt"}, {"imageB64", "iVBORw0KGgo="}});
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_NE(err.find("[send_logs] VOLQ вернул 503 — fallback в logs-комнату"), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);

  matrix::MessagesOptions page;
  page.limit = 20;
  auto messages = matrix::get_messages(test_ctx(), **support_client, *room, page);
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  std::vector<std::pair<std::string, std::string>> posted;  // (msgtype, body), oldest first
  // The page arrives newest first, so it is walked from the back to recover the order of posting.
  // The filter drops room state events and anything not sent by the user.
  for (auto it = messages->chunk.rbegin(); it != messages->chunk.rend(); ++it) {
    const auto& ev = it->event;
    if (ev.type() != "m.room.message" || ev.sender() != user.user_id) continue;
    posted.emplace_back(ev.msgtype().value_or(""), ev.body().value_or(""));
  }
  // Exactly three: the first upload reached the service, so it must have left nothing in the room.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].first, "m.text");
  EXPECT_TRUE(posted[0].second.starts_with("📋 Morvex Desktop logs\n"));
  // The newline at the end does not open a third line: "one\ntwo\n" counts as 2.
  EXPECT_TRUE(posted[0].second.ends_with("Строк в буфере: 2"));
  EXPECT_EQ(posted[1], (std::pair<std::string, std::string>("m.file", "morvex.txt")));
  EXPECT_EQ(posted[2], (std::pair<std::string, std::string>("m.image", "morvex.png")));

  // A service base that fails the credential rule never sees the token: the logs take the
  // support room instead.
  volq.set_status(200);
  // Counted while the service accepts requests again, so one that slipped through in the loop
  // would show up as an extra entry in the final comparison.
  const size_t reached = volq.received().size();
  const std::string hostport = volq.url().substr(volq.url().find("://") + 3);
  for (const auto& origin : testutil::refused_origins(hostport)) {
    volq_url = origin + "/volq";
    use_homeserver(hs.base_url);
    testing::internal::CaptureStderr();
    a = call("send_logs", {{"text", "x\n"}, {"filename", "morvex.txt"}, {"imageB64", nullptr}});
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a.ok) << a.error();
    // The answer alone cannot show the refusal, since the support room takes the logs and the call
    // still succeeds. The warning about the setting does.
    EXPECT_NE(err.find("[send_logs] volqBaseUrl: "), std::string::npos) << origin << ": " << err;
  }
  EXPECT_EQ(volq.received().size(), reached);
}

}  // namespace
}  // namespace mvx::session::coretest
