// The saved-messages room against the real homeserver: created once and found again by a
// second device of the same user (pointer, marker and its ownership proof), rooms that only
// look like it are not taken, and the guarded redaction refuses what it cannot prove.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/media.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "saved/commands.h"
#include "saved/forward_rules.h"
#include "saved/save_copy.h"
#include "send/pipeline.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "sync/client_sync.h"
#include "timeline/active_timeline.h"

namespace mvx::saved {
namespace {

using namespace matrix;
using namespace matrix::sync;
using matrix::tesths::test_ctx;

// One device: its client, its RoomStore kept current by a sliding-sync loop on a thread, and a
// dispatcher with the saved-room commands and this client installed.
struct Device {
  testutil::TempDir dir;
  std::shared_ptr<Client> client;
  std::string user_id;
  std::shared_ptr<RoomStore> rooms;
  std::shared_ptr<SlidingSync> ss;
  Context sync_ctx = Context::background().with_cancel();
  std::thread sync_thread;
  testutil::DispatchHarness h{false};

  explicit Device(std::shared_ptr<Client> c, testutil::MemberSync members = testutil::MemberSync::Full)
      : client(std::move(c)) {
    user_id = client->user_id()->str();
    rooms = *mvx::sync::rooms_for(test_ctx(), client);
    SlidingSyncConfig cfg{.connection_id = "saved-test", .poll_timeout = std::chrono::milliseconds(500)};
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = true, .receipts = false};
    cfg.lists.push_back({.name = "all", .batch_size = 100, .timeline_limit = 2,
                         .required_state = testutil::required_state_for(
                             members, {{"m.room.name", ""}, {"m.room.create", ""}, {"m.room.member", "*"}})});
    ss = *SlidingSync::build(test_ctx(), rooms, cfg);
    sync_thread = std::thread([this] {
      auto stream = ss->stream();
      while (!sync_ctx.done()) {
        auto r = stream.next(sync_ctx.with_timeout(std::chrono::seconds(10)));
        if (!r.ok() || !r->has_value()) (void)sync_ctx.sleep_for(std::chrono::milliseconds(200));
      }
    });
    register_saved_commands(h.registry);
    session::set_client(h.state, client);
  }
  ~Device() {
    sync_ctx.cancel();
    sync_thread.join();
    session::set_client(h.state, nullptr);
  }
  std::string nonce() { return std::to_string(session::current_client_nonce(h.handle).value_or(0)); }
  testutil::Answer call(const std::string& cmd, app::Json args) {
    args["session"] = nonce();
    return h.call(cmd, std::move(args), {}, std::chrono::seconds(120));
  }
  testutil::Answer ensure(bool create) { return call("ensure_saved_room", {{"create", create}}); }
  testutil::Answer redact(const std::string& room, const std::string& event) {
    return call("saved_redact_guarded", {{"roomId", room}, {"eventId", event}});
  }
};

class SavedIntegration : public tesths::HomeserverTest {
 protected:
  std::shared_ptr<Client> sign_in(const tesths::TestUser& user, const std::string& name) {
    auto c = tesths::make_client(m_hs.base_url, m_tmp.path() / name);
    EXPECT_TRUE(c->login_password(test_ctx(), user.localpart, user.password).ok());
    return c;
  }
  std::pair<tesths::TestUser, std::shared_ptr<Client>> new_user(const std::string& prefix) {
    auto u = tesths::register_user(test_ctx(), m_hs, prefix);
    EXPECT_TRUE(u.ok());
    return {*u, sign_in(*u, prefix + "-1")};
  }
  static Json create_event(Client& c, const std::string& room) {
    auto r = c.request(test_ctx(), "GET", {"_matrix", "client", "v3", "rooms", room, "state", "m.room.create", ""},
                       {{"format", "event"}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Json();
  }
  static std::string marked_room(Client& c) {
    CreateRoomOptions opt;
    opt.preset = RoomPreset::PrivateChat;
    opt.creation_content = Json{{"raveda.quorvel.saved", true}};
    auto r = create_room(test_ctx(), c, opt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->str() : std::string();
  }
  static void point_to(Client& c, const std::string& room) {
    ASSERT_TRUE(set_account_data(test_ctx(), c, "raveda.quorvel.saved_room", Json{{"room_id", room}}).ok());
  }
  static size_t joined_count(Client& c) { return joined_rooms(test_ctx(), c)->size(); }
  // The device's store knows the room as encrypted (within 30 s).
  static bool eventually_encrypted(Device& d, const std::string& room) {
    for (int i = 0; i < 300; ++i) {
      auto r = d.rooms->room(room);
      if (r && r->info().encryption_state() == EncryptionState::Encrypted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A live timeline of the room that only pages back (no feed of its own).
  static std::shared_ptr<matrix::timeline::LiveTimeline> paging_timeline(std::shared_ptr<RoomStore> rooms,
                                                                               const RoomId& room) {
    auto built = matrix::timeline::LiveTimelineBuilder(std::move(rooms), room).follow_sync(false).subscription_timeline_limit(0).build(test_ctx());
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message);
    return built.ok() ? *built : nullptr;
  }
};

TEST_F(SavedIntegration, CreatedOnceAndFoundAgainBySecondDevice) {
  auto [user, first_client] = new_user("sv_two");
  Device first(first_client);

  auto none = first.ensure(false);
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_TRUE(none.value.is_null());  // a fresh account has no saved room

  auto created = first.ensure(true);
  ASSERT_TRUE(created.ok) << created.error();
  const std::string room = created.value.get<std::string>();
  // The marker is in the creation event, sent by the user; the pointer names the room.
  Json create = create_event(*first.client, room);
  EXPECT_EQ(create["content"]["raveda.quorvel.saved"], true);
  EXPECT_EQ(create["sender"], first.user_id);
  auto pointer = get_account_data(test_ctx(), *first.client, "raveda.quorvel.saved_room");
  ASSERT_TRUE(pointer.ok() && pointer->has_value());
  EXPECT_EQ((**pointer)["room_id"], room);
  EXPECT_EQ(first.ensure(true).value, room);  // not a second room
  EXPECT_EQ(first.ensure(false).value, room);

  // The second device of the same user finds it through the pointer...
  Device second(sign_in(user, "sv_two-2"));
  EXPECT_EQ(second.ensure(false).value, room);
  // ... and, with the pointer broken, by its marker, and puts the pointer right.
  point_to(*second.client, "not a room id");
  Device third(sign_in(user, "sv_two-3"));
  auto by_marker = third.ensure(true);
  ASSERT_TRUE(by_marker.ok) << by_marker.error();
  EXPECT_EQ(by_marker.value, room);
  EXPECT_EQ(joined_count(*third.client), 1u);
  EXPECT_EQ((**get_account_data(test_ctx(), *third.client, "raveda.quorvel.saved_room"))["room_id"], room);
}

TEST_F(SavedIntegration, LookalikesAreNotTaken) {
  auto [alice_user, alice_client] = new_user("sv_alice");
  auto [bob_user, bob_client] = new_user("sv_bob");
  // Bob's marker in a room that Alice ends up alone in.
  const std::string foreign = marked_room(*bob_client);
  ASSERT_TRUE(invite_user(test_ctx(), *bob_client, *RoomId::parse(foreign), *UserId::parse(alice_user.user_id)).ok());
  ASSERT_TRUE(join_room(test_ctx(), *alice_client, foreign).ok());
  ASSERT_TRUE(leave_room(test_ctx(), *bob_client, *RoomId::parse(foreign)).ok());
  point_to(*alice_client, foreign);

  Device alice(alice_client);
  auto read = alice.ensure(false);
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_TRUE(read.value.is_null());
  auto created = alice.ensure(true);
  ASSERT_TRUE(created.ok) << created.error();
  EXPECT_NE(created.value, foreign);
  EXPECT_EQ(create_event(*alice_client, created.value.get<std::string>())["sender"], alice_user.user_id);
}

TEST_F(SavedIntegration, PointerToARoomWhoseStateIsRefused) {
  auto [alice_user, alice_client] = new_user("sv_jill");
  auto [bob_user, bob_client] = new_user("sv_karl");
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  const std::string bobs = create_room(test_ctx(), *bob_client, opt)->str();
  point_to(*alice_client, bobs);

  Device alice(alice_client);
  auto read = alice.ensure(false);  // refused: the read path answers null without scanning
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_TRUE(read.value.is_null());
  auto created = alice.ensure(true);  // not among the joined rooms: not hers, a room is made
  ASSERT_TRUE(created.ok) << created.error();
  EXPECT_NE(created.value, bobs);
  EXPECT_EQ((**get_account_data(test_ctx(), *alice_client, "raveda.quorvel.saved_room"))["room_id"], created.value);
}

// The cases computed from the room's members, with every member synced and with the lazy
// members of the application's own sync.
class SavedMembers : public SavedIntegration, public ::testing::WithParamInterface<testutil::MemberSync> {};
INSTANTIATE_TEST_SUITE_P(Members, SavedMembers, testutil::kMemberSyncs, testutil::member_sync_name);

// The invitee is long out of the sync window when the device first syncs (a lazy sync names
// only alice), and the room is refused all the same.
TEST_P(SavedMembers, RoomWithAnInviteeIsRefusedAndNoSecondIsMade) {
  auto [alice_user, alice_client] = new_user("sv_carol");
  auto [bob_user, bob_client] = new_user("sv_dave");
  const std::string own = marked_room(*alice_client);
  ASSERT_TRUE(invite_user(test_ctx(), *alice_client, *RoomId::parse(own), *UserId::parse(bob_user.user_id)).ok());
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(send_text(test_ctx(), *alice_client, *RoomId::parse(own), "n" + std::to_string(i), "заметка").ok());
  point_to(*alice_client, own);

  Device alice(alice_client, GetParam());
  auto read = alice.ensure(false);
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_TRUE(read.value.is_null());
  auto refused = alice.ensure(true);
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error().ends_with("есть другой участник или приглашённый. Удалите его из этой комнаты — "
                                        "сохранять туда сейчас небезопасно"))
      << refused.error();
  EXPECT_EQ(joined_count(*alice_client), 1u);
}

TEST_F(SavedIntegration, GuardedRedaction) {
  auto [alice_user, alice_client] = new_user("sv_erin");
  auto [bob_user, bob_client] = new_user("sv_frank");
  Device alice(alice_client);
  const std::string saved = alice.ensure(true).value.get<std::string>();
  const RoomId saved_id = *RoomId::parse(saved);
  auto own = send_text(test_ctx(), *alice_client, saved_id, "t1", "заметка");
  ASSERT_TRUE(own.ok());
  auto reaction = send_message_event(test_ctx(), *alice_client, saved_id, "m.reaction", "t2",
                                     Json{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", own->str()},
                                                            {"key", "👍"}}}});
  ASSERT_TRUE(reaction.ok());

  // A room with the user's marker that Bob has joined: the room is refused, nothing is sent.
  const std::string shared = marked_room(*alice_client);
  ASSERT_TRUE(invite_user(test_ctx(), *alice_client, *RoomId::parse(shared), *UserId::parse(bob_user.user_id)).ok());
  ASSERT_TRUE(join_room(test_ctx(), *bob_client, shared).ok());
  auto in_shared = send_text(test_ctx(), *alice_client, *RoomId::parse(shared), "t3", "там");
  ASSERT_TRUE(in_shared.ok());
  auto bob_msg = send_text(test_ctx(), *bob_client, *RoomId::parse(shared), "t4", "бобово");
  ASSERT_TRUE(bob_msg.ok());

  struct Case {
    std::string room, event, want;
  } cases[] = {
      {shared, in_shared->str(), "SAVED_REFUSED: не подтвердилось, что это ваше «Избранное» — сообщение не удалено"},
      {shared, bob_msg->str(), "SAVED_REFUSED: не подтвердилось, что это ваше «Избранное» — сообщение не удалено"},
      {saved, reaction->str(),
       "SAVED_REFUSED: сообщение не найдено в «Избранном» или отправлено не вами — удалить его нельзя"},
      {saved, "$unknownevent:" + m_hs.server_name, "SAVED_UNKNOWN: не удалось проверить — попробуйте ещё раз"},
  };
  for (const auto& c : cases) EXPECT_EQ(alice.redact(c.room, c.event).error(), c.want) << c.event;
  auto malformed = alice.redact(saved, "no-sigil");
  EXPECT_TRUE(malformed.error().starts_with("SAVED_REFUSED: ")) << malformed.error();
  // Nothing above was redacted.
  EXPECT_FALSE(get_event(test_ctx(), *alice_client, *RoomId::parse(shared), *in_shared)->event.is_redacted());

  auto done = alice.redact(saved, own->str());
  ASSERT_TRUE(done.ok) << done.error();
  EXPECT_TRUE(done.value.is_null());
  EXPECT_TRUE(get_event(test_ctx(), *alice_client, saved_id, *own)->event.is_redacted());

  // A stale session is answered before anything is checked.
  auto stale = alice.h.call("saved_redact_guarded", {{"roomId", saved}, {"eventId", own->str()}, {"session", "999999"}});
  EXPECT_TRUE(stale.error().starts_with("SAVED_UNKNOWN: STALE_SESSION: ")) << stale.error();
}

TEST_F(SavedIntegration, TwoConcurrentCreationsMakeOneRoom) {
  auto [user, client] = new_user("sv_ivy");
  Device d(client);
  app::Json args = {{"create", true}, {"session", d.nonce()}};
  auto a = d.h.start("ensure_saved_room", args);
  auto b = d.h.start("ensure_saved_room", args);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok) << ra.error();
  ASSERT_TRUE(rb.ok) << rb.error();
  EXPECT_EQ(ra.value, rb.value);
  EXPECT_EQ(joined_count(*client), 1u);
}

// Saving messages of another user from a plain room: a replied-to and edited text (the latest
// edit, without the quote), a plain image (same url), a file given as an encrypted attachment
// (downloaded, checked, decrypted and uploaded again as a plain file); the destination must be
// the user's confirmed saved room.
// Saving an edited message from the room open in the UI takes the latest edit from the open
// timeline (it agrees with the homeserver's copy); from any other room the edits are fetched.
TEST_F(SavedIntegration, SavingFromTheOpenRoomTakesTheTimelinesEdit) {
  auto [alice_user, alice_client] = new_user("sv_ivy");
  auto [bob_user, bob_client] = new_user("sv_jon");
  Device alice(alice_client);
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  opt.invite = {*UserId::parse(alice_user.user_id)};
  const RoomId src = *create_room(test_ctx(), *bob_client, opt);
  ASSERT_TRUE(join_room(test_ctx(), *alice_client, src.str()).ok());
  auto text = send_text(test_ctx(), *bob_client, src, "e1", "черновик");
  ASSERT_TRUE(text.ok());
  Json edit = {{"msgtype", "m.text"}, {"body", "* итог"}, {"m.new_content", {{"msgtype", "m.text"}, {"body", "итог"}}},
               {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", text->str()}}}};
  auto edit_id = send_message_event(test_ctx(), *bob_client, src, "m.room.message", "e2", edit);
  ASSERT_TRUE(edit_id.ok());
  for (int i = 0; i < 100 && !alice.rooms->room(src.str()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(alice.rooms->room(src.str()));

  auto tl = paging_timeline(alice.rooms, src);
  ASSERT_TRUE(tl);
  for (int i = 0; i < 10 && !tl->reached_start(); ++i) ASSERT_TRUE(tl->paginate_backwards(test_ctx(), 50).ok());
  ASSERT_TRUE(tl->item_by_event_id(text->str()) && tl->item_by_event_id(text->str())->edited);
  const Json ev = get_event(test_ctx(), *alice_client, src, *text)->effective().json();

  auto open_room = [&](const std::string& room) {
    auto slot = alice.h.state.active_timeline.lock(test_ctx());
    ASSERT_TRUE(slot.ok());
    **slot = mvx::timeline::ActiveTimeline{room, std::nullopt, tl, {}, {}};
  };
  open_room(src.str());
  auto from_timeline = saved_edit_source(test_ctx(), alice.h.state, *alice_client, src.str(), ev);
  ASSERT_TRUE(std::holds_alternative<EditsFromTimeline>(from_timeline)) << from_timeline.index();
  const auto& seen = std::get<EditsFromTimeline>(from_timeline);
  EXPECT_TRUE(seen.edited);
  ASSERT_TRUE(seen.latest_edit);
  EXPECT_EQ((*seen.latest_edit)["event_id"], edit_id->str());
  auto latest = saved_latest_edit_content(ev, from_timeline);
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((**latest)["body"], "итог");

  // Another room open: fetched from the homeserver.
  open_room("!another:room");
  auto fetched = saved_edit_source(test_ctx(), alice.h.state, *alice_client, src.str(), ev);
  ASSERT_TRUE(std::holds_alternative<EditsFetched>(fetched));
  auto fetched_latest = saved_latest_edit_content(ev, fetched);
  ASSERT_TRUE(fetched_latest.ok() && fetched_latest->has_value());
  EXPECT_EQ((**fetched_latest)["body"], "итог");
  auto slot = alice.h.state.active_timeline.lock(test_ctx());
  (*slot)->reset();
}

TEST_F(SavedIntegration, SavingCopies) {
  auto [alice_user, alice_client] = new_user("sv_gina");
  auto [bob_user, bob_client] = new_user("sv_hank");
  Device alice(alice_client);
  const std::string saved = alice.ensure(true).value.get<std::string>();
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  opt.name = "Проект";
  opt.invite = {*UserId::parse(alice_user.user_id)};
  const RoomId src = *create_room(test_ctx(), *bob_client, opt);
  ASSERT_TRUE(join_room(test_ctx(), *alice_client, src.str()).ok());

  auto first = send_text(test_ctx(), *bob_client, src, "b1", "вопрос");
  Json reply = {{"msgtype", "m.text"}, {"body", "> <" + bob_user.user_id + "> вопрос\n\nответ"},
                {"m.relates_to", {{"m.in_reply_to", {{"event_id", first->str()}}}}}};
  auto text = send_message_event(test_ctx(), *bob_client, src, "m.room.message", "b2", reply);
  Json edit = {{"msgtype", "m.text"}, {"body", "* ответ 2"}, {"m.new_content", {{"msgtype", "m.text"}, {"body", "ответ 2"}}},
               {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", text->str()}}}};
  ASSERT_TRUE(send_message_event(test_ctx(), *bob_client, src, "m.room.message", "b3", edit).ok());
  auto png = upload_media(test_ctx(), *bob_client, "png-bytes", "image/png");
  auto image = send_message_event(test_ctx(), *bob_client, src, "m.room.message", "b4",
                                  Json{{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", png->str()},
                                       {"info", {{"mimetype", "image/png"}, {"size", 9}}}});
  const std::string secret = "содержимое файла";
  auto [cipher, info] = *crypto::encrypt_attachment({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
  auto cipher_uri = upload_media(test_ctx(), *bob_client, {reinterpret_cast<const char*>(cipher.data()), cipher.size()},
                                 "application/octet-stream");
  // Another client's encrypted file in a clear room (this client refuses to send such an event).
  auto file_sent = bob_client->request(
      test_ctx(), "PUT", {"_matrix", "client", "v3", "rooms", src.str(), "send", "m.room.message", "b5"}, {},
      Json{{"msgtype", "m.file"}, {"body", "doc.txt"}, {"file", info.to_json(cipher_uri->str())},
           {"info", {{"mimetype", "text/plain"}, {"size", secret.size()}}}});
  ASSERT_TRUE(file_sent.ok());
  auto file = EventId::parse((*file_sent)["event_id"].get<std::string>());
  ASSERT_TRUE(text.ok() && image.ok() && file.ok());

  const uint64_t nonce = session::current_client_nonce(alice.h.handle).value_or(0);
  auto save = [&](const EventId& id, const std::string& dest, bool explicit_save, const std::string& txn) {
    Json ev = get_event(test_ctx(), *alice_client, src, id)->effective().json();
    Json content = ev["content"];
    forward_strip_source_fields(content);
    auto edits = saved_edit_source(test_ctx(), alice.h.state, *alice_client, src.str(), ev);
    return forward_to_saved({.ctx = test_ctx(), .state = alice.h.state, .client = alice_client, .nonce = nonce,
                             .source_room = src.str(), .dest_room = dest, .me = alice_user.user_id, .event = ev,
                             .content = content, .edits = edits, .txn = txn, .explicit_save = explicit_save});
  };
  for (auto* id : {&*text, &*image, &*file}) {
    auto out = save(*id, saved, true, "save-" + id->str());
    ASSERT_EQ(out.kind, SavedSendOutcome::Sent) << out.fail.text;
  }
  // Not the saved room: an explicit saving is refused, an implicit one falls back to a forward.
  auto refused = save(*text, src.str(), true, "x1");
  EXPECT_EQ(refused.fail.text, kDestNotConfirmed);
  EXPECT_EQ(refused.fail.fail_class, app::FailClass::Rejected);
  EXPECT_EQ(save(*text, src.str(), false, "x2").kind, SavedSendOutcome::NotSaved);

  MessagesOptions newest;
  newest.limit = 10;
  auto page = get_messages(test_ctx(), *alice_client, *RoomId::parse(saved), newest);
  std::vector<Json> copies;
  for (const auto& ev : page->chunk)
    if (ev.effective().type() == "m.room.message") copies.insert(copies.begin(), ev.effective().content());
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0]["body"], "ответ 2");
  EXPECT_FALSE(copies[0].contains("m.relates_to"));
  EXPECT_EQ(copies[0]["raveda.quorvel.saved_source"]["sender_id"], bob_user.user_id);
  EXPECT_EQ(copies[0]["raveda.quorvel.saved_source"]["room_name"], "Проект");
  EXPECT_EQ(copies[0]["raveda.quorvel.saved_source"]["room_id"], src.str());
  EXPECT_EQ(copies[1]["url"], png->str());
  EXPECT_EQ(copies[1]["msgtype"], "m.image");
  EXPECT_FALSE(copies[2].contains("file"));
  ASSERT_TRUE(copies[2]["url"].is_string());
  EXPECT_NE(copies[2]["url"], cipher_uri->str());
  auto plain = download_media(test_ctx(), *alice_client, *parse_mxc_uri(copies[2]["url"].get<std::string>()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->bytes, secret);

  // A saved room found encrypted takes no plain upload of an encrypted attachment, and without
  // an encryption engine nothing goes into it at all (it would go out in clear).
  ASSERT_TRUE(send_state_event(test_ctx(), *alice_client, *RoomId::parse(saved), "m.room.encryption", "",
                               Json{{"algorithm", "m.megolm.v1.aes-sha2"}})
                  .ok());
  auto into_encrypted = save(*file, saved, true, "save-again");
  EXPECT_EQ(into_encrypted.fail.text, send::kEncryptionNotReady);
  EXPECT_EQ(into_encrypted.fail.fail_class, app::FailClass::Rejected);
  ASSERT_TRUE(eventually_encrypted(alice, saved));
  auto text_into_encrypted = save(*text, saved, true, "save-text-again");
  EXPECT_EQ(text_into_encrypted.fail.text, send::kEncryptionNotReady);
}

}  // namespace
}  // namespace mvx::saved

// ---- the guards, with the stack's fault proxy between the device and the homeserver ----

namespace mvx::saved {
namespace {

class SavedGuards : public SavedIntegration {
 protected:
  void SetUp() override {
    SavedIntegration::SetUp();
    if (m_hs.proxy_url.empty()) GTEST_SKIP() << "the stack runs without its fault proxy";
    ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
  }
  void TearDown() override {
    if (!m_hs.proxy_url.empty()) (void)tesths::clear_faults(test_ctx(), m_hs.proxy_url);
    SavedIntegration::TearDown();
  }
  // A new user whose client talks to the homeserver through the proxy.
  std::shared_ptr<Client> proxied_user(const std::string& prefix) {
    auto u = tesths::register_user(test_ctx(), m_hs, prefix);
    EXPECT_TRUE(u.ok());
    auto c = tesths::make_client(m_hs.proxy_url, m_tmp.path() / (prefix + "-proxied"));
    EXPECT_TRUE(c->login_password(test_ctx(), u->localpart, u->password).ok());
    return c;
  }
  void fault(const Json& rule) { ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url, rule).ok()); }
};

// A creation whose answer never came may still have made the room: for 120 s no second
// creation is sent, even once the server answers again, and the user is told to try later.
TEST_F(SavedGuards, NoSecondCreationWhileALostCreationMayStillBeUnderWay) {
  auto client = proxied_user("sv_lost");
  Device d(client);
  fault({{"kind", "drop"}, {"method", "POST"}, {"path_prefix", "/_matrix/client/v3/createRoom"}});
  auto lost = d.ensure(true);
  ASSERT_FALSE(lost.ok);
  EXPECT_TRUE(lost.error().starts_with("Избранное: не удалось подтвердить создание комнаты (")) << lost.error();
  ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
  ASSERT_TRUE(tesths::clear_proxy_requests(test_ctx(), m_hs.proxy_url).ok());
  auto again = d.ensure(true);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error(), "Избранное создаётся — повторите через минуту");
  auto requests = tesths::proxy_requests(test_ctx(), m_hs.proxy_url);
  ASSERT_TRUE(requests.ok());
  for (const auto& req : (*requests)["requests"])
    EXPECT_NE(req.value("path", ""), "/_matrix/client/v3/createRoom") << "a second creation was sent";
  EXPECT_EQ(joined_count(*client), 0u);
}

// A marker scan that could not judge every joined room creates nothing: the room it missed may
// be the saved room.
TEST_F(SavedGuards, AnIncompleteScanCreatesNothing) {
  auto client = proxied_user("sv_scan");
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  ASSERT_TRUE(create_room(test_ctx(), *client, opt).ok());
  Device d(client);
  fault({{"kind", "status"}, {"status", 500}, {"method", "GET"}, {"path_prefix", "/_matrix/client/v3/rooms/"}});
  auto answer = d.ensure(true);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "Избранное недоступно: проверка комнат не завершилась");
  EXPECT_EQ(joined_count(*client), 1u) << "no saved room was created";
}

// The pointer's room is among the joined rooms but its state is refused: while that refusal is
// young it is taken for replica lag, the user is asked to retry, and nothing is created.
TEST_F(SavedGuards, AJoinedRoomWhoseStateIsRefusedIsWaitedForNotReplaced) {
  auto client = proxied_user("sv_lag");
  const std::string own = marked_room(*client);
  point_to(*client, own);
  Device d(client);
  fault({{"kind", "status"}, {"status", 403}, {"method", "GET"}, {"path_prefix", "/_matrix/client/v3/rooms/"},
         {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "not yet"}}}});
  auto answer = d.ensure(true);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "Избранное ещё недоступно — повторите через несколько секунд");
  EXPECT_EQ(joined_count(*client), 1u) << "no second room";
}

// A joined room whose state the server refuses may only be late, and is never replaced by a new
// one while that may be so: the room this process created less than 30 s ago (its pointer was
// not written, so only the memo names it) is answered as just created; a room only the server's
// joined-rooms list knows of (the local store has not synced it) is taken for replica lag and
// leaves the marker scan incomplete.
TEST_F(SavedGuards, ARefusedRoomThatMayOnlyBeLateIsNotReplaced) {
  const Json refused_state = {{"kind", "status"}, {"status", 403}, {"method", "GET"},
                              {"path_prefix", "/_matrix/client/v3/rooms/"},
                              {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "not yet"}}}};
  {
    auto client = proxied_user("sv_fresh");
    Device d(client);
    fault({{"kind", "status"}, {"status", 403}, {"method", "PUT"}, {"path_prefix", "/_matrix/client/v3/user/"},
           {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "no"}}}});
    auto created = d.ensure(true);
    ASSERT_TRUE(created.ok) << created.error();
    const std::string room = created.value.get<std::string>();
    ASSERT_FALSE(get_account_data(test_ctx(), *client, "raveda.quorvel.saved_room")->has_value());
    fault(refused_state);
    auto answer = d.ensure(true);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "Избранное недоступно: " + room +
                                  " только что создана, сервер ещё не отдаёт её состояние — повторите через "
                                  "несколько секунд");
    EXPECT_EQ(joined_count(*client), 1u) << "no second room";
    ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
  }
  {
    auto client = proxied_user("sv_replica");
    const std::string own = marked_room(*client);
    fault({{"kind", "status"}, {"status", 500},
           {"path_prefix", "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync"}});
    fault(refused_state);
    Device d(client);
    testing::internal::CaptureStderr();
    auto answer = d.ensure(true);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(d.rooms->room(own).has_value()) << "the store was to know nothing of the room";
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "Избранное недоступно: проверка комнат не завершилась");
    EXPECT_NE(log.find("[saved] кандидат не проверен: " + own +
                       " числится в /joined_rooms, но состояние не отдаётся (403/404) — отставание реплики, повторите"),
              std::string::npos)
        << log;
    EXPECT_EQ(joined_count(*client), 1u) << "no second room";
  }
}

// The redaction's answer names its outcome: a refusal is "SAVED_REFUSED: ", an answer that
// leaves open whether the redaction happened (rate limit, server error) "SAVED_OUTCOME_UNKNOWN: ".
TEST_F(SavedGuards, RedactionFailuresCarryTheirOutcome) {
  auto client = proxied_user("sv_redact");
  Device d(client);
  auto saved = d.ensure(true);
  ASSERT_TRUE(saved.ok) << saved.error();
  const std::string room = saved.value.get<std::string>();
  auto note = send_text(test_ctx(), *client, *RoomId::parse(room), "g1", "заметка");
  ASSERT_TRUE(note.ok());
  struct Case {
    Json rule;
    std::string_view prefix;
  } cases[] = {
      {{{"kind", "rate_limit"}, {"retry_after_ms", 50}}, "SAVED_OUTCOME_UNKNOWN: "},
      {{{"kind", "status"}, {"status", 503}}, "SAVED_OUTCOME_UNKNOWN: "},
      {{{"kind", "status"}, {"status", 500}}, "SAVED_OUTCOME_UNKNOWN: "},
      {{{"kind", "status"}, {"status", 403}, {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "no"}}}}, "SAVED_REFUSED: "},
  };
  for (auto& c : cases) {
    c.rule["method"] = "PUT";
    c.rule["path_prefix"] = "/_matrix/client/v3/rooms/";
    fault(c.rule);
    auto a = d.redact(room, note->str());
    EXPECT_FALSE(a.ok) << c.rule;
    EXPECT_TRUE(a.error().starts_with(c.prefix)) << c.rule << ": " << a.error();
    ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
  }
  EXPECT_FALSE(get_event(test_ctx(), *client, *RoomId::parse(room), *note)->event.is_redacted());
}

}  // namespace
}  // namespace mvx::saved
