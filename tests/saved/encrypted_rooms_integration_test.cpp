// Saving and forwarding with truly encrypted rooms against the real homeserver. Alice is
// signed in through the app with her encryption engine; the other side is an independent
// client (matrix-js-sdk with its own engine), whose messages in the shared rooms are megolm
// events that Alice's client decrypts. It also reads and fetches what Alice forwarded to it.
#include <chrono>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/e2ee/js_peer.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"
#include "session/base64.h"
#include "support/engine_signin.h"

namespace mvx::saved {
namespace {

using namespace std::chrono_literals;
using matrix::Json;
using matrix::e2ee::interop::JsPeer;
using matrix::tesths::test_ctx;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kAttachmentFailed = "Не удалось сохранить вложение";

// A 1x1 picture, and a smaller stand-in for its thumbnail.
const std::string kPng = *session::base64_decode_strict(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
const std::string kThumb = "миниатюра";

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 45s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class EncryptedRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    testutil::use_homeserver_with_engine(m_hs);
    auto user = matrix::tesths::register_user(test_ctx(), m_hs, "encalice");
    ASSERT_TRUE(user.ok()) << user.error().message;
    m_alice = *user;
    alice = testutil::sign_in_with_engine(h, m_alice);
    ASSERT_TRUE(alice);
    m_nonce = std::to_string(*session::current_client_nonce(h.handle));

    auto started = JsPeer::start(test_ctx(60s), m_hs.base_url, "encpeer");
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer = std::move(*started);
    auto peer_user = matrix::tesths::register_user(test_ctx(), m_hs, "encpeer");
    ASSERT_TRUE(peer_user.ok());
    m_peer = *peer_user;
    ASSERT_TRUE(peer->call(test_ctx(60s), "login", {{"user", m_peer.user_id}, {"password", m_peer.password}}).ok());
  }
  void TearDown() override { testutil::sign_out_for_test_end(h); }

  testutil::Answer call(const std::string& cmd, OJson args) {
    args["session"] = m_nonce;
    return h.call(cmd, std::move(args), {}, 90s);
  }
  std::string saved_room() {
    auto a = call("ensure_saved_room", {{"create", true}});
    EXPECT_TRUE(a.ok && a.value.is_string()) << a.error();
    return a.value.is_string() ? a.value.get<std::string>() : "";
  }
  testutil::Answer forward(const std::string& src, const std::string& event, const std::string& dst, bool saved) {
    return call("forward_event",
                {{"srcRoomId", src}, {"eventId", event}, {"dstRoomId", dst}, {"saved", saved}, {"signed", false}});
  }
  // The first forward of a peer's message waits until Alice's client holds its room key.
  testutil::Answer first_forward(const std::string& src, const std::string& event, const std::string& dst,
                                 bool saved) {
    testutil::Answer a;
    eventually([&] { return (a = forward(src, event, dst, saved)).ok; });
    return a;
  }

  // A room of the peer's that Alice joined, encrypted unless `encrypted` is false, once Alice's
  // store shows it as she should see it.
  std::string peer_room(const std::string& name, bool encrypted = true) {
    auto created =
        peer->call(test_ctx(60s), "create_room", {{"name", name}, {"invite", {m_alice.user_id}}, {"encrypted", encrypted}});
    EXPECT_TRUE(created.ok()) << created.error().message;
    if (!created.ok()) return "";
    const std::string room = (*created)["room_id"];
    EXPECT_TRUE(matrix::join_room(test_ctx(), *alice, room).ok());
    EXPECT_TRUE(eventually([&] {
      auto r = (*sync::rooms_for(test_ctx(), alice))->room(room);
      return r && r->membership() == matrix::sync::Membership::Joined &&
             (!encrypted || r->info().encryption_state() == matrix::sync::EncryptionState::Encrypted);
    }));
    return room;
  }
  std::string peer_sends(const std::string& room, const Json& content) {
    auto sent = peer->call(test_ctx(60s), "send_event", {{"room", room}, {"type", "m.room.message"}, {"content", content}});
    EXPECT_TRUE(sent.ok()) << sent.error().message;
    return sent.ok() ? (*sent)["event_id"].get<std::string>() : "";
  }
  // `plain` encrypted as an attachment and uploaded: its "file" record.
  Json upload_encrypted(const std::string& plain) {
    auto [cipher, info] = *matrix::crypto::encrypt_attachment(bytes_of(plain));
    auto up = matrix::upload_media(test_ctx(), *alice, {reinterpret_cast<const char*>(cipher.data()), cipher.size()},
                                   "application/octet-stream");
    EXPECT_TRUE(up.ok());
    return up.ok() ? info.to_json(up->str()) : Json();
  }
  // An image as encrypted clients send it: the picture and its thumbnail both encrypted.
  Json encrypted_image() {
    return {{"msgtype", "m.image"},
            {"body", "схема.png"},
            {"file", upload_encrypted(kPng)},
            {"info",
             {{"mimetype", "image/png"}, {"w", 1}, {"h", 1}, {"size", kPng.size()},
              {"thumbnail_file", upload_encrypted(kThumb)},
              {"thumbnail_info", {{"mimetype", "image/png"}, {"w", 1}, {"h", 1}}}}}};
  }

  // The room's messages as Alice's client reads them, newest first (decrypted where it can).
  std::vector<matrix::TimelineEvent> messages(const std::string& room) {
    matrix::MessagesOptions o;
    o.limit = 30;
    auto m = matrix::get_messages(test_ctx(), *alice, *matrix::RoomId::parse(room), o);
    std::vector<matrix::TimelineEvent> out;
    if (m.ok())
      for (auto& e : m->chunk)
        if (e.effective().type() == "m.room.message") out.push_back(e);
    return out;
  }
  std::string fetch(const Json& url) {
    auto got = matrix::download_media(test_ctx(), *alice, *matrix::parse_mxc_uri(url.get<std::string>()));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
    return got.ok() ? got->bytes : "";
  }
  // The plaintext of an encrypted attachment as the independent client reads it (it checks
  // the hash before it decrypts).
  std::string peer_fetches(const Json& file) {
    auto got = peer->call(test_ctx(60s), "fetch_media", {{"file", file}});
    EXPECT_TRUE(got.ok()) << got.error().message;
    if (!got.ok()) return "";
    auto plain = session::base64_decode_strict((*got)["base64"].get<std::string>());
    return plain ? *plain : "";
  }

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  matrix::tesths::TestUser m_alice, m_peer;
  std::shared_ptr<matrix::Client> alice;
  std::string m_nonce;
  std::unique_ptr<JsPeer> peer;
  testutil::TempDir m_tmp;
};

// Out of an encrypted room into the plain saved room: the copies go out in clear (the saved
// room is plain by design), the image and the file downloaded, hash-checked, decrypted and
// uploaded again as plain files; the encrypted thumbnail is not carried over. A file whose
// hash does not match what the homeserver holds is refused and nothing is saved for it.
TEST_F(EncryptedRooms, SavingTextImageAndFileOutOfAnEncryptedRoom) {
  const std::string room = peer_room("Совет");
  const std::string text = peer_sends(room, {{"msgtype", "m.text"}, {"body", "секретный план"}});
  const Json image = encrypted_image();
  const std::string image_id = peer_sends(room, image);
  const std::string secret = "содержимое шифрованного файла";
  const Json file = {{"msgtype", "m.file"}, {"body", "план.txt"}, {"filename", "план.txt"},
                     {"file", upload_encrypted(secret)}, {"info", {{"mimetype", "text/plain"}, {"size", secret.size()}}}};
  const std::string file_id = peer_sends(room, file);
  Json forged = file;
  forged["file"]["hashes"]["sha256"] = upload_encrypted("другое")["hashes"]["sha256"];
  const std::string forged_id = peer_sends(room, forged);
  const std::string saved = saved_room();

  auto a = first_forward(room, text, saved, true);
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(forward(room, image_id, saved, true).ok);
  ASSERT_TRUE(forward(room, file_id, saved, true).ok);
  auto refused = forward(room, forged_id, saved, true);
  EXPECT_TRUE(refused.error().starts_with(kAttachmentFailed)) << refused.error();

  auto copies = messages(saved);
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) EXPECT_EQ(c.event.type(), "m.room.message") << "the plain saved room gets plain copies";
  const Json t = copies[2].effective().content();
  EXPECT_EQ(t["body"], "секретный план");
  EXPECT_EQ(t["raveda.quorvel.saved_source"]["room_id"], room);
  EXPECT_EQ(t["raveda.quorvel.saved_source"]["room_name"], "Совет");
  EXPECT_EQ(t["raveda.quorvel.saved_source"]["sender_id"], m_peer.user_id);

  const Json i = copies[1].effective().content();
  EXPECT_EQ(i["msgtype"], "m.image");
  EXPECT_FALSE(i.contains("file"));
  EXPECT_NE(i["url"], image["file"]["url"]);
  EXPECT_EQ(i["info"], (Json{{"mimetype", "image/png"}, {"w", 1}, {"h", 1}, {"size", kPng.size()}}));
  EXPECT_EQ(fetch(i["url"]), kPng);

  const Json f = copies[0].effective().content();
  EXPECT_EQ(f["filename"], "план.txt");
  EXPECT_FALSE(f.contains("file"));
  EXPECT_EQ(fetch(f["url"]), secret);
}

// A saved room that another client made encrypted: every copy goes out as a megolm event, even
// before Alice's store has seen the room's encryption; an encrypted image is encrypted again
// under a key of its own (the independent client checks and opens it), a plain image keeps its
// address.
TEST_F(EncryptedRooms, AnEncryptedSavedRoomGetsEncryptedCopies) {
  const std::string room = peer_room("Шифр");
  const std::string text = peer_sends(room, {{"msgtype", "m.text"}, {"body", "в зашифрованное Избранное"}});
  const Json image = encrypted_image();
  const std::string image_id = peer_sends(room, image);
  auto plain_up = matrix::upload_media(test_ctx(), *alice, kPng, "image/png");
  ASSERT_TRUE(plain_up.ok());
  const std::string plain_id =
      peer_sends(room, {{"msgtype", "m.image"}, {"body", "открытая.png"}, {"url", plain_up->str()},
                        {"info", {{"mimetype", "image/png"}, {"size", kPng.size()}}}});
  const std::string saved = saved_room();
  // The room keys are here before the saved room turns encrypted.
  ASSERT_TRUE(eventually([&] {
    auto ev = matrix::get_event(test_ctx(), *alice, *matrix::RoomId::parse(room), *matrix::EventId::parse(plain_id));
    return ev.ok() && ev->decrypted.has_value();
  }));

  auto other_device = matrix::tesths::make_client(m_hs.base_url, m_tmp.path() / "alice-2");
  ASSERT_TRUE(other_device->login_password(test_ctx(), m_alice.localpart, m_alice.password).ok());
  ASSERT_TRUE(matrix::send_state_event(test_ctx(), *other_device, *matrix::RoomId::parse(saved), "m.room.encryption", "",
                                       Json{{"algorithm", "m.megolm.v1.aes-sha2"}})
                  .ok());
  auto a = forward(room, text, saved, true);
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(forward(room, image_id, saved, true).ok);
  ASSERT_TRUE(forward(room, plain_id, saved, true).ok);

  auto copies = messages(saved);
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) {
    EXPECT_EQ(c.event.type(), "m.room.encrypted") << "a copy went out in clear";
    EXPECT_TRUE(c.decrypted.has_value()) << "Alice cannot read her own copy";
  }
  const Json t = copies[2].effective().content();
  EXPECT_EQ(t["body"], "в зашифрованное Избранное");
  EXPECT_EQ(t["raveda.quorvel.saved_source"]["sender_id"], m_peer.user_id);

  const Json i = copies[1].effective().content();
  EXPECT_FALSE(i.contains("url"));
  ASSERT_TRUE(i.contains("file") && i["file"].is_object()) << i.dump();
  EXPECT_NE(i["file"]["url"], image["file"]["url"]);
  EXPECT_NE(i["file"]["key"]["k"], image["file"]["key"]["k"]);
  EXPECT_EQ(i["info"], (Json{{"mimetype", "image/png"}, {"w", 1}, {"h", 1}, {"size", kPng.size()}}));
  EXPECT_NE(fetch(i["file"]["url"]), kPng) << "the homeserver holds the new upload in clear";
  EXPECT_EQ(peer_fetches(i["file"]), kPng);

  const Json p = copies[0].effective().content();
  EXPECT_EQ(p["url"], plain_up->str());
  EXPECT_FALSE(p.contains("file"));
}

// Forwarding follows the destination's encryption: out of an encrypted room into a plain one
// the text goes out in clear with its header and the encrypted image is uploaded again plain
// without its thumbnail; into an encrypted room the image keeps its encrypted file and a plain
// room's text goes out encrypted, both read by the independent client there. An event Alice
// cannot decrypt is refused into the plain room and fails as no message into the encrypted one.
TEST_F(EncryptedRooms, ForwardingFollowsTheDestinationsEncryption) {
  const std::string secret_room = peer_room("Секретный");
  const std::string target = peer_room("Получатель");
  const std::string open_room = peer_room("Открытый", false);
  const std::string text = peer_sends(secret_room, {{"msgtype", "m.text"}, {"body", "тайна"}});
  const Json image = encrypted_image();
  const std::string image_id = peer_sends(secret_room, image);
  const std::string open_text = peer_sends(open_room, {{"msgtype", "m.text"}, {"body", "для всех"}});
  // A megolm event of a session nobody shared with Alice, sent by her other device.
  auto other_device = matrix::tesths::make_client(m_hs.base_url, m_tmp.path() / "alice-2");
  ASSERT_TRUE(other_device->login_password(test_ctx(), m_alice.localpart, m_alice.password).ok());
  auto undecryptable = matrix::send_message_event(
      test_ctx(), *other_device, *matrix::RoomId::parse(secret_room), "m.room.encrypted", "u1",
      Json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "nosuchsession"},
           {"sender_key", "k"}, {"device_id", "D"}});
  ASSERT_TRUE(undecryptable.ok()) << undecryptable.error().message;
  const std::string header = "📤 Переслано от ";

  auto a = first_forward(secret_room, text, open_room, false);
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(forward(secret_room, image_id, open_room, false).ok);
  auto in_open = messages(open_room);
  ASSERT_GE(in_open.size(), 3u);
  EXPECT_EQ(in_open[1].event.type(), "m.room.message");
  const Json ft = in_open[1].effective().content();
  EXPECT_TRUE(ft["body"].get<std::string>().starts_with(header)) << ft.dump();
  EXPECT_TRUE(ft["body"].get<std::string>().ends_with(":\nтайна")) << ft.dump();
  EXPECT_EQ(ft["raveda.quorvel.forwarded_from"]["sender_id"], m_peer.user_id);
  EXPECT_EQ(in_open[0].event.type(), "m.room.message");
  const Json fi = in_open[0].effective().content();
  EXPECT_EQ(fi["body"], "схема.png");
  EXPECT_FALSE(fi.contains("file"));
  EXPECT_FALSE(fi["info"].contains("thumbnail_file") || fi["info"].contains("thumbnail_url") ||
               fi["info"].contains("thumbnail_info"))
      << fi.dump();
  EXPECT_EQ(fetch(fi["url"]), kPng);

  ASSERT_TRUE(forward(secret_room, image_id, target, false).ok);
  auto got = peer->call(test_ctx(60s), "wait_message", {{"room", target}, {"body", "схема.png"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE((*got)["encrypted"].get<bool>());
  EXPECT_EQ((*got)["content"]["file"], image["file"]);
  EXPECT_EQ((*got)["content"]["raveda.quorvel.forwarded_from"]["sender_id"], m_peer.user_id);
  EXPECT_EQ(peer_fetches((*got)["content"]["file"]), kPng);

  auto b = first_forward(open_room, open_text, target, false);
  ASSERT_TRUE(b.ok) << b.error();
  // The image's forward was answered above: the next message of Alice's there is this one.
  auto forwarded = peer->call(test_ctx(60s), "wait_message", {{"room", target}, {"sender", m_alice.user_id},
                                                              {"type", "m.room.message"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().message;
  EXPECT_TRUE((*forwarded)["encrypted"].get<bool>()) << "a forward into an encrypted room went out in clear";
  const std::string body = (*forwarded)["body"];
  EXPECT_TRUE(body.starts_with(header) && body.ends_with(":\nдля всех")) << body;

  EXPECT_EQ(forward(secret_room, undecryptable->str(), open_room, false).error(),
            "В сообщении есть зашифрованное вложение неизвестного вида — пересылка в незашифрованный чат недоступна");
  EXPECT_TRUE(forward(secret_room, undecryptable->str(), target, false).error().starts_with("parse content: "));
}

}  // namespace
}  // namespace mvx::saved
