// Against the shared test homeserver: sessions, the store lock, rooms, account data, OpenID
// and media.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration_support.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/api_error.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

using MatrixIntegrationTest = HomeserverTest;

TEST_F(MatrixIntegrationTest, PasswordLoginWhoamiLogout) {
  // The last login option decides whether a refresh token is requested. It is false here, so the
  // session must not hold one, while the refresh test below passes true.
  auto [user, client] = sign_in_new_user(m_hs, m_tmp / "store", "login",
                                         LoginOptions{std::nullopt, "Morvex test device", false});
  ASSERT_TRUE(client && client->logged_in());
  EXPECT_EQ(client->user_id()->str(), user.user_id);
  ASSERT_TRUE(client->device_id().has_value());
  EXPECT_FALSE(client->session()->refresh_token.has_value());

  auto who = client->whoami(test_ctx());
  ASSERT_TRUE(who.ok()) << who.error().message;
  EXPECT_EQ(who->user_id.str(), user.user_id);
  // Both sides are optional, and the device id was checked to be present above, so this cannot
  // pass by comparing two empty values.
  EXPECT_EQ(who->device_id, client->device_id());

  auto devices = client->request(test_ctx(), "GET", {"_matrix", "client", "v3", "devices", *client->device_id()});
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  EXPECT_EQ(string_member(*devices, "display_name"), "Morvex test device");
  ASSERT_TRUE(client->set_device_display_name(test_ctx(), *client->device_id(), "Renamed — Morvex").ok());
  // The name is read back from the server, so the check does not depend on anything the client
  // remembers about the rename.
  devices = client->request(test_ctx(), "GET", {"_matrix", "client", "v3", "devices", *client->device_id()});
  EXPECT_EQ(string_member(*devices, "display_name"), "Renamed — Morvex");

  // Copied before the logout, because the client no longer counts as signed in afterwards and the
  // old token is still needed for the check against the server.
  std::string old_token = *client->access_token();
  ASSERT_TRUE(client->logout(test_ctx().with_timeout(std::chrono::seconds(5))).ok());
  EXPECT_FALSE(client->logged_in());
  EXPECT_FALSE(client->whoami(test_ctx()).ok());
  // The old token is dead on the server too.
  http::Client raw;
  auto dead = raw.get_json(test_ctx(), m_hs.base_url + "/_matrix/client/v3/account/whoami", old_token);
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().http_status, 401);
  EXPECT_EQ(dead.error().errcode, "M_UNKNOWN_TOKEN");
}

TEST_F(MatrixIntegrationTest, WrongPasswordIsAMatrixRefusal) {
  auto user = register_user(test_ctx(), m_hs, "wrongpw");
  ASSERT_TRUE(user.ok());
  auto client = make_client(m_hs.base_url, m_tmp / "store");
  // Signs in with the full user id, while sign_in_new_user passes only the localpart, so both
  // forms of the name are covered.
  auto s = client->login_password(test_ctx(), user->user_id, "not the password");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Http);
  EXPECT_EQ(s.error().http_status, 403);
  EXPECT_EQ(s.error().errcode, "M_FORBIDDEN");
  EXPECT_FALSE(client->logged_in());
  // The store stays free for a later sign-in.
  EXPECT_TRUE(client->login_password(test_ctx(), user->user_id, user->password).ok());
}

TEST_F(MatrixIntegrationTest, SecondClientOnTheSameStoreGetsTheLockError) {
  auto [user, client] = sign_in_new_user(m_hs, m_tmp / "store", "lock");
  ASSERT_TRUE(client);
  // The first client is still alive and holds the store, so the error must come from build itself,
  // before any sign-in is tried.
  auto second = Client::build(test_ctx(), {.homeserver_url = m_hs.base_url, .store_dir = m_tmp / "store"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::Busy);
  EXPECT_NE(second.error().message.find("lock"), std::string::npos);

  // The same check from another process: the lock must also keep out a program that shares no
  // memory with this one.
  pid_t pid = ::fork();
  // The child turns into the probe program, which gets the store directory as its argument. If
  // exec fails, the child leaves with 127, which cannot be taken for the expected 3, and _exit
  // keeps it from running the exit handlers it inherited from the test process.
  if (pid == 0) {
    std::string dir = (m_tmp / "store").string();
    ::execl(MVX_STORE_LOCK_PROBE, MVX_STORE_LOCK_PROBE, dir.c_str(), "client", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has a meaning only after a normal exit, so a probe killed by a signal must stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // busy, text with "lock"
  // The signed-in client is unaffected.
  EXPECT_TRUE(client->whoami(test_ctx()).ok());
}

TEST_F(MatrixIntegrationTest, RestoreFromAnExportedSession) {
  // Declared outside the block because they outlive the first client. The end of the block
  // releases that client and with it the store lock. Were it still alive, make_client below would
  // get the Busy error on the same directory.
  Json exported;
  std::string user_id;
  {
    auto [user, client] = sign_in_new_user(m_hs, m_tmp / "store", "restore");
    ASSERT_TRUE(client);
    user_id = user.user_id;
    // There is no logout before the client goes away, since that would end the token on the server
    // and leave nothing to restore.
    exported = client->session()->to_json();
  }
  auto session = Session::from_json(exported);
  ASSERT_TRUE(session.ok());
  auto client = make_client(m_hs.base_url, m_tmp / "store");
  ASSERT_TRUE(client->restore_session(test_ctx(), *session).ok());
  auto who = client->whoami(test_ctx());
  ASSERT_TRUE(who.ok()) << who.error().message;
  EXPECT_EQ(who->user_id.str(), user_id);
  // The same device id shows that the old session goes on and that no new device was created by a
  // second login.
  EXPECT_EQ(who->device_id, session->device_id);
}

TEST_F(MatrixIntegrationTest, TwoUsersExchangeMessagesInOrder) {
  auto alice = sign_in_new_user(m_hs, m_tmp / "alice", "alice");
  auto bob = sign_in_new_user(m_hs, m_tmp / "bob", "bob");
  ASSERT_TRUE(alice.client && bob.client);
  auto ctx = test_ctx();

  CreateRoomOptions opts;
  opts.preset = RoomPreset::PrivateChat;
  opts.name = "Project room";
  opts.topic = "first topic";
  // A private room admits only invited users, so Bob's join below depends on this entry.
  opts.invite = {*UserId::parse(bob.user.user_id)};
  // Each entry is the event type, the state key and the content, here with an empty state key.
  opts.initial_state = {{"m.room.guest_access", "", {{"guest_access", "forbidden"}}}};
  auto room = create_room(ctx, *alice.client, opts);
  ASSERT_TRUE(room.ok()) << room.error().message;

  auto joined = join_room(ctx, *bob.client, room->str());
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(*joined, *room);
  auto rooms = joined_rooms(ctx, *bob.client);
  ASSERT_TRUE(rooms.ok());
  EXPECT_NE(std::find(rooms->begin(), rooms->end(), *room), rooms->end());

  // Kept in sending order: sent[i] is the event of "message i", and the checks below rely on these
  // indexes.
  std::vector<EventId> sent;
  for (int i = 0; i < 3; ++i) {
    auto id = send_text(ctx, *alice.client, *room, fmt::format("txn-{}", i), fmt::format("message {}", i));
    ASSERT_TRUE(id.ok()) << id.error().message;
    sent.push_back(*id);
  }
  // The same transaction id again is the same event, not a new one.
  auto again = send_text(ctx, *alice.client, *room, "txn-1", "message 1");
  ASSERT_TRUE(again.ok());
  // "txn-1" was used in the second pass of the loop, so the server must answer with that event's
  // id. The page of three messages below would also show a duplicate.
  EXPECT_EQ(*again, sent[1]);

  MessagesOptions back;
  // No direction is set, and the page is expected newest first. With a limit of 3 it holds exactly
  // the three messages sent above.
  back.limit = 3;
  back.filter = Json{{"types", {"m.room.message"}}};
  auto page = get_messages(ctx, *bob.client, *room, back);
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->chunk.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Event& ev = page->chunk[static_cast<size_t>(i)].effective();
    // The page runs backwards: chunk[0] is sent[2] with "message 2", and chunk[2] is sent[0] with
    // "message 0".
    EXPECT_EQ(ev.event_id(), sent[static_cast<size_t>(2 - i)].str());
    EXPECT_EQ(ev.body(), fmt::format("message {}", 2 - i));
    EXPECT_EQ(ev.sender(), alice.user.user_id);
  }
  // The forward request below starts from this token, so there must be one.
  ASSERT_TRUE(page->end.has_value());

  // Forward from where the backward page ended gives them oldest first.
  MessagesOptions fwd;
  fwd.dir = Direction::Forward;
  fwd.from = page->end;
  fwd.filter = back.filter;
  auto forward = get_messages(ctx, *bob.client, *room, fwd);
  ASSERT_TRUE(forward.ok());
  // Only a lower bound, because this request sets no limit of its own. The order matters more: the
  // first entry must be the oldest message.
  ASSERT_GE(forward->chunk.size(), 3u);
  EXPECT_EQ(forward->chunk[0].effective().event_id(), sent[0].str());

  auto one = get_event(ctx, *bob.client, *room, sent[2]);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->effective().body(), "message 2");

  auto topic = send_state_event(ctx, *alice.client, *room, "m.room.topic", "", Json{{"topic", "second topic"}});
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  // Reads the state as Bob through the plain request call, so the change is seen by another user.
  // The empty last segment is the empty state key.
  auto state = bob.client->request(ctx, "GET",
                                   {"_matrix", "client", "v3", "rooms", room->str(), "state", "m.room.topic", ""});
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_EQ(string_member(*state, "topic"), "second topic");

  auto redaction = redact_event(ctx, *alice.client, *room, sent[0], "redact-0", "test");
  ASSERT_TRUE(redaction.ok()) << redaction.error().message;
  auto redacted = get_event(ctx, *bob.client, *room, sent[0]);
  ASSERT_TRUE(redacted.ok());
  // A redacted event can still be fetched, but its content is stripped, so the body is absent and
  // not an empty string.
  EXPECT_EQ(redacted->effective().body(), std::nullopt);

  // An encrypted event stays encrypted, with a reason, until crypto is installed.
  auto enc = send_message_event(ctx, *alice.client, *room, "m.room.encrypted", "enc-1",
                                Json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"},
                                     {"session_id", "s"}, {"sender_key", "k"}, {"device_id", "D"}});
  ASSERT_TRUE(enc.ok());
  auto utd = get_event(ctx, *bob.client, *room, *enc);
  ASSERT_TRUE(utd.ok());
  EXPECT_TRUE(utd->unable_to_decrypt());

  // Bob is not allowed to redact Alice's message: a Matrix refusal with its errcode.
  auto refused = redact_event(ctx, *bob.client, *room, sent[1], "bob-redact");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(refused.error().errcode, "M_FORBIDDEN");

  ASSERT_TRUE(leave_room(ctx, *bob.client, *room).ok());
  auto after = joined_rooms(ctx, *bob.client);
  ASSERT_TRUE(after.ok());
  // Leaving must take the room off the server's list for Bob. The same search found it there after
  // the join.
  EXPECT_EQ(std::find(after->begin(), after->end(), *room), after->end());
}

TEST_F(MatrixIntegrationTest, InviteJoinByAlias) {
  auto alice = sign_in_new_user(m_hs, m_tmp / "alice", "alias");
  auto bob = sign_in_new_user(m_hs, m_tmp / "bob", "aliasb");
  ASSERT_TRUE(alice.client && bob.client);
  CreateRoomOptions opts;
  // A public room lets Bob join by alias alone, and he is never invited in this test.
  opts.preset = RoomPreset::PublicChat;
  // The homeserver is shared and an alias can belong to only one room on it, so a fixed name would
  // clash with an earlier run.
  opts.room_alias_name = unique_name("room");
  auto room = create_room(test_ctx(), *alice.client, opts);
  ASSERT_TRUE(room.ok()) << room.error().message;
  std::string alias = "#" + *opts.room_alias_name + ":" + m_hs.server_name;
  auto joined = join_room(test_ctx(), *bob.client, alias);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(*joined, *room);

  // Carol is only registered and never signs in. The check is that the server accepts the invite,
  // not that she joins.
  auto carol = register_user(test_ctx(), m_hs, "carol");
  ASSERT_TRUE(carol.ok());
  EXPECT_TRUE(invite_user(test_ctx(), *alice.client, *room, *UserId::parse(carol->user_id)).ok());
  auto missing = join_room(test_ctx(), *bob.client, "#no-such-alias-xyz:" + m_hs.server_name);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_EQ(missing.error().errcode, "M_NOT_FOUND");
}

TEST_F(MatrixIntegrationTest, AccountDataAndProfileRoundTrip) {
  auto [user, client] = sign_in_new_user(m_hs, m_tmp / "store", "acct");
  ASSERT_TRUE(client);
  auto ctx = test_ctx();
  auto absent = get_account_data(ctx, *client, "org.example.settings");
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  // Data that was never set is a successful answer without a value, so callers can tell it from a
  // failed request. The user is new, so nothing can have been stored under this type before.
  EXPECT_EQ(*absent, std::nullopt);
  Json content = {{"theme", "dark"}, {"nested", {{"n", 3}}}};
  ASSERT_TRUE(set_account_data(ctx, *client, "org.example.settings", content).ok());
  EXPECT_EQ(get_account_data(ctx, *client, "org.example.settings").value(), content);

  auto room = create_room(ctx, *client, {});
  ASSERT_TRUE(room.ok());
  // The room variant follows the same rule: an unset type gives an empty optional and no error.
  EXPECT_EQ(get_room_account_data(ctx, *client, *room, "m.fully_read").value(), std::nullopt);
  ASSERT_TRUE(set_room_account_data(ctx, *client, *room, "org.example.pin", Json{{"pinned", true}}).ok());
  // The extra parentheses are needed, since the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(get_room_account_data(ctx, *client, *room, "org.example.pin").value(), (Json{{"pinned", true}}));

  UserId me = *client->user_id();
  ASSERT_TRUE(set_display_name(ctx, *client, "Алиса Тест").ok());
  // The name is Cyrillic, so this also checks that UTF-8 survives the way to the server and back.
  EXPECT_EQ(get_display_name(ctx, *client, me).value(), "Алиса Тест");
  auto profile = get_profile(ctx, *client, me);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->displayname, "Алиса Тест");
}

TEST_F(MatrixIntegrationTest, OpenIdToken) {
  auto [user, client] = sign_in_new_user(m_hs, m_tmp / "store", "openid");
  ASSERT_TRUE(client);
  auto token = client->request_openid_token(test_ctx());
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_FALSE(token->access_token.empty());
  // An OpenID token is meant to be handed to another service to prove who the user is, so it must
  // not be the access token, which opens the account.
  EXPECT_NE(token->access_token, *client->access_token());
  EXPECT_EQ(token->matrix_server_name, m_hs.server_name);
  EXPECT_GT(token->expires_in, 0);
  // The stack has no federation listener to check the token at its userinfo endpoint.
  EXPECT_EQ(token->token_type, "Bearer");
}

TEST_F(MatrixIntegrationTest, MediaRoundTrip) {
  auto [user, client] = sign_in_new_user(m_hs, m_tmp / "store", "media");
  ASSERT_TRUE(client);
  auto ctx = test_ctx();
  std::string bytes;
  // 7 and 256 have no common factor, so the pattern runs through all 256 byte values before it
  // repeats: 0, 7, 14, and at i = 37 it wraps to 259 - 256 = 3. Zero bytes and bytes that are not
  // valid text are therefore included, and 70000 bytes is more than 64 KiB.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
  auto uri = upload_media(ctx, *client, bytes, "application/octet-stream", "blob.bin");
  ASSERT_TRUE(uri.ok()) << uri.error().message;
  EXPECT_EQ(uri->server_name, m_hs.server_name);

  auto got = download_media(ctx, *client, *uri);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->bytes, bytes);
  EXPECT_EQ(got->content_type, "application/octet-stream");

  auto file = m_tmp / "download.bin";
  auto type = download_media_to_file(ctx, *client, *uri, file);
  ASSERT_TRUE(type.ok()) << type.error().message;
  // The file must hold the same bytes as the download into memory, so neither a text conversion
  // nor a cut at a zero byte goes unnoticed.
  EXPECT_EQ(mvx::testutil::read_file(file), bytes);

  auto missing = download_media_to_file(ctx, *client, MxcUri{m_hs.server_name, "doesnotexist123"}, m_tmp / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_EQ(missing.error().errcode, "M_NOT_FOUND");
  // A failed download must leave no file behind, neither an empty one nor one holding the error
  // body.
  EXPECT_FALSE(std::filesystem::exists(m_tmp / "missing.bin"));

  auto room = create_room(ctx, *client, {});
  ASSERT_TRUE(room.ok());
  auto event = send_attachment(ctx, *client, *room, "att-1", "log.txt", "text/plain; charset=utf-8", "log text");
  ASSERT_TRUE(event.ok()) << event.error().message;
  auto ev = get_event(ctx, *client, *room, *event);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->effective().msgtype(), "m.file");
  EXPECT_EQ(ev->effective().body(), "log.txt");
  auto url = string_member(ev->effective().content(), "url");
  ASSERT_TRUE(url.has_value());
  // Follows the url from the event that was sent, which ties the upload and the message together:
  // the link must lead to the bytes given to send_attachment.
  EXPECT_EQ(download_media(ctx, *client, *parse_mxc_uri(*url))->bytes, "log text");
}

TEST_F(MatrixIntegrationTest, ExplicitRefreshRenewsTokensAndAnnouncesIt) {
  auto [user, client] =
      sign_in_new_user(m_hs, m_tmp / "store", "refresh", LoginOptions{std::nullopt, std::nullopt, true});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->session()->refresh_token.has_value());
  // Taken before the refresh so that the notice has somewhere to arrive.
  auto changes = client->session_changes();
  // A copy, because the refresh changes the client's session and the old tokens are needed for the
  // comparison.
  Session before = *client->session();
  ASSERT_TRUE(client->refresh_access_token(test_ctx()).ok());
  Session after = *client->session();
  EXPECT_NE(after.access_token, before.access_token);
  // The refresh token is replaced too, so a stored session has to be saved again after each
  // refresh.
  EXPECT_NE(after.refresh_token, before.refresh_token);
  // try_recv does not wait, so the notice must already be queued when refresh_access_token
  // returns.
  auto notice = changes.try_recv();
  ASSERT_TRUE(notice.has_value());
  // The received value is a variant that may hold something other than a SessionChange. It is
  // checked first because std::get throws on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<SessionChange>(*notice));
  EXPECT_TRUE(std::holds_alternative<SessionChange::TokensRefreshed>(std::get<SessionChange>(*notice).change));
  EXPECT_TRUE(client->whoami(test_ctx()).ok());
}

}  // namespace
}  // namespace mvx::matrix
