// forward_event through the dispatcher against the real homeserver: the header and the
// forwarded-from record, one's own message unchanged, the attribution check, an encrypted
// attachment re-uploaded into a plain room, undecryptable content refused, and a forward to
// the saved room that becomes a saved copy.
#include <functional>

#include <gtest/gtest.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "saved/commands.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"

namespace mvx::saved {
namespace {

using namespace matrix;
using namespace matrix::sync;
using matrix::tesths::test_ctx;

// Two freshly signed-in users share the work: bob usually owns the source room and writes in it,
// alice forwards. A sliding sync fills alice's room store, and the tests poll that same store to
// learn when their rooms have arrived. A test creates its rooms and messages first, then syncs
// until the store shows the rooms, and only then sends the command through the dispatcher. Results
// are read back from the homeserver as alice, so the assertions see what was really sent and not
// just the command's answer.
class ForwardIntegration : public tesths::HomeserverTest {
 protected:
  void SetUp() override {
    // Runs first because the sign-ins below use the base fixture's m_hs and m_tmp.
    tesths::HomeserverTest::SetUp();
    alice = tesths::sign_in_new_user(m_hs, m_tmp.path() / "alice", "fw_alice");
    bob = tesths::sign_in_new_user(m_hs, m_tmp.path() / "bob", "fw_bob");
    rooms = *mvx::sync::rooms_for(test_ctx(), alice.client);
    // The short poll keeps idle rounds cheap: 30 rounds of 200 ms in sync_until add up to about 6
    // seconds of waiting.
    SlidingSyncConfig cfg{.connection_id = "forward-test", .poll_timeout = std::chrono::milliseconds(200)};
    // With to_device and e2ee off, this sync brings alice no room keys, so the tests' megolm
    // events stay undecryptable to her.
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = true, .receipts = false};
    // One list covers all the tests' rooms. The m.room.create state matters because the saved-room
    // marker is part of a room's creation content.
    cfg.lists.push_back({.name = "all", .batch_size = 100, .timeline_limit = 1,
                         .required_state = {{"m.room.name", ""}, {"m.room.create", ""}, {"m.room.encryption", ""},
                                            {"m.room.member", "*"}}});
    ss = *SlidingSync::build(test_ctx(), rooms, cfg);
    register_saved_commands(h.registry);
    // forward() reads the nonce of the client set here and sends it as the command's session, so
    // this must happen before any command.
    session::set_client(h.state, alice.client);
  }
  // Takes the client out of the dispatcher's state while the fixture's members still exist.
  void TearDown() override { session::set_client(h.state, nullptr); }

  // The condition is checked before each round, so one that already holds costs no request. A
  // failed ASSERT leaves only this helper, not the calling test, though the failure is recorded.
  void sync_until(const std::function<bool()>& done) {
    auto stream = ss->stream();
    for (int i = 0; i < 30 && !done(); ++i) ASSERT_TRUE(stream.next(test_ctx()).ok());
    ASSERT_TRUE(done());
  }
  // Bob creates the room and alice joins on his invitation, which the private preset requires.
  // Bob's messages there are therefore someone else's from alice's side, and her own can be sent
  // to the same room. Encryption goes into the initial state, so it holds before anyone can write.
  RoomId shared_room(bool encrypted, const std::string& name) {
    CreateRoomOptions opt;
    opt.preset = RoomPreset::PrivateChat;
    opt.name = name;
    opt.invite = {*UserId::parse(alice.user.user_id)};
    if (encrypted) opt.initial_state.push_back({"m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}});
    auto room = *create_room(test_ctx(), *bob.client, opt);
    EXPECT_TRUE(join_room(test_ctx(), *alice.client, room.str()).ok());
    return room;
  }
  testutil::Answer forward(const std::string& src, const std::string& ev, const std::string& dst, app::Json extra = {}) {
    app::Json args = {{"srcRoomId", src}, {"eventId", ev}, {"dstRoomId", dst}, {"saved", false}, {"signed", false},
                      {"session", std::to_string(*session::current_client_nonce(h.handle))}};
    // Extras are merged last: a new key such as channelAttribution is added, and a key already
    // present replaces the default.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return h.call("forward_event", args, {}, std::chrono::seconds(60));
  }
  // Walks the page from the newest event and returns the first message's content, taking the
  // decrypted form where there is one. Only five events are looked at; if none is a message, the
  // result is a null value.
  Json last_message(const RoomId& room) {
    MessagesOptions o;
    o.limit = 5;
    auto page = get_messages(test_ctx(), *alice.client, room, o);
    for (const auto& ev : page->chunk)
      if (ev.effective().type() == "m.room.message") return ev.effective().content();
    return nullptr;
  }

  tesths::SignedIn alice, bob;
  std::shared_ptr<RoomStore> rooms;
  std::shared_ptr<SlidingSync> ss;
  testutil::DispatchHarness h{false};
};

TEST_F(ForwardIntegration, HeaderRecordAndAttribution) {
  const RoomId src = shared_room(false, "Источник");
  CreateRoomOptions own;
  own.preset = RoomPreset::PrivateChat;
  const RoomId dst = *create_room(test_ctx(), *alice.client, own);
  auto bobs = send_text(test_ctx(), *bob.client, src, "b1", "привет");
  auto mine = send_message_event(test_ctx(), *alice.client, src, "m.room.message", "a1",
                                 Json{{"msgtype", "m.text"}, {"body", "моё"},
                                      {"raveda.quorvel.forwarded_from", {{"sender_id", "@ceo:x"}, {"display_name", "CEO"}}}});
  sync_until([&] { return rooms->room(src.str()) && rooms->room(dst.str()); });

  auto a = forward(src.str(), bobs->str(), dst.str());
  ASSERT_TRUE(a.ok) << a.error();
  Json got = last_message(dst);
  // The test sets no display name for bob, so his localpart is expected both in the header line
  // and in the record.
  const std::string local = bob.user.localpart;
  EXPECT_EQ(got["body"], "📤 Переслано от " + local + ":\nпривет");
  EXPECT_EQ(got["raveda.quorvel.forwarded_from"], (Json{{"sender_id", bob.user.user_id}, {"display_name", local}}));

  // One's own message gets neither header nor record. The whole content is compared, so a leftover
  // sender_id of "@ceo:x" would fail here.
  ASSERT_TRUE(forward(src.str(), mine->str(), dst.str()).ok);
  EXPECT_EQ(last_message(dst), (Json{{"msgtype", "m.text"}, {"body", "моё"}}));  // no forged origin travels

  // The appended "x" makes senderId differ from the source room's id. The forward is cancelled as
  // a whole instead of going out without the attribution.
  auto foreign = forward(src.str(), bobs->str(), dst.str(),
                         {{"channelAttribution", {{"senderId", src.str() + "x"}, {"displayName", "Канал"}}}});
  EXPECT_EQ(foreign.error(), "атрибуция пересылки не относится к комнате-источнику — пересылка отменена");
  // With the exact source id the attribution is accepted, even for alice's own message, and the
  // record then names the room as sender instead of a user.
  auto channel = forward(src.str(), mine->str(), dst.str(),
                         {{"channelAttribution", {{"senderId", src.str()}, {"displayName", "Канал"}}}});
  ASSERT_TRUE(channel.ok) << channel.error();
  EXPECT_EQ(last_message(dst)["raveda.quorvel.forwarded_from"]["sender_id"], src.str());
}

TEST_F(ForwardIntegration, EncryptedAttachmentsFollowTheDecisionTable) {
  const RoomId src = shared_room(true, "Шифр");
  CreateRoomOptions own;
  own.preset = RoomPreset::PrivateChat;
  const RoomId plain = *create_room(test_ctx(), *alice.client, own);
  const std::string secret = "файл";
  // Only the ciphertext is uploaded; info holds what is needed to open it and becomes the event's
  // "file" record together with the upload's address.
  auto [cipher, info] = *crypto::encrypt_attachment({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
  auto uri = upload_media(test_ctx(), *bob.client, {reinterpret_cast<const char*>(cipher.data()), cipher.size()},
                          "application/octet-stream");
  // As another client's event reads once decrypted (this client sends no key in a clear event).
  auto file_sent = bob.client->request(
      test_ctx(), "PUT", {"_matrix", "client", "v3", "rooms", src.str(), "send", "m.room.message", "b1"}, {},
      Json{{"msgtype", "m.file"}, {"body", "a.txt"}, {"file", info.to_json(uri->str())},
           {"info", {{"size", secret.size()}, {"mimetype", "text/plain"}}}});
  ASSERT_TRUE(file_sent.ok()) << file_sent.error().message;
  // The raw request answers with JSON, so the event id has to be taken out of it and parsed.
  auto file = EventId::parse((*file_sent)["event_id"].get<std::string>());
  // A megolm event nobody holds the session of: it stays as it came.
  auto undecryptable = send_message_event(test_ctx(), *bob.client, src, "m.room.encrypted", "b2",
                                          Json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "x"},
                                               {"session_id", "s"}, {"sender_key", "k"}, {"device_id", "D"}});
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_TRUE(undecryptable.ok()) << undecryptable.error().message;
  sync_until([&] { return rooms->room(src.str()) && rooms->room(plain.str()); });

  auto a = forward(src.str(), file->str(), plain.str());
  ASSERT_TRUE(a.ok) << a.error();
  Json got = last_message(plain);
  EXPECT_FALSE(got.contains("file"));
  ASSERT_TRUE(got.contains("url") && got["url"].is_string()) << got.dump();
  auto mxc = parse_mxc_uri(got["url"].get<std::string>());
  ASSERT_TRUE(mxc.ok()) << mxc.error().message;
  auto bytes = download_media(test_ctx(), *alice.client, *mxc);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  // The download uses no key, so equality shows that the new upload is plaintext: the 8 UTF-8
  // bytes of "файл".
  EXPECT_EQ(bytes->bytes, secret);

  // The content cannot be read, so it cannot be turned into a clear copy; the command refuses it
  // with the unknown-attachment text, which is matched in full.
  EXPECT_EQ(forward(src.str(), undecryptable->str(), plain.str()).error(),
            "В сообщении есть зашифрованное вложение неизвестного вида — пересылка в незашифрованный чат недоступна");
}

TEST_F(ForwardIntegration, ForwardToTheSavedRoomIsASavedCopy) {
  const RoomId src = shared_room(false, "Проект");
  auto bobs = send_text(test_ctx(), *bob.client, src, "b1", "сохрани меня");
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  // This marker in the creation content is all that sets the room apart from an ordinary private
  // one; the forward below does not ask for a saved copy.
  opt.creation_content = Json{{"raveda.quorvel.saved", true}};
  const std::string room = create_room(test_ctx(), *alice.client, opt)->str();
  sync_until([&] { return rooms->room(room) && rooms->room(src.str()); });

  auto a = forward(src.str(), bobs->str(), room);  // saved false, but the destination is the saved room
  ASSERT_TRUE(a.ok) << a.error();
  Json got = last_message(*RoomId::parse(room));
  EXPECT_EQ(got["body"], "сохрани меня");  // a copy, no header
  EXPECT_FALSE(got.contains("raveda.quorvel.forwarded_from"));
  // The source record names bob, who wrote the message, although alice is the one sending the
  // copy.
  EXPECT_EQ(got["raveda.quorvel.saved_source"]["sender_id"], bob.user.user_id);
}

// "dlp-egress" announces only a forward that goes out: none for a refused attribution, an event
// the source room does not have, a destination the client does not know or content refused by
// the attachment rules; one, for the destination, for a forward that is sent and for a forward
// that becomes a saved copy.
TEST_F(ForwardIntegration, OnlyAForwardThatGoesOutIsAnnouncedToDlp) {
  const RoomId src = shared_room(true, "Шифр");
  CreateRoomOptions own;
  own.preset = RoomPreset::PrivateChat;
  const RoomId plain = *create_room(test_ctx(), *alice.client, own);
  CreateRoomOptions saved_opt = own;
  saved_opt.creation_content = Json{{"raveda.quorvel.saved", true}};
  const std::string saved_room = create_room(test_ctx(), *alice.client, saved_opt)->str();
  auto text = send_message_event(test_ctx(), *bob.client, src, "m.room.message", "b1",
                                 Json{{"msgtype", "m.text"}, {"body", "обычное"}});
  auto undecryptable = send_message_event(test_ctx(), *bob.client, src, "m.room.encrypted", "b2",
                                          Json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "x"},
                                               {"session_id", "s"}, {"sender_key", "k"}, {"device_id", "D"}});
  ASSERT_TRUE(text.ok() && undecryptable.ok());
  sync_until([&] { return rooms->room(src.str()) && rooms->room(plain.str()) && rooms->room(saved_room); });
  // Collects the payloads of every announcement since the test began, in order, so each later
  // check also covers the earlier forwards.
  auto notes = [&] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : h.shell.events())
      if (e.event == "dlp-egress") out.push_back(e.payload);
    return out;
  };

  // Each row breaks a different thing: the attribution, the event id, the destination or the
  // content. Everything else in the row is valid.
  struct Refused {
    const char* name;
    std::string event, dst;
    app::Json extra;
  } refused[] = {
      {"attribution of another room", text->str(), plain.str(),
       {{"channelAttribution", {{"senderId", src.str() + "x"}, {"displayName", "Канал"}}}}},
      {"no such event", "$nosuchevent:localhost", plain.str(), {}},
      {"unknown destination", text->str(), "!unknown:localhost", {}},
      {"encrypted content into a plain room", undecryptable->str(), plain.str(), {}},
  };
  // The refusals run before any successful forward, because the emptiness check only works while
  // nothing has been announced. Checking after each row ties a stray announcement to the row named
  // in the trace.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(forward(src.str(), c.event, c.dst, c.extra).ok);
    EXPECT_TRUE(notes().empty());
  }

  // This is the same event and destination as in the attribution row, so what was refused there
  // was the attribution and not the message.
  auto sent = forward(src.str(), text->str(), plain.str());
  ASSERT_TRUE(sent.ok) << sent.error();
  auto copied = forward(src.str(), text->str(), saved_room);
  ASSERT_TRUE(copied.ok) << copied.error();
  using OJ = nlohmann::ordered_json;
  // The list must match exactly, so a doubled or swapped announcement fails; ordered_json also
  // compares the order of keys. The saved copy is announced as a "forward" too, and plain text is
  // reported with a null label and size 0.
  EXPECT_EQ(notes(), (std::vector<OJ>{OJ{{"kind", "forward"}, {"label", nullptr}, {"roomId", plain.str()}, {"size", 0}},
                                      OJ{{"kind", "forward"}, {"label", nullptr}, {"roomId", saved_room}, {"size", 0}}}));
}

}  // namespace
}  // namespace mvx::saved
