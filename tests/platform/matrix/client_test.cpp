// Client behaviour that needs no homeserver: building over a store, session restore checks,
// the event path through the decryptor, and how failures without an answer are classified.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/matrix/api_error.h"
#include "platform/matrix/client.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix {
namespace {

// Exercises Client over a temporary store and a loopback port that refuses connections, so each
// outcome comes from local checks or from a failed connection. The helpers supply a ten-second
// context, a ready-made session and a built client; restoring a session stands in for a login. The
// error kind then tells how far a call got: Transport means a request was tried, other kinds mean
// it was stopped earlier. The store remembers its owner between clients, which the restore and
// login tests rely on by opening the same directory twice.
Context ctx() { return Context::background().with_timeout(std::chrono::seconds(10)); }

// The user id is dereferenced straight after parsing, so callers must pass a valid one. The token
// is a fixed text that no server ever sees accepted.
Session session_of(const char* user, const char* device) {
  return Session{*UserId::parse(user), device, "tok", std::nullopt, std::nullopt};
}

// A failed build is reported here and returns null, so a test should check the pointer before
// using it.
std::shared_ptr<Client> build(const std::filesystem::path& dir, std::string url = "http://127.0.0.1:1") {
  auto c = Client::build(ctx(), {.homeserver_url = std::move(url), .store_dir = dir});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? *c : nullptr;
}

TEST(ClientTest, BuildValidatesTheHomeserverUrl) {
  mvx::testutil::TempDir tmp;
  // The four URLs are empty, without a scheme, with a scheme that isn't HTTP, and without a host.
  for (const char* bad : {"", "matrix.example.org", "ftp://x", "https://"}) {
    auto c = Client::build(ctx(), {.homeserver_url = bad, .store_dir = tmp.path()});
    EXPECT_FALSE(c.ok()) << bad;
  }
  auto c = build(tmp.path(), "https://hs.example:8448/");
  ASSERT_TRUE(c);
  // The trailing slash is removed while the port is kept.
  EXPECT_EQ(c->homeserver_url(), "https://hs.example:8448");
  EXPECT_FALSE(c->logged_in());
  EXPECT_EQ(c->user_id(), std::nullopt);
  EXPECT_EQ(c->access_token(), std::nullopt);
}

TEST(ClientTest, RestoreChecksTheStoreOwner) {
  mvx::testutil::TempDir tmp;
  {
    // The inner block ends the first client before the second opens the same directory, so what
    // the second one knows about the owner must come from the store.
    auto c = build(tmp.path());
    ASSERT_TRUE(c->restore_session(ctx(), session_of("@a:hs", "DEV1")).ok());
    EXPECT_EQ(c->user_id()->str(), "@a:hs");
    EXPECT_EQ(c->device_id(), "DEV1");
    EXPECT_EQ(c->access_token(), "tok");
  }
  auto c = build(tmp.path());
  // The owner is the pair of user and device: the same user with another device is refused, and so
  // is another user with the same device. Neither attempt may leave the client signed in or change
  // the stored owner, which the last restore with the right pair confirms.
  Status other_device = c->restore_session(ctx(), session_of("@a:hs", "DEV2"));
  ASSERT_FALSE(other_device.ok());
  EXPECT_NE(other_device.error().message.find("belongs to @a:hs"), std::string::npos);
  EXPECT_FALSE(c->restore_session(ctx(), session_of("@b:hs", "DEV1")).ok());
  EXPECT_FALSE(c->logged_in());
  EXPECT_TRUE(c->restore_session(ctx(), session_of("@a:hs", "DEV1")).ok());
}

TEST(ClientTest, LoginOnAStoreOfAnotherDeviceIsRefusedWithoutARequest) {
  mvx::testutil::TempDir tmp;
  { ASSERT_TRUE(build(tmp.path())->restore_session(ctx(), session_of("@a:hs", "DEV1")).ok()); }
  auto c = build(tmp.path());
  auto login = c->login_password(ctx(), "a", "pw");
  ASSERT_FALSE(login.ok());
  EXPECT_NE(login.error().message.find("already belongs"), std::string::npos);
  EXPECT_EQ(login.error().kind, ErrorKind::Generic);  // no transport attempt to the dead port
}

TEST(ClientTest, FailuresWithoutAnAnswerAreNotHttpErrors) {
  mvx::testutil::TempDir tmp;
  auto c = build(tmp.path());  // port 1 on loopback: connection refused
  // Without a session the call stops before the network. The same call after the restore below
  // gets as far as the refused connection, so only the session makes the difference.
  auto unauth = c->whoami(ctx());
  ASSERT_FALSE(unauth.ok());
  EXPECT_NE(unauth.error().message.find("not signed in"), std::string::npos);

  ASSERT_TRUE(c->restore_session(ctx(), session_of("@a:hs", "DEV1")).ok());
  auto refused = c->whoami(ctx());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  EXPECT_EQ(refused.error().http_status, 0);
  EXPECT_TRUE(refused.error().errcode.empty());

  // The context is cancelled before the call, and this must be reported as Cancelled rather than
  // as a transport failure, so that callers can tell a stopped request from an unreachable server.
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto r = c->whoami(cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

// Stands in for real decryption and recognises just the session id "known". It counts its calls
// and remembers the last room, so a test can see whether and with what it was asked.
class FakeDecryptor : public Decryptor {
 public:
  DecryptOutcome decrypt_room_event(const Context&, const RoomId& room, const Event& encrypted) override {
    ++calls;
    last_room = room.str();
    // A missing session_id reads as an empty string and so counts as unknown. The clear event
    // takes over the id of the encrypted one, which must therefore have an id.
    if (encrypted.content().value("session_id", "") == "known")
      return *Event::from_json(Json{{"type", "m.room.message"},
                                    {"event_id", *encrypted.event_id()},
                                    {"content", {{"msgtype", "m.text"}, {"body", "clear"}}}});
    return StillEncrypted{"no room key"};
  }
  int calls = 0;
  std::string last_room;
};

TEST(ClientTest, EncryptedEventsGoThroughTheDecryptor) {
  mvx::testutil::TempDir tmp;
  auto c = build(tmp.path());
  RoomId room = *RoomId::parse("!r:hs");
  Json page = fixtures::fixture_json("messages_page.json");
  // The test depends on the fixture's order: the first event of the page is encrypted and the
  // second is plain.
  Event encrypted = *Event::from_json(page["chunk"][0]);
  Event plain = *Event::from_json(page["chunk"][1]);

  // No decryptor is set yet, so the event stays unreadable with a fixed reason. effective() then
  // refers to the original event itself, which the address comparison checks.
  TimelineEvent utd = c->resolve_event(ctx(), room, encrypted);
  EXPECT_TRUE(utd.unable_to_decrypt());
  EXPECT_EQ(utd.utd_reason, std::string(kNoCryptoReason));
  EXPECT_EQ(&utd.effective(), &utd.event);

  auto fake = std::make_shared<FakeDecryptor>();
  c->set_decryptor(fake);
  TimelineEvent still = c->resolve_event(ctx(), room, encrypted);
  EXPECT_EQ(still.utd_reason, "no room key");
  // Only the session id changes, so the different outcome is due to the decryptor's answer. On
  // success effective() switches to the decrypted event.
  Json known = page["chunk"][0];
  known["content"]["session_id"] = "known";
  TimelineEvent clear = c->resolve_event(ctx(), room, *Event::from_json(known));
  ASSERT_TRUE(clear.decrypted.has_value());
  EXPECT_FALSE(clear.unable_to_decrypt());
  EXPECT_EQ(clear.effective().body(), "clear");
  EXPECT_EQ(fake->last_room, "!r:hs");

  // The two earlier calls, one for the unknown and one for the known session, account for the
  // count of 2. A plain event is also not marked as undecryptable, although it has no decrypted
  // form.
  TimelineEvent untouched = c->resolve_event(ctx(), room, plain);
  EXPECT_EQ(fake->calls, 2);  // plain events never reach the decryptor
  EXPECT_FALSE(untouched.decrypted.has_value());
  EXPECT_FALSE(untouched.unable_to_decrypt());
}

TEST(ClientTest, ActionsRefuseBadInputBeforeSending) {
  mvx::testutil::TempDir tmp;
  auto c = build(tmp.path());
  ASSERT_TRUE(c->restore_session(ctx(), session_of("@a:hs", "DEV1")).ok());
  RoomId room = *RoomId::parse("!r:hs");
  // The session is valid here, so a request would be possible. The Generic and Parse kinds show
  // that it was never tried, since the refused port would have given Transport. The refused inputs
  // are an empty string, an array where the content must be an object, and a name that is neither
  // a room id nor an alias.
  EXPECT_EQ(send_text(ctx(), *c, room, "", "x").error().kind, ErrorKind::Generic);
  EXPECT_EQ(send_message_event(ctx(), *c, room, "m.room.message", "t", Json::array()).error().kind,
            ErrorKind::Generic);
  EXPECT_EQ(join_room(ctx(), *c, "not-a-room").error().kind, ErrorKind::Parse);
}

}  // namespace
}  // namespace mvx::matrix
