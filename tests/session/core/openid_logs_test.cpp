// OpenID hand-off and the log upload, against a loopback server playing the homeserver and
// the escrow service.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core_support.h"
#include "test_server.h"
#include "session/base64.h"
#include "session/openid.h"
#include "session/send_logs.h"
#include "support/stub_engine.h"
#include "support/stub_signed_in.h"

namespace mvx::session::coretest {
namespace {

// Drives the OpenID request and the send_logs command over real HTTP and checks both what comes
// back and what went over the wire. One server answers everything: answer() picks a reply by path
// from the status and body fields below, and a test changes those fields between calls to move the
// code onto another path. The server records its requests for the whole test, so counts from
// requests_to() add up over calls. Tests start signed out, and sign_in() or set_client() decides
// which client the calls use. A log goes to the /volq path first and to a Matrix room if that
// fails.
class LoopbackTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) { return answer(r); });
    // The service shares the server with the homeserver and is told apart by its path prefix.
    // volq_url is set before use_homeserver(), and tests that change it or support_room later call
    // use_homeserver() again; keep that order.
    volq_url = server->url("/volq");
    use_homeserver(server->url(""));
  }

  // The branches are tried from top to bottom and the first match wins, so the two encryption
  // branches must stay above the general "/state/" one, which would otherwise answer for them with
  // M_NOT_FOUND. Paths with a user or room id in the middle are matched with find(), the others by
  // prefix.
  testutil::Reply answer(const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    std::lock_guard g(mu);
    if (r.target.starts_with("/volq/v1/logs")) {
      reply.status = volq_status;
      reply.body = "ignored";
    } else if (r.target.find("/openid/request_token") != std::string::npos) {
      reply.status = openid_status;
      reply.body = openid_body;
    } else if (r.target.starts_with("/_matrix/client/v3/joined_rooms")) {
      reply.body = joined ? R"({"joined_rooms":["!support:localhost"]})" : R"({"joined_rooms":[]})";
    } else if (r.target.starts_with("/_matrix/client/v3/join/")) {
      reply.status = join_status;
      reply.body = join_status == 200 ? R"({"room_id":"!support:localhost"})" : R"({"errcode":"M_FORBIDDEN","error":"no"})";
    } else if (r.target.find("/state/m.room.encryption/") != std::string::npos && encryption_bare_404) {
      // The HTML type and body replace the JSON default, so this 404 carries no errcode. That is
      // its one difference from the "/state/" reply below, and the last test depends on it.
      reply.status = 404;
      reply.headers = {{"Content-Type", "text/html"}};
      reply.body = "<html>Not Found</html>";
    } else if (r.target.find("/state/m.room.encryption/") != std::string::npos && support_encrypted) {
      reply.body = R"({"algorithm":"m.megolm.v1.aes-sha2"})";
    } else if (r.target.find("/state/") != std::string::npos) {
      reply.status = 404;
      reply.body = R"({"errcode":"M_NOT_FOUND","error":"no such state"})";
    } else if (r.target.starts_with("/_matrix/media/v3/upload")) {
      reply.body = R"({"content_uri":"mxc://localhost/abc"})";
    } else if (r.target.find("/send/") != std::string::npos) {
      reply.body = R"({"event_id":"$e"})";
    } else {
      reply.status = 404;
      reply.body = R"({"errcode":"M_UNRECOGNIZED","error":"?"})";
    }
    return reply;
  }

  // Matches only the start of the target, so "/_matrix/client/v3/join/" does not pick up
  // joined_rooms. The results are copies in the order the server lists them.
  std::vector<testutil::ReceivedRequest> requests_to(std::string_view prefix) {
    std::vector<testutil::ReceivedRequest> out;
    for (auto& r : server->requests())
      if (r.target.starts_with(prefix)) out.push_back(r);
    return out;
  }

  // The user, device and token given here are the values the tests later look for in headers and
  // bodies.
  void sign_in() { set_client(state(), offline_client(native_session("@alice:hs", "DEVA", "tok-a"))); }

  Result<OpenIdHandoff> mint() { return mint_openid_handoff(test_ctx(), state()); }
  testutil::Answer logs(nlohmann::ordered_json args) { return call("send_logs", std::move(args)); }

  // answer() holds this while it builds a reply. A test that changes the OpenID status and body
  // together takes it too, so no request gets the status of one case with the body of another.
  std::mutex mu;
  int volq_status = 200;
  int openid_status = 200;
  // Leaves out matrix_server_name on purpose, so that the default reply exercises the fallback to
  // configured_server_name().
  std::string openid_body = R"({"access_token":"oid","token_type":"Bearer","expires_in":3600})";
  bool joined = true;
  int join_status = 200;
  bool support_encrypted = false;
  bool encryption_bare_404 = false;
  std::unique_ptr<testutil::TestServer> server;
};

TEST_F(LoopbackTest, OpenIdHandoff) {
  EXPECT_EQ(mint().error().message, kNotSignedIn);
  // A client built without a session is a different case from no client at all: it exists but has
  // no access token, and gets its own error.
  auto bare = matrix::Client::build(test_ctx(), matrix_client_config(h->dir / "bare", std::nullopt));
  set_client(state(), *bare);
  EXPECT_EQ(mint().error().message, "нет токена");

  sign_in();
  auto ok = mint();
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->token, "oid");
  EXPECT_EQ(ok->user_id, "@alice:hs");
  EXPECT_EQ(ok->server_name, configured_server_name()) << "no matrix_server_name in the answer";
  auto reqs = requests_to("/_matrix/client/v3/user/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The user id is one path segment, so "@" and ":" must arrive percent-encoded.
  EXPECT_EQ(reqs[0].target, "/_matrix/client/v3/user/%40alice%3Ahs/openid/request_token");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-a");
  EXPECT_EQ(reqs[0].body, "{}");

  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success with server name "hs.example"
  };
  // A token of the wrong type and a body that is valid JSON but not an object both count as a
  // missing token. The 403 row carries a usable token to show that the status decides before the
  // body is looked at.
  const Case cases[] = {
      {200, R"({"access_token":"oid","matrix_server_name":"hs.example"})", ""},
      {200, R"({"access_token":5})", "openid: нет access_token"},
      {200, R"([1])", "openid: нет access_token"},
      {403, R"({"access_token":"oid"})", "openid HTTP 403"},
      {429, "", "openid HTTP 429"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(mu);
      openid_status = c.status;
      openid_body = c.body;
    }
    auto r = mint();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->server_name, "hs.example");
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  {
    std::lock_guard g(mu);
    openid_status = 200;
    openid_body = "not json";
  }
  // Only the failure is checked here, not its wording.
  EXPECT_FALSE(mint().ok());
}

TEST_F(LoopbackTest, LogHeaderPieces) {
  struct Lines {
    std::string text;
    size_t lines;
  };
  // A newline ends a line and does not open a new one: "a" and "a\n" are both 1, while "a\n\n" is
  // 2 because the second newline ends an empty line.
  for (const Lines& c : {Lines{"", 0}, Lines{"a", 1}, Lines{"a\n", 1}, Lines{"\n", 1}, Lines{"a\nb", 2}, Lines{"a\n\n", 2}})
    EXPECT_EQ(count_log_lines(c.text), c.lines) << c.text;
  const std::string header = log_header("", "", 0);
  EXPECT_TRUE(header.starts_with("📋 Morvex Desktop logs\nВерсия: "));
  // Empty ids keep their labels, and the header ends without a newline; the blank line before the
  // log text is added when the message is put together.
  EXPECT_TRUE(header.ends_with("\nПользователь: \nУстройство: \nСтрок в буфере: 0"));
  EXPECT_EQ(screenshot_name("logs.txt"), "logs.png");
  // Every ".txt" in the name is replaced, not just the last. A name without one, as in the next
  // check, stays as it is.
  EXPECT_EQ(screenshot_name("a.txt.txt"), "a.png.png");
  EXPECT_EQ(screenshot_name("logs.log"), "logs.log");
}

TEST_F(LoopbackTest, LogsGoToTheServiceWhenItAccepts) {
  EXPECT_EQ(logs({{"text", "x"}, {"filename", "l.txt"}}).error(), kNotSignedIn);
  sign_in();
  // Base64 of "hello" with a line break inside, to show that the service gets the string
  // untouched, neither decoded nor unwrapped.
  const std::string wrapped = "aGVs\nbG8=";
  for (int status : {200, 201, 202, 204}) {
    volq_status = status;
    testing::internal::CaptureStderr();
    auto a = logs({{"text", "line1\nline2"}, {"filename", "l.txt"}, {"imageB64", wrapped}});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[send_logs] delivered via VOLQ"), std::string::npos);
    ASSERT_TRUE(a.ok) << status << ": " << a.error();
    EXPECT_TRUE(a.value.is_null());
  }
  auto posts = requests_to("/volq/v1/logs");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].headers["authorization"], "Bearer tok-a");
  auto body = nlohmann::json::parse(posts[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "device_id", "filename", "imageB64", "text"}));
  // nlohmann::json sorts its keys when parsing, so the list above shows only which keys exist. The
  // order actually sent has to be read from the raw body.
  EXPECT_LT(posts[0].body.find("\"build\""), posts[0].body.find("\"text\""));
  EXPECT_EQ(body["imageB64"], wrapped) << "sent as received";
  EXPECT_EQ(body["device_id"], "DEVA");
  // The count in the header is 2: one newline plus an unterminated last line.
  EXPECT_EQ(body["text"], log_header("@alice:hs", "DEVA", 2) + "\n\nline1\nline2");
  // Once the service accepts, the homeserver is not contacted at all, so the log is not delivered
  // twice.
  EXPECT_TRUE(requests_to("/_matrix/").empty());

  logs({{"text", ""}, {"filename", "l.txt"}});
  EXPECT_TRUE(nlohmann::json::parse(requests_to("/volq/v1/logs").back().body)["imageB64"].is_null());
}

TEST_F(LoopbackTest, RefusalsFallBackToTheSupportRoom) {
  sign_in();
  // 300 is the first status past the accepted 2xx range, so it pins the upper edge.
  for (int status : {300, 401, 404, 500}) {
    volq_status = status;
    testing::internal::CaptureStderr();
    auto a = logs({{"text", "t"}, {"filename", "l.txt"}});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(fmt::format("[send_logs] VOLQ вернул {} — fallback", status)),
              std::string::npos);
    ASSERT_TRUE(a.ok) << a.error();
  }
  // Header, text file, no screenshot: one upload and two sends per call.
  EXPECT_EQ(requests_to("/_matrix/media/v3/upload").size(), 4u);
  size_t sends = 0;
  // The room id comes before "/send/", so a prefix match would not find these.
  for (auto& r : server->requests())
    if (r.target.find("/send/m.room.message/") != std::string::npos) ++sends;
  EXPECT_EQ(sends, 8u);
  auto uploads = requests_to("/_matrix/media/v3/upload");
  EXPECT_EQ(uploads[0].headers["content-type"], "text/plain; charset=utf-8");
  // The uploaded file holds the log text alone; the header travels as a message of its own.
  EXPECT_EQ(uploads[0].body, "t");
}

TEST_F(LoopbackTest, ScreenshotInTheFallback) {
  sign_in();
  volq_status = 500;
  // 200 bytes give 268 base64 characters, which the loop below cuts into lines of 76, 76, 76 and
  // 40, each ended by CRLF. The fallback has to drop those breaks before decoding, whereas the
  // service gets them as they are.
  std::string png(200, '\x89');
  std::string b64 = base64_encode(png);
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(logs({{"text", "t"}, {"filename", "logs.txt"}, {"imageB64", wrapped}}).ok);
  testing::internal::GetCapturedStderr();
  auto uploads = requests_to("/_matrix/media/v3/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].headers["content-type"], "image/png");
  EXPECT_EQ(uploads[1].body, png);
  EXPECT_NE(uploads[1].target.find("filename=logs.png"), std::string::npos);

  // Without its padding the screenshot does not decode: logged, and the command still succeeds.
  std::string unpadded = base64_encode("hello");
  while (unpadded.back() == '=') unpadded.pop_back();
  testing::internal::CaptureStderr();
  auto a = logs({{"text", "t"}, {"filename", "logs.txt"}, {"imageB64", unpadded}});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[send_logs] base64 скриншота не декодируется:"),
            std::string::npos);
  EXPECT_TRUE(a.ok) << a.error();
  // Two uploads from the first call plus the text file of this one; the screenshot that failed to
  // decode adds none.
  EXPECT_EQ(requests_to("/_matrix/media/v3/upload").size(), 3u);
}

TEST_F(LoopbackTest, FallbackFailuresAndTheMissingToken) {
  // No access token: the service is never asked and nothing is logged before the fallback.
  auto bare = matrix::Client::build(test_ctx(), matrix_client_config(h->dir / "bare", std::nullopt));
  set_client(state(), *bare);
  testing::internal::CaptureStderr();
  auto a = logs({{"text", "t"}, {"filename", "l.txt"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(a.ok) << "the fallback needs the token as well";
  EXPECT_TRUE(requests_to("/volq/").empty());

  sign_in();
  volq_status = 503;
  {
    // With no joined room the fallback has to try a join, and the 403 makes that fail.
    std::lock_guard g(mu);
    joined = false;
    join_status = 403;
  }
  testing::internal::CaptureStderr();
  a = logs({{"text", "t"}, {"filename", "l.txt"}});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error().find("M_FORBIDDEN"), std::string::npos) << a.error();
  // Just one join in the whole test so far: the call without a token never got this far, and the
  // refused join is not retried.
  EXPECT_EQ(requests_to("/_matrix/client/v3/join/").size(), 1u);
  EXPECT_TRUE(requests_to("/_matrix/media/").empty()) << "nothing posted";

  support_room = "not-a-room";
  use_homeserver(server->url(""));
  testing::internal::CaptureStderr();
  a = logs({{"text", "t"}, {"filename", "l.txt"}});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.ok);

  // Service unreachable.
  testutil::RefusingPort refusing;
  // A refused connection yields no HTTP status, so the log line differs from the one for a
  // rejected upload, but the fallback runs just the same.
  volq_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/volq";
  support_room = "!support:localhost";
  use_homeserver(server->url(""));
  {
    std::lock_guard g(mu);
    // join_status is still 403, so this call can only succeed because the room is already listed
    // as joined and no join is needed.
    joined = true;
  }
  testing::internal::CaptureStderr();
  a = logs({{"text", "t"}, {"filename", "l.txt"}});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[send_logs] VOLQ недоступен ("), std::string::npos);
  EXPECT_TRUE(a.ok) << a.error();
}

// The service cannot be reached and the support room is encrypted: without an engine nothing
// is posted (not even the header); with one the header and both files go out encrypted and
// no upload holds the log text or the screenshot.
TEST_F(LoopbackTest, AnEncryptedSupportRoomGetsTheLogsOnlyEncrypted) {
  testutil::hold_back_encryption_engine();
  // Clears the installer when the test ends. A failed ASSERT returns early, so a plain call at the
  // end could be skipped and leave the setting to later tests.
  struct Release {
    ~Release() { crypto::set_utd_installer_for_tests({}); }
  } release;
  sign_in();
  testutil::RefusingPort refusing;
  volq_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/volq";
  use_homeserver(server->url(""));
  {
    std::lock_guard g(mu);
    support_encrypted = true;
  }
  // The log and the screenshot each contain a readable phrase, so the checks below can search the
  // uploaded bytes for it.
  const std::string text = "[sync] первая строка\n[e2ee] вторая строка\n";
  const std::string png = "\x89PNG\r\n\x1a\nскриншот";
  const nlohmann::ordered_json args = {{"text", text}, {"filename", "logs.txt"}, {"imageB64", base64_encode(png)}};
  testing::internal::CaptureStderr();
  auto refused = logs(args);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.error(), "шифрование ещё не готово — отправка отменена");
  EXPECT_TRUE(requests_to("/_matrix/media/").empty());
  for (auto& r : server->requests()) EXPECT_EQ(r.target.find("/send/"), std::string::npos) << r.target;

  auto client = client_from(state());
  ASSERT_TRUE(client.ok());
  // The engine goes onto the client already in use, so the same arguments that were just refused
  // now go through. It is kept in a variable because it also decrypts the sent events below.
  auto engine = testutil::install_stub_engine(*client, h->dir / "engine");
  testing::internal::CaptureStderr();
  auto sent = logs(args);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent.ok) << sent.error();
  auto uploads = requests_to("/_matrix/media/v3/upload");
  // The refused call uploaded nothing, so both belong to the second one: the log file, then the
  // screenshot.
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    EXPECT_NE(u.body, text);
    EXPECT_EQ(u.body.find("первая строка"), std::string::npos);
    EXPECT_EQ(u.body.find("скриншот"), std::string::npos);
    EXPECT_EQ(u.target.find("filename="), std::string::npos) << "the name stays inside the event";
  }
  std::vector<nlohmann::json> events;
  for (auto& r : server->requests()) {
    // A single plain m.room.message would mean that something bypassed encryption.
    EXPECT_EQ(r.target.find("/send/m.room.message/"), std::string::npos) << r.target;
    if (r.target.find("/send/m.room.encrypted/") != std::string::npos)
      events.push_back(engine->read("!support:localhost", r.body));
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0]["body"].get<std::string>().starts_with("📋 Morvex Desktop logs"));
  EXPECT_EQ(events[1]["msgtype"], "m.file");
  EXPECT_EQ(events[2]["msgtype"], "m.image");
  EXPECT_EQ(events[2]["body"], "logs.png");
  for (size_t i = 1; i < 3; ++i) {
    // In Matrix an encrypted attachment keeps its address inside "file", next to the data needed
    // to decrypt it; a top-level "url" would mark a plain upload.
    EXPECT_FALSE(events[i].contains("url")) << events[i];
    EXPECT_EQ(events[i]["file"]["url"], "mxc://localhost/abc");
  }
}

// Without an engine only the homeserver's own "no such state" (M_NOT_FOUND) says the support
// room is not encrypted: a bare 404 (a proxy, a path not served) posts nothing.
TEST_F(LoopbackTest, ABare404IsNoProofThatTheSupportRoomIsNotEncrypted) {
  testutil::hold_back_encryption_engine();
  struct Release {
    ~Release() { crypto::set_utd_installer_for_tests({}); }
  } release;
  sign_in();
  testutil::RefusingPort refusing;
  volq_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/volq";
  use_homeserver(server->url(""));
  {
    std::lock_guard g(mu);
    // Makes the encryption lookup return the HTML 404. The code cannot tell from it whether the
    // room is encrypted, so it must refuse as it does for an encrypted room.
    encryption_bare_404 = true;
  }
  testing::internal::CaptureStderr();
  auto refused = logs({{"text", "[sync] строка\n"}, {"filename", "logs.txt"}});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(requests_to("/_matrix/media/").empty());
  // Covers the header message too, which would otherwise be the first thing to leave in plain
  // text.
  for (auto& r : server->requests()) EXPECT_EQ(r.target.find("/send/"), std::string::npos) << r.target;
}

}  // namespace
}  // namespace mvx::session::coretest
