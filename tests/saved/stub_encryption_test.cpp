// Forwards and saved copies of an encrypted attachment into a room the store knows as
// encrypted, while the homeserver answers 404 for its m.room.encryption: a room once seen
// encrypted stays encrypted, so the file never reaches the media repository in clear.
#include <gtest/gtest.h>

#include "platform/http/test_server.h"
#include "platform/matrix/crypto/attachment.h"
#include "saved/saved_memo.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/stub_engine.h"
#include "support/stub_signed_in.h"

namespace mvx::saved {
namespace stub_destination {

using nlohmann::json;
const std::string kMe = "@me:stub.example";
const std::string kSource = "!source:stub.example";
// Both encrypted in the store; the server answers 404 for their m.room.encryption.
const std::string kSaved = "!saved:stub.example";
const std::string kOther = "!other:stub.example";
// The upload check searches request bodies for these bytes. In UTF-8 they number 27 (13 Cyrillic
// letters of two bytes and a space), which is also the size the served event states.
const std::string kPlaintext = "секретный план";

json state(const std::string& type, const std::string& key, json content) {
  return testutil::stub_state_event(type, key, std::move(content), kMe);
}

// The marker is added as a JSON boolean because a string "true" or a number 1 does not count as
// one. An unmarked room still gets a create content with its room version.
json room(bool saved) {
  json create{{"room_version", "10"}};
  if (saved) create[std::string(kSavedMarkerKey)] = true;
  return testutil::stub_room(kMe, true, std::move(create));
}

// Signs a client in against a local server whose answers come from answer(), with three rooms
// already in the store. The test then drives the real dispatch command and examines the requests
// the server received.
class StubEncryptedDestination : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source file is really encrypted, so m_file carries a key that opens m_cipher. The
    // forwarding code can therefore recover the plaintext, and finding none of it in an upload
    // means something.
    auto [cipher, info] = *matrix::crypto::encrypt_attachment(matrix::crypto::as_bytes(kPlaintext));
    m_cipher = std::string(matrix::crypto::as_text(cipher));
    m_file = info.to_json("mxc://stub.example/src");
    // Started after m_cipher and m_file are filled, since the handler reads both through this.
    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) { return answer(r); });
    client = testutil::stub_signed_in(h.state, server->url(""), dir.path() / "store", kMe,
                                      {{kSource, room(false)}, {kSaved, room(true)}, {kOther, room(false)}});
    engine = testutil::install_stub_engine(client, dir.path() / "engine");
    // Taken after the sign-in because the nonce is that of the current client; the command
    // receives it as its session argument.
    m_nonce = std::to_string(*session::current_client_nonce(h.handle));
  }
  void TearDown() override { testutil::stub_sign_out(h.state); }

  // Picks the reply by substring of the request target, and the first match wins, so the order of
  // the branches matters. A target that matches none gets an empty JSON object.
  testutil::Reply answer(const testutil::ReceivedRequest& r) {
    testutil::Reply rep;
    rep.headers = {{"Content-Type", "application/json"}};
    const auto& t = r.target;
    auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
    rep.body = "{}";
    if (has("/send/")) {
      rep.body = R"({"event_id":"$sent"})";
    } else if (has("/upload")) {
      // Each upload gets the same URI, so the copies are told apart by their file keys and not by
      // where they are stored.
      rep.body = R"({"content_uri":"mxc://stub.example/up"})";
    } else if (has("/download/")) {
      // The media bytes go out as ciphertext, replacing the JSON content type set above.
      rep.headers = {{"Content-Type", "application/octet-stream"}};
      rep.body = m_cipher;
    } else if (has("m.room.encryption")) {
      // The server denies the encryption state for whichever room is asked about, so a send that
      // trusted this answer over the store would go out unencrypted.
      rep.status = 404;
      rep.body = R"({"errcode":"M_NOT_FOUND","error":"not found"})";
    } else if (has("/event/")) {
      rep.body = json{{"type", "m.room.message"}, {"event_id", "$file"}, {"sender", kMe}, {"room_id", kSource},
                      {"origin_server_ts", 1700000000001},
                      {"content", {{"msgtype", "m.file"}, {"body", "план.txt"},
                                   {"info", {{"mimetype", "text/plain"}, {"size", kPlaintext.size()}}},
                                   {"file", m_file}}}}
                     .dump();
    } else if (has("m.room.create")) {
      // Sent for any room, with the user as sender and the marker set, which is what a creation
      // marker needs to count as the user's own.
      rep.body = state("m.room.create", "", {{"room_version", "10"}, {std::string(kSavedMarkerKey), true}}).dump();
    } else if (has("/members")) {
      // A single joined member, the user, makes the member list read as a room with nobody else in
      // it.
      rep.body = json{{"chunk", json::array({state("m.room.member", kMe, {{"membership", "join"}})})}}.dump();
    } else if (has("/relations/")) {
      rep.body = R"({"chunk":[]})";
    }
    return rep;
  }

  // Declared first so that it is destroyed last, after the client and the engine whose paths lie
  // inside it.
  testutil::TempDir dir;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  std::unique_ptr<testutil::StubEngine> engine;
  testutil::DispatchHarness h;
  std::string m_cipher, m_nonce;
  json m_file;
};

TEST_F(StubEncryptedDestination, ForwardsAndSavedCopiesNeverUploadTheFileInClear) {
  for (const auto& [dst, saved] : {std::pair{kOther, false}, std::pair{kSaved, true}}) {
    // The plain forward runs first and the saved copy second; the checks below rely on that order
    // when they pair requests with rooms.
    auto a = h.call("forward_event", {{"srcRoomId", kSource}, {"eventId", "$file"}, {"dstRoomId", dst},
                                      {"saved", saved}, {"signed", false}, {"session", m_nonce}});
    ASSERT_TRUE(a.ok) << dst << ": " << a.error();
  }
  EXPECT_EQ(testutil::requests_with(*server, "/upload").size(), 1u);  // the saved copy's file, encrypted again
  // The count above keeps this loop from passing with nothing to check.
  for (const auto& u : testutil::requests_with(*server, "/upload")) EXPECT_EQ(u.body.find(kPlaintext), std::string::npos);
  auto sent = testutil::requests_with(*server, "/send/");
  // Fatal on a mismatch, because rooms has two entries and the code below indexes contents at 0
  // and 1.
  ASSERT_EQ(sent.size(), 2u);
  std::vector<json> contents;
  const std::string rooms[] = {kOther, kSaved};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].target.find("/send/m.room.encrypted/"), std::string::npos) << sent[i].target;
    // Reads the encrypted body back as the content for the room it was sent to: index 0 is kOther,
    // index 1 is kSaved.
    contents.push_back(engine->read(rooms[i], sent[i].body));
    EXPECT_FALSE(contents.back().contains("url")) << contents.back();
    ASSERT_TRUE(contents.back().contains("file")) << contents.back();
  }
  // The forward keeps the file as it is; the saved copy has it encrypted again under its own key.
  EXPECT_EQ(contents[0]["file"], m_file);
  EXPECT_NE(contents[1]["file"]["key"], m_file["key"]);
}

}  // namespace stub_destination
}  // namespace mvx::saved
