// The assistant stream through the dispatcher, against the mail backend stand-in
// (tests/infra/mail_standin): the path rule before anything else, the request, the pieces on
// the UI's channel (split characters, invalid bytes, a long answer), a closed channel, and the
// ways a stream fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/utf8.h"
#include "apps/offline_client.h"
#include "apps/talvik_stream.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/standin_process.h"

namespace mvx::apps {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(TalvikDecode, PiecesGiveTheirTextAsSoonAsItCanBeDecoded) {
  // EF BF BD in the expected texts is U+FFFD, the replacement sign. E0 must be followed by a byte
  // from A0 to BF, so in E0 80 neither byte can begin a valid character, and two signs come out.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> texts;  // one per piece
    std::string left;                // pending at the end
  } cases[] = {
      {{"Нач", "\xD0", "\xB2ok"}, {"Нач", "", "вok"}, ""},       // a letter split between pieces
      {{"a\xE2\x82", "\xAC"}, {"a", "€"}, ""},                  // a three-byte sign
      {{"\xF0\x9F", "\x98", "\x80!"}, {"", "", "😀!"}, ""},      // four bytes over three pieces
      {{"x\xFFy"}, {"x\xEF\xBF\xBDy"}, ""},                     // an invalid byte is replaced
      {{"\xE0\x80z"}, {"\xEF\xBF\xBD\xEF\xBF\xBDz"}, ""},       // an overlong start cannot complete
      {{"\xB2"}, {"\xEF\xBF\xBD"}, ""},                         // a lone continuation byte
      {{"end\xD0"}, {"end"}, "\xD0"},                           // the body ends mid-character
  };
  for (const auto& c : cases) {
    // One pending string lives through the whole case, because decode_piece keeps an unfinished
    // character there between calls. With D0 and then B2 "ok", the first call returns nothing and
    // holds D0, and the second joins D0 B2 into one letter.
    std::string pending;
    for (size_t i = 0; i < c.pieces.size(); ++i)
      EXPECT_EQ(app::utf8::decode_piece(pending, c.pieces[i]), c.texts[i]) << "piece " << i << " of " << c.pieces[0];
    // Bytes of a character that the body never finished stay here and are not turned into a
    // replacement sign; what becomes of them is up to the caller.
    EXPECT_EQ(pending, c.left);
  }
}

class TalvikStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mail.url().empty());
    auto s = settings::defaults();
    s.mail_origin = mail.url();
    settings::set_current(s);
    // The limits and the settings are shared by the whole process, so TearDown puts both back;
    // otherwise the 300 ms stall set in the last test would reach tests that run after it.
    saved_limits = talvik_limits();
  }
  void TearDown() override {
    talvik_limits() = saved_limits;
    session::set_client(h.state, nullptr);
    settings::set_current(settings::defaults());
  }
  // Kept out of SetUp so that a test can first see how the command answers without a client.
  void sign_in() {
    auto c = testing::offline_client(h.dir.path() / "store", "@anna:hs");
    ASSERT_TRUE(c);
    session::set_client(h.state, c);
  }
  // Runs the command to its end, with channel 1 for the pieces. Keys in extra are added to the
  // arguments or replace them; when extra is omitted it is null, not an object, and nothing is
  // merged.
  testutil::Answer stream(const std::string& method, const std::string& path, ordered_json extra = {}) {
    ordered_json args{{"method", method}, {"path", path}, {"onEvent", {{"channel", 1u}}}};
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) args[k] = v;
    return h.call("talvik_stream", args, {}, std::chrono::seconds(60));
  }
  // The messages of channel 1, in order.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& ev : h.shell.events())
      if (ev.event == "ipc-channel" && ev.payload["channel"] == 1) out.push_back(ev.payload["message"].get<std::string>());
    return out;
  }
  json control(const std::string& path) { return *http.get_json(Context::background(), mail.url() + path); }
  void script(json answer) {
    ASSERT_TRUE(http.post_json(Context::background(), mail.url() + "/__test/answer", answer).ok());
  }
  void script_pieces(const std::string& path, const std::vector<std::string>& pieces, bool abort = false) {
    // The pieces travel as base64 because a JSON string must be valid UTF-8, and a piece such as a
    // lone D0 is not. The delay between pieces lets them arrive as separate reads, which the
    // expected messages depend on.
    json encoded = json::array();
    for (const auto& p : pieces) encoded.push_back(session::base64_encode(p));
    script({{"path", path}, {"pieces_b64", encoded}, {"piece_delay_ms", 150}, {"abort", abort}});
  }

  testutil::StandinProcess mail{"mail_standin/standin.py"};
  testutil::DispatchHarness h;
  http::Client http;
  TalvikLimits saved_limits;
};

TEST_F(TalvikStream, ThePathRuleComesFirstAndCoversTheQuery) {
  // Nobody is signed in yet, so "forbidden path" here also shows that the rule runs before the
  // session check. The prefix needs its closing slash, two dots are refused even inside a name,
  // and a percent sign is refused in the query too.
  for (const char* path : {"/v1/talvik", "/v1/mail/x", "/v1/talvik/../mail", "/v1/talvik/a..b",
                           "/v1/talvik/x?q=%41", "/v1/talvik/x?up=..", "/v1/talvik/a b"})
    EXPECT_EQ(stream("GET", path).error(), "forbidden path") << path;
  // The bare prefix passes the path rule, so the call gets as far as the missing client.
  EXPECT_EQ(stream("GET", "/v1/talvik/").error(), "не залогинен");
  sign_in();
  for (const char* path : {"/v1/talvik/x?q=%41", "/v1/mail/x"}) EXPECT_EQ(stream("GET", path).error(), "forbidden path");
  auto no_channel = h.call("talvik_stream", {{"method", "GET"}, {"path", "/v1/talvik/x"}, {"onEvent", 5}});
  EXPECT_FALSE(no_channel.ok);
  EXPECT_NE(no_channel.error().find("onEvent"), std::string::npos) << no_channel.error();
  // None of the refused calls reached the backend, including those made after signing in.
  EXPECT_TRUE(control("/__test/requests").empty());
}

TEST_F(TalvikStream, OnlyGetSendsAGetAndABodyGoesOutAsJson) {
  sign_in();
  for (const char* m : {"GET", "POST", "PUT", "get"}) ASSERT_TRUE(stream(m, "/v1/talvik/echo").ok) << m;
  ASSERT_TRUE(stream("POST", "/v1/talvik/echo?x=1", {{"body", R"({"q":"привет"})"}}).ok);
  const auto reqs = control("/__test/requests");
  ASSERT_EQ(reqs.size(), 5u);
  // The method is compared exactly: "PUT" and the lower-case "get" both go out as POST.
  const char* want[] = {"GET", "POST", "POST", "POST", "POST"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(reqs[i]["method"], want[i]) << i;
    EXPECT_EQ(reqs[i]["headers"]["authorization"], "Bearer tok");
  }
  // Request 1 is the POST without a body, and it carries no content type.
  EXPECT_FALSE(reqs[1]["headers"].contains("content-type"));
  // The backend sees the command's path behind /email-api, with the query intact; the scripted
  // paths are written without that prefix.
  EXPECT_EQ(reqs[4]["path"], "/email-api/v1/talvik/echo?x=1");
  EXPECT_EQ(reqs[4]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[4]["body"], R"({"q":"привет"})");
  // the echo answers came as messages, and the command itself answers null
  EXPECT_EQ(messages().size(), 5u);
}

TEST_F(TalvikStream, SplitCharactersWaitAndInvalidBytesAreReplaced) {
  sign_in();
  // Five pieces give four messages. The third completes the letter begun in the second and has its
  // FF replaced; the fourth sends its space at once and holds E2 82 until AC completes the euro
  // sign.
  script_pieces("/v1/talvik/split", {"Начало ", "\xD0", "\xB2\xFF ok", " \xE2\x82", "\xAC конец\xD0"});
  auto a = stream("POST", "/v1/talvik/split");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  // The lone first byte sends nothing; the bytes of the last, unfinished letter are dropped.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Начало ", "в\xEF\xBF\xBD ok", " ", "€ конец"}));
}

TEST_F(TalvikStream, ALongAnswerArrivesInPiecesAndWhole) {
  sign_in();
  const size_t n = 1 << 20;
  auto a = stream("GET", "/v1/talvik/stream/long?bytes=" + std::to_string(n));
  ASSERT_TRUE(a.ok) << a.error();
  auto msgs = messages();
  EXPECT_GT(msgs.size(), 1u);
  std::string joined;
  for (const auto& m : msgs) joined += m;
  // The same text, fetched in one plain request for the same byte count, is the reference for the
  // joined pieces.
  http::Request text_req;
  text_req.url = mail.url() + "/__test/text?bytes=" + std::to_string(n);
  auto expect = http.send(Context::background(), text_req);
  ASSERT_TRUE(expect.ok());
  EXPECT_EQ(joined.size(), expect->body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of about a megabyte;
  // the size check above gives a readable hint first.
  EXPECT_TRUE(joined == expect->body) << "the pieces join into the text sent";
}

TEST_F(TalvikStream, StatusFailuresAndEmptyAnswersSendNothing) {
  sign_in();
  script({{"path", "/v1/talvik/denied"}, {"status", 401}, {"body", "who are you"}});
  // The error holds the status alone; the body "who are you" reaches neither the error nor the
  // channel.
  EXPECT_EQ(stream("GET", "/v1/talvik/denied").error(), "HTTP 401");
  script({{"path", "/v1/talvik/empty"}, {"status", 200}, {"body", ""}});
  auto empty = stream("GET", "/v1/talvik/empty");
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_TRUE(empty.value.is_null());
  auto moved = stream("GET", "/v1/talvik/../test-redirect");
  EXPECT_EQ(moved.error(), "forbidden path");
  script({{"path", "/v1/talvik/moved"}, {"status", 302}, {"headers", {{"Location", control("/__test/elsewhere")["url"]}}}});
  EXPECT_EQ(stream("GET", "/v1/talvik/moved").error(), "HTTP 302");
  EXPECT_TRUE(control("/__test/elsewhere")["requests"].empty()) << "a redirect is never followed";
  EXPECT_TRUE(messages().empty());
}

TEST_F(TalvikStream, AClosedChannelEndsTheCallAtTheNextPiece) {
  sign_in();
  // Started without waiting, since the channel has to be closed while the call is still running.
  auto fut = h.start("talvik_stream", {{"method", "GET"},
                                       {"path", "/v1/talvik/stream/slow?pieces=40&delay_ms=100"},
                                       {"onEvent", {{"channel", 1u}}}});
  // Waiting for the first message makes sure the stream is under way before the channel closes.
  ASSERT_TRUE(h.shell.wait_event("ipc-channel", std::chrono::seconds(10)));
  h.shell.close_channel(1);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = fut.get();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_LT(messages().size(), 40u);
  const auto streams = control("/__test/streams");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0]["finished"]) << "the server was not read to the end";
}

TEST_F(TalvikStream, ABrokenOrStalledBodyFailsAndKeepsWhatWasSent) {
  sign_in();
  script_pieces("/v1/talvik/broken", {"первая часть", " вторая"}, /*abort=*/true);
  auto broken = stream("GET", "/v1/talvik/broken");
  ASSERT_FALSE(broken.ok);
  EXPECT_FALSE(broken.error().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{"первая часть", " вторая"}));

  // Pieces come 1500 ms apart, so a 300 ms limit runs out while waiting for the second one. It is
  // set after the broken stream, which runs under the normal limits.
  talvik_limits().stall = std::chrono::milliseconds(300);
  auto stalled = stream("GET", "/v1/talvik/stream/slow?pieces=3&delay_ms=1500");
  ASSERT_FALSE(stalled.ok);
  EXPECT_TRUE(stalled.error().starts_with("timeout")) << stalled.error();
  const auto all = messages();
  // Two messages are left from the broken stream, so the slow stream's first piece is the third,
  // at index 2.
  ASSERT_EQ(all.size(), 3u) << "the first piece of the slow stream came before the stall";
  EXPECT_EQ(all[2], "часть 0\n");
}

}  // namespace
}  // namespace mvx::apps
