// The send commands of a signed-in client whose homeserver is an in-process stub: what goes
// over the wire (the encoded transaction id, the typing notices the throttle lets out), the
// order of the DLP note and the verdict, and the refusal to send in clear into an encrypted
// room while no encryption engine is installed, nor an attachment into a room once seen encrypted.
#include <atomic>

#include <gtest/gtest.h>

#include "platform/http/test_server.h"
#include "platform/shell/user_files.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "platform/matrix/room_actions.h"
#include "support/stub_engine.h"
#include "support/stub_signed_in.h"

namespace mvx::send {
namespace {

using nlohmann::json;
const std::string kMe = "@me:stub.example";
const std::string kPlain = "!plain:stub.example";
const std::string kEnc = "!secret:stub.example";
// Encrypted in the store, but the server answers 404 for its m.room.encryption.
const std::string kLiar = "!liar:stub.example";
// Not encrypted in the store; the server answers 200 {} (a redacted m.room.encryption).
const std::string kRedacted = "!redacted:stub.example";
// Not encrypted in the store; the server answers a bare 404 (no M_NOT_FOUND) for its encryption.
const std::string kBare = "!bare:stub.example";
// Not encrypted in the store; the server answers M_NOT_FOUND until a file has been uploaded,
// and an m.room.encryption from then on: the room turns encrypted during the upload.
const std::string kFlip = "!flip:stub.example";

json room(bool encrypted) { return testutil::stub_room(kMe, encrypted); }

class StubSend : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) {
      testutil::Reply rep;
      rep.headers = {{"Content-Type", "application/json"}};
      rep.body = r.target.find("/send/") != std::string::npos ? R"({"event_id":"$sent"})" : "{}";
      if (r.target.find("/upload") != std::string::npos) {
        rep.body = R"({"content_uri":"mxc://stub.example/up"})";
        uploaded = true;
      }
      const bool encryption = r.target.find("m.room.encryption") != std::string::npos;
      if (encryption && (r.target.find("plain") != std::string::npos || r.target.find("liar") != std::string::npos ||
                         (r.target.find("flip") != std::string::npos && !uploaded))) {
        rep.status = 404;
        rep.body = R"({"errcode":"M_NOT_FOUND","error":"not found"})";
      }
      if (encryption && r.target.find("flip") != std::string::npos && uploaded)
        rep.body = R"({"algorithm":"m.megolm.v1.aes-sha2"})";
      if (encryption && r.target.find("bare") != std::string::npos) {
        rep.status = 404;
        rep.headers = {{"Content-Type", "text/html"}};
        rep.body = "<html>Not Found</html>";
      }
      if (r.target.find("/members") != std::string::npos) rep.body = R"({"chunk":[]})";
      return rep;
    });
    client = testutil::stub_signed_in(h.state, server->url(""), dir.path() / "store", kMe,
                                      {{kPlain, room(false)}, {kEnc, room(true)}, {kLiar, room(true)},
                                       {kRedacted, room(false)}, {kBare, room(false)}, {kFlip, room(false)}});
  }
  void TearDown() override { testutil::stub_sign_out(h.state); }

  std::vector<testutil::ReceivedRequest> requests_with(std::string_view part) const {
    return testutil::requests_with(*server, part);
  }

  std::atomic<bool> uploaded{false};
  testutil::TempDir dir;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  testutil::DispatchHarness h;
};

TEST_F(StubSend, TheCallersIdIsOneEncodedSegmentAndTheNoteComesBeforeTheVerdict) {
  const std::string nonce = std::to_string(*session::current_client_nonce(h.handle));
  auto a = h.call("send_message", {{"roomId", kPlain}, {"body", "hi"}, {"txn", "a/b?c#d%e"}, {"session", nonce}});
  ASSERT_TRUE(a.ok) << a.error();
  auto puts = requests_with("/send/m.room.message/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(puts[0].target.ends_with("/send/m.room.message/a%2Fb%3Fc%23d%25e")) << puts[0].target;
  EXPECT_EQ(json::parse(puts[0].body), (json{{"msgtype", "m.text"}, {"body", "hi"}}));

  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "dlp-egress");
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, (nlohmann::ordered_json{{"kind", "text"}, {"label", nullptr}, {"roomId", kPlain},
                                                         {"size", 2}}));
  EXPECT_EQ(events[1].event, "send-verdict");
  EXPECT_EQ(events[1].payload["outcome"], "sent");
  EXPECT_EQ(events[1].payload["txn"], "a/b?c#d%e");

  // Signed publications carry the mark.
  ASSERT_TRUE(h.call("send_message", {{"roomId", kPlain}, {"body", "s"}, {"signed", true}, {"session", nonce}}).ok);
  EXPECT_EQ(json::parse(requests_with("/send/m.room.message/").back().body)["raveda.quorvel.signed"], true);
}

TEST_F(StubSend, CallbacksTakeCounterIdsAndStayOutOfEncryptedRooms) {
  for (int i = 0; i < 2; ++i) {
    auto a = h.call("send_button_callback", {{"roomId", kPlain}, {"eventId", "$card"}, {"data", "pressed"}});
    ASSERT_TRUE(a.ok) << a.error();
  }
  auto sent = requests_with("/send/raveda.quorvel.callback/mvx");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].target, sent[1].target);
  EXPECT_NE(sent[0].target.find("/rooms/%21plain%3Astub.example/"), std::string::npos) << sent[0].target;
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer token");
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"data", "pressed"}, {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$card"}}}}));
  auto refused = h.call("send_button_callback", {{"roomId", kEnc}, {"eventId", "$card"}, {"data", "x"}});
  EXPECT_EQ(refused.error(), "комната зашифрована — callback не отправляется (анти-leak)");
  EXPECT_EQ(requests_with("/send/raveda.quorvel.callback/").size(), 2u);
}

TEST_F(StubSend, TypingNoticesAreThrottledPerRoom) {
  auto typing = [&](bool on) { return h.call("send_typing", {{"roomId", kPlain}, {"typing", on}}); };
  ASSERT_TRUE(typing(true).ok);
  ASSERT_TRUE(typing(true).ok);   // within 3 s: nothing sent
  ASSERT_TRUE(typing(false).ok);  // an "on" is showing: stop it
  ASSERT_TRUE(typing(false).ok);  // nothing showing: nothing sent
  auto sent = requests_with("/typing/");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"typing", true}, {"timeout", 4000}}));
  EXPECT_EQ(json::parse(sent[1].body)["typing"], false);
  ASSERT_TRUE(typing(true).ok);  // the stop cleared the record
  EXPECT_EQ(requests_with("/typing/").size(), 3u);
}

TEST_F(StubSend, NothingGoesInClearIntoAnEncryptedRoomWithoutTheEngine) {
  const std::string nonce = std::to_string(*session::current_client_nonce(h.handle));
  auto a = h.call("send_message", {{"roomId", kEnc}, {"body", "secret"}, {"txn", "e1"}, {"session", nonce}});
  EXPECT_EQ(a.error(), "шифрование ещё не готово — отправка отменена");
  auto r = h.call("send_reaction", {{"roomId", kEnc}, {"eventId", "$x"}, {"key", "k"}});
  EXPECT_EQ(r.error(), "шифрование ещё не готово — отправка отменена");
  EXPECT_TRUE(requests_with("/send/").empty());
  for (auto& e : h.shell.events()) EXPECT_NE(e.event, "dlp-egress");
  auto v = h.shell.events().back();
  EXPECT_EQ(v.payload["txn"], "e1");
  EXPECT_EQ(v.payload["outcome"], "rejected");
}

// A room the store knows as encrypted stays encrypted when the server answers 404 for its
// m.room.encryption, and one the store does not know as encrypted whose encryption event was
// redacted (200 {}) is encrypted too: the upload and the event follow one decision, so the file
// is uploaded encrypted and its "file" record (with the key) goes out inside a Megolm event.
TEST_F(StubSend, AnAttachmentAndItsEventFollowOneEncryptionDecision) {
  auto engine = testutil::install_stub_engine(client, dir.path() / "engine");
  const std::string nonce = std::to_string(*session::current_client_nonce(h.handle));
  const std::string plaintext = "секретное вложение";
  const std::filesystem::path file = dir.path() / "plan.txt";
  testutil::write_file(file, plaintext);
  for (const auto& room : {kLiar, kRedacted}) {
    auto media = h.call("send_media", {{"roomId", room}, {"filename", "a.txt"}, {"mimeType", "text/plain"},
                                       {"data", session::base64_encode(plaintext)}, {"session", nonce}});
    ASSERT_TRUE(media.ok) << room << ": " << media.error();
  }
  auto path = h.call("send_file_path", {{"roomId", kLiar}, {"path", shell::picked_files().grant(file)},
                                        {"session", nonce}});
  ASSERT_TRUE(path.ok) << path.error();

  auto uploads = requests_with("/upload");
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& u : uploads) EXPECT_EQ(u.body.find(plaintext), std::string::npos);
  EXPECT_TRUE(requests_with("/send/m.room.message/").empty());
  auto sent = requests_with("/send/m.room.encrypted/");
  ASSERT_EQ(sent.size(), 3u);
  const std::string rooms[] = {kLiar, kRedacted, kLiar};
  for (size_t i = 0; i < sent.size(); ++i) {
    auto content = engine->read(rooms[i], sent[i].body);
    EXPECT_FALSE(content.contains("url")) << content;
    ASSERT_TRUE(content.contains("file")) << content;
    EXPECT_EQ(content["file"]["url"], "mxc://stub.example/up");
  }
}

// Without an engine, a text, an edit or a reaction into a room whose encryption the store has
// not determined yet (just joined) goes in clear only when the server says the room has no
// m.room.encryption (M_NOT_FOUND): a redacted one, or an answer that is no such "no", keeps it back.
TEST_F(StubSend, WithoutTheEngineARoomOfUnknownEncryptionIsAskedFirst) {
  const std::string nonce = std::to_string(*session::current_client_nonce(h.handle));
  struct Case {
    std::string room;
    std::string refusal;  // empty: sent
  };
  const Case cases[] = {
      {kPlain, ""},
      {kRedacted, "шифрование ещё не готово — отправка отменена"},
      {kBare, "не удалось узнать шифрование комнаты: "},
  };
  int txn = 0;
  for (const auto& c : cases) {
    const size_t before = requests_with("/send/").size();
    auto text = h.call("send_message", {{"roomId", c.room}, {"body", "hi"}, {"txn", "t" + std::to_string(++txn)},
                                        {"session", nonce}});
    auto edit = h.call("edit_message", {{"roomId", c.room}, {"eventId", "$orig"}, {"body", "hi!"},
                                        {"txn", "t" + std::to_string(++txn)}, {"session", nonce}});
    auto reaction = h.call("send_reaction", {{"roomId", c.room}, {"eventId", "$orig"}, {"key", "+"}});
    if (c.refusal.empty()) {
      EXPECT_TRUE(text.ok && edit.ok && reaction.ok) << c.room;
      EXPECT_EQ(requests_with("/send/").size(), before + 3) << c.room;
      continue;
    }
    for (const auto* a : {&text, &edit, &reaction}) {
      ASSERT_FALSE(a->ok) << c.room;
      EXPECT_TRUE(a->error().starts_with(c.refusal)) << c.room << ": " << a->error();
    }
    EXPECT_EQ(requests_with("/send/").size(), before) << c.room;
  }
}

// The decision taken before an upload holds to the end: when the room turns encrypted while
// the file goes up, no plain link goes into the room. Without the engine nothing is sent; with
// it the file is uploaded again, encrypted, and only its "file" record goes, inside a Megolm event.
TEST_F(StubSend, ARoomThatTurnsEncryptedDuringTheUploadGetsNoPlainLink) {
  const std::string nonce = std::to_string(*session::current_client_nonce(h.handle));
  const std::string plaintext = "секретное вложение";
  auto media = [&] {
    return h.call("send_media", {{"roomId", kFlip}, {"filename", "a.txt"}, {"mimeType", "text/plain"},
                                 {"data", session::base64_encode(plaintext)}, {"session", nonce}});
  };
  auto refused = media();
  EXPECT_EQ(refused.error(), "шифрование ещё не готово — отправка отменена");
  EXPECT_EQ(requests_with("/upload").size(), 1u);
  EXPECT_TRUE(requests_with("/send/").empty());

  uploaded = false;
  auto engine = testutil::install_stub_engine(client, dir.path() / "engine");
  auto sent = media();
  ASSERT_TRUE(sent.ok) << sent.error();
  auto uploads = requests_with("/upload");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].body.find(plaintext), std::string::npos);
  EXPECT_TRUE(requests_with("/send/m.room.message/").empty());
  auto events = requests_with("/send/m.room.encrypted/");
  ASSERT_EQ(events.size(), 1u);
  auto content = engine->read(kFlip, events[0].body);
  EXPECT_FALSE(content.contains("url")) << content;
  ASSERT_TRUE(content.contains("file")) << content;
}

// Whatever decided the encryption, an event that would go out in clear never carries an
// encrypted file's key.
TEST_F(StubSend, AClearEventNeverCarriesAnEncryptedFilesKey) {
  auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
  auto room_id = *matrix::RoomId::parse(kPlain);
  matrix::Json file{{"url", "mxc://stub.example/f"}, {"key", {{"k", "secret"}}}, {"iv", "x"}, {"v", "v2"}};
  const matrix::Json keyed[] = {
      {{"msgtype", "m.file"}, {"body", "f"}, {"file", file}},
      {{"msgtype", "m.image"}, {"body", "f"}, {"url", "mxc://stub.example/i"}, {"info", {{"thumbnail_file", file}}}},
      {{"msgtype", "m.file"}, {"body", "* f"}, {"m.new_content", {{"msgtype", "m.file"}, {"file", file}}}},
      {{"msgtype", "m.image"}, {"body", "* f"},
       {"m.new_content", {{"msgtype", "m.image"}, {"url", "mxc://stub.example/i"}, {"info", {{"thumbnail_file", file}}}}}},
      {{"msgtype", "m.file"}, {"body", "f"}, {"org.matrix.msc1767.file", file}},
      {{"body", "f"}, {"org.matrix.msc1767.content", matrix::Json::array({{{"body", "f"}}, {{"attachment", file}}})}},
  };
  for (const auto& content : keyed) {
    auto sent = matrix::send_message_event(ctx, *client, room_id, "m.room.message", "t1", content);
    EXPECT_FALSE(sent.ok()) << content;
  }
  EXPECT_TRUE(requests_with("/send/").empty());
  // Into an encrypted room the same content goes out, encrypted.
  auto engine = testutil::install_stub_engine(client, dir.path() / "engine");
  ASSERT_TRUE(matrix::send_message_event(ctx, *client, *matrix::RoomId::parse(kEnc), "m.room.message", "t2", keyed[0]).ok());
  EXPECT_EQ(requests_with("/send/m.room.encrypted/").size(), 1u);
}

}  // namespace
}  // namespace mvx::send
