// Sending and media against the real homeserver. Alice is signed in through the app and syncs
// with start_sync (so her client encrypts and decrypts with its engine); Bob is a plain client
// in the unencrypted room, and an independent client (matrix-js-sdk) is the other side of the
// encrypted room: it reads what we sent, and we fetch and decrypt what it sent.
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/utd_causes.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/e2ee/js_peer.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"
#include "platform/settings/settings.h"
#include "platform/shell/user_files.h"
#include "send/txn.h"
#include "session/auth_epoch.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/storecrypto.h"
#include "session/token_persister.h"
#include "support/dispatch_harness.h"
#include "support/engine_signin.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/engine.h"

namespace mvx::send {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using matrix::tesths::test_ctx;
using OJson = nlohmann::ordered_json;
using matrix::e2ee::interop::JsPeer;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// A 1x1 picture the homeserver can make thumbnails of.
// A state event's content as the homeserver has it (an empty object when it has none).
matrix::Json state_of(matrix::Client& client, const std::string& room, const std::string& type) {
  auto r = client.request(test_ctx(), "GET", {"_matrix", "client", "v3", "rooms", room, "state", type, ""});
  return r.ok() ? *r : matrix::Json::object();
}

const std::string kPng = *session::base64_decode_strict(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// The independent peer signed in as a new user, and an encrypted room it made with Alice joined.
struct PeerRoom {
  std::unique_ptr<JsPeer> peer;
  std::string room;
};

class SendIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    m_kc = testutil::use_homeserver_with_engine(m_hs);
    ::setenv("XDG_RUNTIME_DIR", m_run.path().c_str(), 1);
    h.shell.set_downloads_dir(m_downloads.path());

    auto user = matrix::tesths::register_user(test_ctx(), m_hs, "sendalice");
    ASSERT_TRUE(user.ok()) << user.error().message;
    m_alice = *user;
    // Undecryptable messages are reported soon, not after the minute a late key may take.
    crypto::set_utd_max_delay_for_tests(200ms);
    alice = testutil::sign_in_with_engine(h, m_alice);
    ASSERT_TRUE(alice);
    m_nonce = std::to_string(*session::current_client_nonce(h.handle));
  }

  void TearDown() override {
    crypto::set_utd_max_delay_for_tests(60s);
    testutil::sign_out_for_test_end(h);
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  testutil::Answer call(const std::string& cmd, OJson args) { return h.call(cmd, std::move(args), {}, 90s); }
  OJson ok(const std::string& cmd, OJson args) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error();
    return a.value;
  }

  // Waits until Alice's room store has the room joined.
  void wait_joined(const std::string& room) {
    ASSERT_TRUE(eventually([&] {
      auto rooms = sync::rooms_for(test_ctx(), alice);
      if (!rooms.ok()) return false;
      auto r = (*rooms)->room(room);
      return r && r->membership() == matrix::sync::Membership::Joined;
    }));
  }

  // Bob's plain client and an unencrypted room with both joined.
  std::string plain_room() {
    m_bob = matrix::tesths::sign_in_new_user(m_hs, m_dir_b.path(), "sendbob");
    EXPECT_TRUE(m_bob.client);
    matrix::CreateRoomOptions opt;
    opt.invite = {*matrix::UserId::parse(m_alice.user_id)};
    auto room = matrix::create_room(test_ctx(), *m_bob.client, opt);
    EXPECT_TRUE(room.ok());
    EXPECT_TRUE(matrix::join_room(test_ctx(), *alice, room->str()).ok());
    wait_joined(room->str());
    return room->str();
  }

  // The newest events of the room as Bob reads them (decrypted where he can).
  std::vector<matrix::TimelineEvent> bob_reads(const std::string& room, int limit = 20) {
    matrix::MessagesOptions o;
    o.limit = limit;
    auto m = matrix::get_messages(test_ctx(), *m_bob.client, *matrix::RoomId::parse(room), o);
    return m.ok() ? m->chunk : std::vector<matrix::TimelineEvent>{};
  }
  std::optional<OJson> bob_finds(const std::string& room, const std::function<bool(const OJson&)>& pred) {
    std::optional<OJson> found;
    eventually([&] {
      for (auto& e : bob_reads(room)) {
        OJson j(e.effective().json());
        if (pred(j)) {
          found = j;
          return true;
        }
      }
      return false;
    }, 20s);
    return found;
  }

  std::optional<shell::EmittedEvent> verdict_of(const std::string& txn) {
    for (auto& e : h.shell.events())
      if (e.event == "send-verdict" && e.payload["txn"] == txn) return e;
    return std::nullopt;
  }
  size_t dlp_notes() const {
    size_t n = 0;
    for (auto& e : h.shell.events()) n += e.event == "dlp-egress";
    return n;
  }

  PeerRoom peer_room(const std::string& name);

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  std::shared_ptr<keychain::FakeKeychain> m_kc;
  matrix::tesths::TestUser m_alice;
  std::shared_ptr<matrix::Client> alice;
  std::string m_nonce;
  testutil::TempDir m_dir_b, m_run, m_downloads, m_files;
  matrix::tesths::SignedIn m_bob;
};

TEST_F(SendIntegration, TextRepliesEditsReactionsAndCardsInAPlainRoom) {
  const std::string room = plain_room();
  const std::string txn = "id/with?odd#chars%20";
  ok("send_message", {{"roomId", room}, {"body", "привет"}, {"formattedBody", "<b>привет</b>"}, {"txn", txn},
                      {"session", m_nonce}});
  auto v = verdict_of(txn);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload["outcome"], "sent");
  EXPECT_EQ(v->payload["kind"], "text");
  EXPECT_EQ(dlp_notes(), 1u);
  auto sent = bob_finds(room, [](const OJson& j) { return j["content"].value("body", "") == "привет"; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("content").at("formatted_body"), "<b>привет</b>");
  const std::string first = sent->at("event_id");
  // The id reached the server unchanged: the sender sees it in the event's unsigned data.
  auto own = matrix::get_event(test_ctx(), *alice, *matrix::RoomId::parse(room), *matrix::EventId::parse(first));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->event.transaction_id(), txn);

  ok("send_reply", {{"roomId", room}, {"inReplyTo", first}, {"sender", m_bob.user.user_id}, {"body", "ответ"},
                    {"signed", true}});
  auto reply = bob_finds(room, [](const OJson& j) { return j["content"].value("body", "") == "ответ"; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("content").at("m.relates_to").at("m.in_reply_to").at("event_id"), first);
  EXPECT_EQ(reply->at("content").at("raveda.quorvel.signed"), true);

  ok("edit_message", {{"roomId", room}, {"eventId", first}, {"body", "привет!"}});
  auto edit = bob_finds(room, [](const OJson& j) { return j["content"].value("body", "") == "* привет!"; });
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->at("content").at("m.new_content").at("body"), "привет!");

  ok("send_reaction", {{"roomId", room}, {"eventId", first}, {"key", "👍"}});
  auto reaction = bob_finds(room, [](const OJson& j) { return j.value("type", "") == "m.reaction"; });
  ASSERT_TRUE(reaction);
  EXPECT_EQ(reaction->at("content").at("m.relates_to").at("key"), "👍");

  auto card = ok("send_survey_card", {{"roomId", room}, {"body", "Опрос"}, {"surveyId", 42}, {"signed", true}});
  ASSERT_TRUE(card.is_string() && card.get<std::string>().starts_with("$"));
  const std::string card_id = card.get<std::string>();
  auto card_ev = bob_finds(room, [&](const OJson& j) { return j.value("event_id", "") == card_id; });
  ASSERT_TRUE(card_ev);
  EXPECT_EQ(card_ev->at("content").at("raveda.quorvel.portal.survey").at("id"), 42);
  EXPECT_EQ(card_ev->at("content").at("raveda.quorvel.signed"), true);

  // A refused send: the homeserver's M_FORBIDDEN after Bob locked the room for Alice.
  auto pl = state_of(*m_bob.client, room, "m.room.power_levels");
  pl["events_default"] = 50;
  auto locked = matrix::send_state_event(test_ctx(), *m_bob.client, *matrix::RoomId::parse(room),
                                         "m.room.power_levels", "", pl);
  ASSERT_TRUE(locked.ok()) << locked.error().message;
  auto refused = call("send_message", {{"roomId", room}, {"body", "нельзя"}, {"txn", "refused-1"}});
  ASSERT_FALSE(refused.ok);
  auto rv = verdict_of("refused-1");
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->payload["outcome"], "rejected");
  EXPECT_EQ(rv->payload["error"], refused.error());

  // Typing: on, on again (throttled), off; off again sends nothing and answers null.
  ok("send_typing", {{"roomId", room}, {"typing", true}});
  ok("send_typing", {{"roomId", room}, {"typing", true}});
  ok("send_typing", {{"roomId", room}, {"typing", false}});
  ok("send_typing", {{"roomId", room}, {"typing", false}});
}

TEST_F(SendIntegration, UnknownRoomsAndStaleSessionsAnnounceNothing) {
  const size_t before = dlp_notes();
  auto unknown = call("send_message", {{"roomId", "!nowhere:localhost"}, {"body", "x"}, {"txn", "u1"}});
  EXPECT_EQ(unknown.error(), "ROOM_NOT_FOUND: комната не найдена");
  auto stale = call("send_message", {{"roomId", "!nowhere:localhost"}, {"body", "x"}, {"txn", "u2"},
                                     {"session", m_nonce + "0"}});
  EXPECT_EQ(stale.error(), "STALE_SESSION: сессия сменилась, отправка отменена");
  EXPECT_EQ(verdict_of("u2")->payload["outcome"], "rejected");
  EXPECT_EQ(dlp_notes(), before);
  EXPECT_EQ(call("send_reaction", {{"roomId", "!nowhere:localhost"}, {"eventId", "$e"}, {"key", "x"}}).error(),
            "комната не найдена");
  EXPECT_EQ(dlp_notes(), before);
}

TEST_F(SendIntegration, AttachmentsFetchOpenSaveAndTheCache) {
  const std::string room = plain_room();
  // From bytes, with a caption; Bob downloads the same bytes.
  OJson data = OJson::array();
  for (unsigned char c : kPng) data.push_back(c);
  ok("send_media", {{"roomId", room}, {"filename", "кот.png"}, {"mimeType", "image/png"}, {"data", data},
                    {"caption", "  кот  "}, {"txn", "media-1"}});
  EXPECT_EQ(verdict_of("media-1")->payload["kind"], "media");
  auto img = bob_finds(room, [](const OJson& j) { return j["content"].value("msgtype", "") == "m.image"; });
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at("content").at("body"), "кот");
  EXPECT_EQ(img->at("content").at("filename"), "кот.png");
  EXPECT_EQ(img->at("content").at("info"), (OJson{{"mimetype", "image/png"}, {"size", kPng.size()}}));
  auto mxc = matrix::parse_mxc_uri(img->at("content").at("url").get<std::string>());
  ASSERT_TRUE(mxc.ok());
  auto bob_bytes = matrix::download_media(test_ctx(), *m_bob.client, *mxc);
  ASSERT_TRUE(bob_bytes.ok());
  EXPECT_EQ(bob_bytes->bytes, kPng);
  const std::string img_id = img->at("event_id");

  // Back through our own fetch: a data URL of the right type, and a thumbnail.
  auto url = ok("get_media", {{"roomId", room}, {"eventId", img_id}});
  EXPECT_EQ(url, "data:image/png;base64," + session::base64_encode(kPng));
  auto thumb = call("mxc_thumbnail", {{"uri", img->at("content").at("url")}, {"size", 8}});
  ASSERT_TRUE(thumb.ok) << thumb.error();
  EXPECT_TRUE(thumb.value.get<std::string>().starts_with("data:image/"));

  // From a picked file: only a token of the file dialog is accepted.
  const fs::path report = m_files / "report.PDF";
  testutil::write_file(report, "%PDF-1.7 report");
  auto raw = call("send_file_path", {{"roomId", room}, {"path", report.string()}, {"txn", "file-raw"}});
  EXPECT_EQ(raw.error(), "forbidden path");
  EXPECT_EQ(verdict_of("file-raw")->payload["outcome"], "rejected");
  const std::string token = shell::picked_files().grant(report);
  ok("send_file_path", {{"roomId", room}, {"path", token}, {"txn", "file-1"}});
  EXPECT_EQ(verdict_of("file-1")->payload["kind"], "file");
  auto pdf = bob_finds(room, [](const OJson& j) { return j["content"].value("body", "") == "report.PDF"; });
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->at("content").at("msgtype"), "m.file");
  EXPECT_EQ(pdf->at("content").at("info").at("mimetype"), "application/pdf");
  const std::string pdf_id = pdf->at("event_id");

  // Caption edit: a text message is refused, the file gets a caption and loses it again.
  ok("send_message", {{"roomId", room}, {"body", "просто текст"}});
  auto text = bob_finds(room, [](const OJson& j) { return j["content"].value("body", "") == "просто текст"; });
  ASSERT_TRUE(text);
  EXPECT_EQ(call("edit_media_caption", {{"roomId", room}, {"eventId", text->at("event_id")}, {"caption", "x"}}).error(),
            "у этого сообщения нельзя менять подпись");
  ok("edit_media_caption", {{"roomId", room}, {"eventId", pdf_id}, {"caption", " отчёт "}});
  auto captioned = bob_finds(room, [](const OJson& j) { return j["content"].value("body", "") == "* отчёт"; });
  ASSERT_TRUE(captioned);
  EXPECT_EQ(captioned->at("content").at("m.new_content").at("filename"), "report.PDF");

  // Saving twice never overwrites; opening writes privately and opens a PDF.
  auto saved1 = ok("save_media_to_downloads", {{"roomId", room}, {"eventId", pdf_id}, {"name", "../r.pdf"}});
  auto saved2 = ok("save_media_to_downloads", {{"roomId", room}, {"eventId", pdf_id}, {"name", "r.pdf"}});
  EXPECT_EQ(fs::path(saved1.get<std::string>()), m_downloads.path() / "r.pdf");
  EXPECT_EQ(fs::path(saved2.get<std::string>()), m_downloads.path() / "r (1).pdf");
  EXPECT_EQ(testutil::read_file(saved2.get<std::string>()), "%PDF-1.7 report");
  EXPECT_EQ(ok("open_media_in_system", {{"roomId", room}, {"eventId", pdf_id}}), true);
  auto opened = h.shell.opened_files();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back().path, m_run.path() / "morvex-open" / "report.PDF");
  struct stat st {};
  ASSERT_EQ(::stat(opened.back().path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call("get_media", {{"roomId", room}, {"eventId", text->at("event_id")}}).error(), "не медиа");

  // The plain image upload answers an mxc URI and sends nothing.
  auto up = ok("media_upload", {{"mimeType", "image/gif"}, {"dataB64", session::base64_encode(kPng)}});
  EXPECT_TRUE(up.get<std::string>().starts_with("mxc://"));

  // The cache: filled by the fetches above, emptied, retention kept across the clean.
  const uint64_t filled = ok("storage_cache_size", OJson::object()).get<uint64_t>();
  EXPECT_GT(filled, 0u);
  ok("set_media_retention_days", {{"days", 30}});
  EXPECT_EQ(ok("media_retention_days", OJson::object()), 30);
  auto left = ok("clear_media_cache", OJson::object());
  ASSERT_TRUE(left.is_number_unsigned());
  EXPECT_LT(left.get<uint64_t>(), filled) << "the fetched media are gone";
  EXPECT_EQ(left, ok("storage_cache_size", OJson::object())) << "the answer is what the cache holds now";
  EXPECT_EQ(ok("media_retention_days", OJson::object()), 30);
  ok("set_media_retention_days", {{"days", 0}});
  EXPECT_EQ(ok("media_retention_days", OJson::object()), 0);

  // A callback into this plain room goes out as a reference to the card message.
  ok("send_button_callback", {{"roomId", room}, {"eventId", img_id}, {"data", "yes"}});
  auto cb = bob_finds(room, [](const OJson& j) { return j.value("type", "") == "raveda.quorvel.callback"; });
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->at("content").at("data"), "yes");
  EXPECT_EQ(cb->at("content").at("m.relates_to").at("rel_type"), "m.reference");
}

PeerRoom SendIntegration::peer_room(const std::string& name) {
  PeerRoom out;
  auto peer = JsPeer::start(test_ctx(60s), m_hs.base_url, name);
  EXPECT_TRUE(peer.ok()) << peer.error().message;
  if (!peer.ok()) return out;
  auto peer_user = matrix::tesths::register_user(test_ctx(), m_hs, name);
  EXPECT_TRUE(peer_user.ok());
  EXPECT_TRUE((*peer)->call(test_ctx(60s), "login", {{"user", peer_user->user_id}, {"password", peer_user->password}})
                  .ok());
  auto created = (*peer)->call(test_ctx(60s), "create_room", {{"name", "секрет"}, {"invite", {m_alice.user_id}}});
  EXPECT_TRUE(created.ok()) << created.error().message;
  if (!created.ok()) return out;
  out.room = (*created)["room_id"];
  EXPECT_TRUE(matrix::join_room(test_ctx(), *alice, out.room).ok());
  wait_joined(out.room);
  EXPECT_TRUE(eventually([&] {
    auto rooms = sync::rooms_for(test_ctx(), alice);
    auto r = (*rooms)->room(out.room);
    return r && r->info().encryption_state() == matrix::sync::EncryptionState::Encrypted;
  }));
  out.peer = std::move(*peer);
  return out;
}

TEST_F(SendIntegration, EncryptedRoomWithAnIndependentPeer) {
  PeerRoom pr = peer_room("sendpeer");
  ASSERT_TRUE(pr.peer && !HasFailure());
  auto* peer = &pr.peer;
  const std::string room = pr.room;

  ok("send_message", {{"roomId", room}, {"body", "зашифровано"}, {"session", m_nonce}});
  auto got = (*peer)->call(test_ctx(60s), "wait_message", {{"room", room}, {"body", "зашифровано"}, {"timeout_ms", 45000}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE((*got)["encrypted"].get<bool>());
  const std::string ours = (*got)["event_id"];

  ok("send_reaction", {{"roomId", room}, {"eventId", ours}, {"key", "🔥"}});
  auto reacted = (*peer)->call(test_ctx(60s), "wait_message", {{"room", room}, {"type", "m.reaction"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(reacted.ok()) << reacted.error().message;
  EXPECT_EQ((*reacted)["content"]["m.relates_to"]["key"], "🔥");

  // An attachment: only ciphertext reaches the media repository; the peer decrypts it alone.
  OJson data = OJson::array();
  for (unsigned char c : kPng) data.push_back(c);
  ok("send_media", {{"roomId", room}, {"filename", "secret.png"}, {"mimeType", "image/png"}, {"data", data}});
  auto media = (*peer)->call(test_ctx(60s), "wait_message", {{"room", room}, {"body", "secret.png"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(media.ok()) << media.error().message;
  const auto file = (*media)["content"]["file"];
  ASSERT_TRUE(file.is_object());
  EXPECT_FALSE((*media)["content"].contains("url"));
  auto fetched = (*peer)->call(test_ctx(60s), "fetch_media", {{"file", file}});
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  EXPECT_EQ((*fetched)["base64"], session::base64_encode(kPng));
  auto raw = (*peer)->call(test_ctx(60s), "fetch_media", {{"url", file["url"]}});
  ASSERT_TRUE(raw.ok());
  EXPECT_NE((*raw)["base64"], session::base64_encode(kPng));

  // What the peer sends, encrypted, we fetch and decrypt.
  const std::string voice = "peer voice bytes";
  auto [cipher, info] = *matrix::crypto::encrypt_attachment(matrix::crypto::as_bytes(voice));
  auto up = matrix::upload_media(test_ctx(), *alice, matrix::crypto::as_text(cipher), "application/octet-stream");
  ASSERT_TRUE(up.ok());
  auto peer_sent = (*peer)->call(test_ctx(60s), "send_event",
                                 {{"room", room}, {"type", "m.room.message"},
                                  {"content", {{"msgtype", "m.audio"}, {"body", "voice.m4a"},
                                               {"info", {{"mimetype", "audio/x-m4a"}}},
                                               {"file", info.to_json(up->str())}}}});
  ASSERT_TRUE(peer_sent.ok()) << peer_sent.error().message;
  std::string voice_url;
  ASSERT_TRUE(eventually([&] {
    auto a = call("get_media", {{"roomId", room}, {"eventId", (*peer_sent)["event_id"]}});
    if (a.ok) voice_url = a.value.get<std::string>();
    return a.ok;
  }, 45s));
  EXPECT_EQ(voice_url, "data:audio/mp4;base64," + session::base64_encode(voice));

  // Callbacks go out in clear: never into this room.
  EXPECT_EQ(call("send_button_callback", {{"roomId", room}, {"eventId", ours}, {"data", "x"}}).error(),
            "комната зашифрована — callback не отправляется (анти-leak)");
}

// Edits, replies, thread replies, reactions and caption edits in an encrypted room carry their
// relation in the clear beside the ciphertext: the homeserver aggregates them, the peer reads
// them as what they are, and an edit does not notify. What the peer sends (its SDK keeps the
// relation only in the clear) we read with its relation.
TEST_F(SendIntegration, RelationsInAnEncryptedRoomRideInTheClear) {
  PeerRoom pr = peer_room("relpeer");
  ASSERT_TRUE(pr.peer && !HasFailure());
  JsPeer& peer = *pr.peer;
  const std::string room = pr.room;
  const auto room_id = *matrix::RoomId::parse(room);
  // Key order aside (the peer's answers are ordered, the homeserver's not).
  auto same = [](const auto& a, const auto& b) { return matrix::Json::parse(a.dump()) == matrix::Json::parse(b.dump()); };
  auto peer_waits = [&](OJson args) {
    args["room"] = room;
    args["timeout_ms"] = 30000;
    auto got = peer.call(test_ctx(60s), "wait_message", args);
    EXPECT_TRUE(got.ok()) << got.error().message;
    return got.ok() ? OJson(*got) : OJson::object();
  };
  // The event as the homeserver keeps it: still encrypted, its relation in the clear.
  auto clear_relation = [&](const std::string& id) {
    auto r = alice->request(test_ctx(), "GET", {"_matrix", "client", "v3", "rooms", room, "event", id});
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return OJson();
    EXPECT_EQ((*r)["type"], "m.room.encrypted") << id;
    EXPECT_TRUE((*r)["content"].contains("ciphertext"));
    return OJson((*r)["content"].value("m.relates_to", matrix::Json()));
  };
  auto related = [&](const std::string& target) {
    std::set<std::string> ids;
    auto r = alice->request(test_ctx(), "GET", {"_matrix", "client", "v1", "rooms", room, "relations", target});
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (const auto& e : (*r)["chunk"]) ids.insert(e.value("event_id", ""));
    return ids;
  };

  ok("send_message", {{"roomId", room}, {"body", "оригинал"}});
  const std::string first = peer_waits({{"body", "оригинал"}})["event_id"];

  ok("edit_message", {{"roomId", room}, {"eventId", first}, {"body", "исправлено"}});
  auto edit = peer_waits({{"body", "* исправлено"}});
  EXPECT_TRUE(same(edit["relation"], OJson{{"rel_type", "m.replace"}, {"event_id", first}})) << edit;
  EXPECT_EQ(edit["content"]["m.new_content"]["body"], "исправлено");
  EXPECT_TRUE(same(clear_relation(edit["event_id"]), edit["relation"]));

  ok("send_reply", {{"roomId", room}, {"inReplyTo", first}, {"sender", m_alice.user_id}, {"body", "ответ"}});
  auto reply = peer_waits({{"body", "ответ"}});
  EXPECT_EQ(reply["reply_to"], first);
  EXPECT_TRUE(same(clear_relation(reply["event_id"]), OJson{{"m.in_reply_to", {{"event_id", first}}}}));

  // A thread reply through our client's sending path (which encrypts in this room).
  const OJson thread_rel{{"rel_type", "m.thread"}, {"event_id", first}, {"is_falling_back", true},
                         {"m.in_reply_to", {{"event_id", first}}}};
  ASSERT_TRUE(matrix::send_message_event(test_ctx(), *alice, room_id, "m.room.message", "thread-1",
                                         matrix::Json{{"msgtype", "m.text"}, {"body", "в ветке"},
                                                      {"m.relates_to", thread_rel}})
                  .ok());
  auto thread = peer_waits({{"body", "в ветке"}});
  EXPECT_EQ(thread["thread_root"], first);
  EXPECT_TRUE(same(clear_relation(thread["event_id"]), thread_rel));

  ok("send_reaction", {{"roomId", room}, {"eventId", first}, {"key", "👍"}});
  auto reaction = peer_waits({{"type", "m.reaction"}});
  EXPECT_EQ(reaction["relation"]["key"], "👍");
  EXPECT_EQ(clear_relation(reaction["event_id"])["rel_type"], "m.annotation");

  OJson data = OJson::array();
  for (unsigned char c : kPng) data.push_back(c);
  ok("send_media", {{"roomId", room}, {"filename", "кадр.png"}, {"mimeType", "image/png"}, {"data", data}});
  const std::string media = peer_waits({{"body", "кадр.png"}})["event_id"];
  ok("edit_media_caption", {{"roomId", room}, {"eventId", media}, {"caption", "подпись"}});
  auto caption = peer_waits({{"body", "* подпись"}});
  EXPECT_TRUE(same(caption["relation"], OJson{{"rel_type", "m.replace"}, {"event_id", media}})) << caption;
  EXPECT_TRUE(same(clear_relation(caption["event_id"]), caption["relation"]));

  // The homeserver aggregates them.
  auto of_first = related(first);
  for (const auto& id : {edit["event_id"], thread["event_id"], reaction["event_id"]})
    EXPECT_TRUE(of_first.count(id.get<std::string>())) << id;
  EXPECT_TRUE(related(media).count(caption["event_id"].get<std::string>()));

  // The peer was notified of the messages but not of the edits.
  auto pushed = peer.call(test_ctx(60s), "notifications");
  ASSERT_TRUE(pushed.ok()) << pushed.error().message;
  std::set<std::string> notified;
  for (const auto& n : (*pushed)["notifications"]) notified.insert(n.value("event_id", ""));
  EXPECT_TRUE(notified.count(first));
  EXPECT_TRUE(notified.count(reply["event_id"].get<std::string>()));
  EXPECT_FALSE(notified.count(edit["event_id"].get<std::string>()));
  EXPECT_FALSE(notified.count(caption["event_id"].get<std::string>()));

  // The peer's edit and thread reply: we read their relations.
  auto peer_text = peer.call(test_ctx(60s), "send_text", {{"room", room}, {"body", "от пира"}});
  ASSERT_TRUE(peer_text.ok()) << peer_text.error().message;
  const std::string theirs = (*peer_text)["event_id"];
  const OJson peer_edit_rel{{"rel_type", "m.replace"}, {"event_id", theirs}};
  const OJson peer_thread_rel{{"rel_type", "m.thread"}, {"event_id", theirs}};
  auto peer_edit = peer.call(test_ctx(60s), "send_event",
                             {{"room", room}, {"type", "m.room.message"},
                              {"content", {{"msgtype", "m.text"}, {"body", "* от пира!"},
                                           {"m.new_content", {{"msgtype", "m.text"}, {"body", "от пира!"}}},
                                           {"m.relates_to", peer_edit_rel}}}});
  auto peer_thread = peer.call(test_ctx(60s), "send_event",
                               {{"room", room}, {"type", "m.room.message"},
                                {"content", {{"msgtype", "m.text"}, {"body", "ветка пира"},
                                             {"m.relates_to", peer_thread_rel}}}});
  ASSERT_TRUE(peer_edit.ok() && peer_thread.ok());
  for (const auto& [sent, rel] : {std::pair{*peer_edit, peer_edit_rel}, std::pair{*peer_thread, peer_thread_rel}}) {
    const std::string id = sent["event_id"];
    std::optional<matrix::Event> clear;
    ASSERT_TRUE(eventually([&] {
      auto e = matrix::get_event(test_ctx(), *alice, room_id, *matrix::EventId::parse(id));
      if (e.ok() && e->decrypted) clear = *e->decrypted;
      return clear.has_value();
    }, 45s)) << id;
    EXPECT_TRUE(same(clear->content()["m.relates_to"], rel)) << id;
  }
}

// A deleted message of an encrypted room is gone, not undecryptable: no row in the paged
// history nor in the live timeline's next snapshot, and no unable-to-decrypt cause for it.
TEST_F(SendIntegration, ADeletedEncryptedMessageIsNoUndecryptableOne) {
  PeerRoom pr = peer_room("redactpeer");
  ASSERT_TRUE(pr.peer && !HasFailure());
  const std::string room = pr.room;
  ok("send_message", {{"roomId", room}, {"body", "удалю"}});
  auto got = pr.peer->call(test_ctx(60s), "wait_message", {{"room", room}, {"body", "удалю"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  const std::string doomed = (*got)["event_id"];
  auto has_row = [&](const OJson& rows) {
    for (const auto& r : rows)
      if (r.value("id", "") == doomed) return true;
    return false;
  };
  auto last_snapshot = [&]() {
    OJson out;
    for (const auto& e : h.shell.events())
      if (e.event == "timeline-snapshot") out = e.payload;
    return out;
  };
  auto sub = call("room_timeline_subscribe", {{"roomId", room}});
  ASSERT_TRUE(sub.ok) << sub.error();
  ASSERT_TRUE(eventually([&] { return has_row(sub.value) || has_row(last_snapshot()["messages"]); }, 20s));
  ASSERT_TRUE(has_row(ok("room_timeline", {{"roomId", room}})["messages"]));

  ok("redact_event", {{"roomId", room}, {"eventId", doomed}});
  EXPECT_TRUE(eventually([&] {
    auto snap = last_snapshot();
    return snap.contains("messages") && !has_row(snap["messages"]);
  }, 20s)) << last_snapshot().dump();
  auto rows = ok("room_timeline", {{"roomId", room}})["messages"];
  EXPECT_FALSE(has_row(rows)) << rows.dump();

  // A message whose key the peer withholds from us is reported (past the hook's delay for
  // late keys); the deleted one never is.
  auto withheld = pr.peer->call(test_ctx(60s), "withhold", {{"room", room}, {"body", "не для тебя"}});
  ASSERT_TRUE(withheld.ok()) << withheld.error().message;
  const std::string utd = (*withheld)["event_id"];
  std::set<std::string> reported;
  EXPECT_TRUE(eventually([&] {
    (void)call("room_timeline", {{"roomId", room}});
    for (const auto& c : crypto::drain_utd_causes()) reported.insert(c.value("eventId", ""));
    return reported.count(utd) > 0;
  }, 30s));
  EXPECT_FALSE(reported.count(doomed));
}

// Saving and forwarding out of a truly encrypted room (the peer's, both sides with their
// engines): the saved room is plain, so the copy of an encrypted file is re-uploaded plain;
// once the saved room is found encrypted the file is encrypted again under a new key and the
// copy goes out encrypted; a forward into another encrypted room keeps the file as it is and
// the peer reads it.
TEST_F(SendIntegration, SavingAndForwardingOutOfAnEncryptedRoom) {
  auto peer = JsPeer::start(test_ctx(60s), m_hs.base_url, "savepeer");
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  auto peer_user = matrix::tesths::register_user(test_ctx(), m_hs, "savepeer");
  ASSERT_TRUE(peer_user.ok());
  ASSERT_TRUE((*peer)->call(test_ctx(60s), "login", {{"user", peer_user->user_id}, {"password", peer_user->password}})
                  .ok());
  auto open_encrypted = [&](const std::string& name) {
    auto created = (*peer)->call(test_ctx(60s), "create_room", {{"name", name}, {"invite", {m_alice.user_id}}});
    EXPECT_TRUE(created.ok()) << created.error().message;
    const std::string room = (*created)["room_id"];
    EXPECT_TRUE(matrix::join_room(test_ctx(), *alice, room).ok());
    wait_joined(room);
    EXPECT_TRUE(eventually([&] {
      auto r = (*sync::rooms_for(test_ctx(), alice))->room(room);
      return r && r->info().encryption_state() == matrix::sync::EncryptionState::Encrypted;
    }));
    return room;
  };
  const std::string room = open_encrypted("источник");
  const std::string other = open_encrypted("куда переслать");

  auto text = (*peer)->call(test_ctx(60s), "send_event",
                            {{"room", room}, {"type", "m.room.message"},
                             {"content", {{"msgtype", "m.text"}, {"body", "секрет для Избранного"}}}});
  ASSERT_TRUE(text.ok()) << text.error().message;
  const std::string secret = "содержимое шифрованного файла";
  auto [cipher, info] = *matrix::crypto::encrypt_attachment(matrix::crypto::as_bytes(secret));
  auto up = matrix::upload_media(test_ctx(), *alice, matrix::crypto::as_text(cipher), "application/octet-stream");
  ASSERT_TRUE(up.ok());
  auto file = (*peer)->call(test_ctx(60s), "send_event",
                            {{"room", room}, {"type", "m.room.message"},
                             {"content", {{"msgtype", "m.file"}, {"body", "план.txt"},
                                          {"info", {{"mimetype", "text/plain"}, {"size", secret.size()}}},
                                          {"file", info.to_json(up->str())}}}});
  ASSERT_TRUE(file.ok()) << file.error().message;
  const std::string text_id = (*text)["event_id"], file_id = (*file)["event_id"];

  const std::string saved = ok("ensure_saved_room", {{"create", true}, {"session", m_nonce}}).get<std::string>();
  auto forward = [&](const std::string& event, const std::string& dst, bool to_saved) {
    return call("forward_event", {{"srcRoomId", room}, {"eventId", event}, {"dstRoomId", dst}, {"saved", to_saved},
                                  {"signed", false}, {"session", m_nonce}});
  };
  // The source events are read from the homeserver and decrypted here; wait until they can be.
  ASSERT_TRUE(eventually([&] { return forward(text_id, saved, true).ok; }, 45s));
  auto save_file = forward(file_id, saved, true);
  ASSERT_TRUE(save_file.ok) << save_file.error();

  // Alice's copies in her saved room, newest first, as her engine reads them.
  auto copies = [&]() {
    matrix::MessagesOptions o;
    o.limit = 20;
    auto m = matrix::get_messages(test_ctx(), *alice, *matrix::RoomId::parse(saved), o);
    std::vector<matrix::TimelineEvent> out;
    if (m.ok())
      for (auto& e : m->chunk)
        if (e.effective().type() == "m.room.message") out.push_back(e);
    return out;
  };
  auto plain_copies = copies();
  ASSERT_EQ(plain_copies.size(), 2u);
  EXPECT_EQ(plain_copies[1].effective().content()["body"], "секрет для Избранного");
  const auto plain_file = plain_copies[0].effective().content();
  EXPECT_FALSE(plain_file.contains("file"));
  auto plain_bytes = matrix::download_media(test_ctx(), *alice, *matrix::parse_mxc_uri(plain_file["url"].get<std::string>()));
  ASSERT_TRUE(plain_bytes.ok());
  EXPECT_EQ(plain_bytes->bytes, secret);

  // Another client made the saved room encrypted: the file is encrypted again, under its own key.
  ASSERT_TRUE(matrix::send_state_event(test_ctx(), *alice, *matrix::RoomId::parse(saved), "m.room.encryption", "",
                                       matrix::Json{{"algorithm", "m.megolm.v1.aes-sha2"}})
                  .ok());
  ASSERT_TRUE(eventually([&] {
    auto r = (*sync::rooms_for(test_ctx(), alice))->room(saved);
    return r && r->info().encryption_state() == matrix::sync::EncryptionState::Encrypted;
  }));
  auto again = forward(file_id, saved, true);
  ASSERT_TRUE(again.ok) << again.error();
  auto now = copies();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].event.type(), "m.room.encrypted") << "the copy went out encrypted";
  const auto enc_copy = now[0].effective().content();
  EXPECT_FALSE(enc_copy.contains("url"));
  ASSERT_TRUE(enc_copy.contains("file"));
  EXPECT_NE(enc_copy["file"]["url"], up->str());
  EXPECT_NE(enc_copy["file"]["key"]["k"], info.to_json(up->str())["key"]["k"]);
  auto new_info = matrix::crypto::EncryptedFileInfo::from_json(enc_copy["file"]);
  ASSERT_TRUE(new_info.ok());
  auto new_cipher = matrix::download_media(test_ctx(), *alice, *matrix::parse_mxc_uri(enc_copy["file"]["url"].get<std::string>()));
  ASSERT_TRUE(new_cipher.ok());
  EXPECT_NE(new_cipher->bytes, secret);
  auto opened = matrix::crypto::decrypt_attachment(matrix::crypto::as_bytes(new_cipher->bytes), *new_info);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(matrix::crypto::as_text(*opened), secret);

  // A forward into another encrypted room keeps the file as it is; the peer reads it there.
  auto fwd = forward(file_id, other, false);
  ASSERT_TRUE(fwd.ok) << fwd.error();
  auto got = (*peer)->call(test_ctx(60s), "wait_message", {{"room", other}, {"body", "план.txt"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE((*got)["encrypted"].get<bool>());
  EXPECT_EQ((*got)["content"]["file"]["url"], up->str());
  EXPECT_TRUE((*got)["content"].contains("raveda.quorvel.forwarded_from")) << (*got)["content"];
}

}  // namespace
}  // namespace mvx::send
