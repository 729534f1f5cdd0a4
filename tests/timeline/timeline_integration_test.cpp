// The timeline commands against the real homeserver: two users talk (messages, edits,
// reactions, replies, thread replies) and the history pages back through 200 events in order;
// threads; pins under concurrent changes; clearing one's own history; server search; event
// content; link previews; the optional session check of the account's commands.
#include <future>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "app/error_mappers.h"
#include "platform/http/http.h"
#include "platform/http/test_server.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/media.h"
#include "platform/matrix/receipts_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/proxy_requests.h"
#include "support/wait_until.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"
#include "timeline/commands.h"
#include "timeline/receipts.h"
#include "timeline/synapse_users.h"
#include "timeline/url_preview.h"

namespace mvx::timeline {
namespace {

using namespace matrix;
using namespace matrix::sync;
using matrix::tesths::test_ctx;
using OJ = nlohmann::ordered_json;

using testing::row_with_body;
using testing::User;

class TimelineIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
  }
  void TearDown() override { (void)clear_faults(); }

  RoomId shared_room(User& a, User& b, bool encrypted = false) { return testing::shared_room(a, b, encrypted); }

  // Rules of the stack's fault proxy. The proxy is shared with the other tests of the run, and
  // those that set no faults hold no lock on it (this binary's TLS runs among them): a test
  // removes only the rules it added itself, never the whole list.
  bool add_fault(const matrix::Json& rule) {
    auto added = m_control.post_json(test_ctx(), m_hs.proxy_url + "/__fault", rule);
    if (!added.ok() || !added->contains("id")) return false;
    m_rules.push_back((*added)["id"].dump());
    return true;
  }
  bool clear_faults() {
    bool ok = true;
    for (const auto& id : m_rules) {
      http::Request del;
      del.method = "DELETE";
      del.url = m_hs.proxy_url + "/__fault/" + id;
      ok = m_control.send(test_ctx(), del).ok() && ok;
    }
    m_rules.clear();
    return ok;
  }
  // Whether a rule this test added is still on the proxy.
  bool fault_listed(const std::string& id) {
    auto rules = m_control.get_json(test_ctx(), m_hs.proxy_url + "/__fault");
    if (!rules.ok() || !rules->contains("rules")) return false;
    for (const auto& r : (*rules)["rules"])
      if (r.contains("id") && r["id"].dump() == id) return true;
    return false;
  }

  http::Client m_control;
  std::vector<std::string> m_rules;  // ids of the rules this test added

  tesths::Homeserver m_hs;
};

TEST_F(TimelineIntegration, ConversationAndHistoryPagedBackInOrder) {
  User alice(m_hs, "tl_alice");
  User bob(m_hs, "tl_bob");
  const RoomId room = shared_room(alice, bob);

  const std::string root = alice.text(room, "корень");
  const std::string edited = bob.text(room, "черновик");
  bob.send(room, {{"msgtype", "m.text"}, {"body", "* готово"}, {"m.new_content", {{"msgtype", "m.text"}, {"body", "готово"}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", edited}}}});
  alice.send(room, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", edited}, {"key", "👍"}}}}, "m.reaction");
  bob.send(room, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", edited}, {"key", "👍"}}}}, "m.reaction");
  bob.send(room, {{"msgtype", "m.text"}, {"body", "> <" + alice.id() + "> корень\n\nответ"},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", root}}}}}});
  std::vector<std::string> thread_replies;
  for (int i = 0; i < 3; ++i)
    thread_replies.push_back((i % 2 ? alice : bob).send(
        room, {{"msgtype", "m.text"}, {"body", "в ветке " + std::to_string(i)},
               {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", root}}}}));

  auto first = alice.call("room_timeline", {{"roomId", room.str()}});
  ASSERT_TRUE(first.ok) << first.error();
  const OJ& rows = first.value["messages"];
  const OJ* e = row_with_body(rows, "готово");
  ASSERT_TRUE(e) << rows.dump(1);
  EXPECT_TRUE((*e)["edited"].get<bool>());
  EXPECT_EQ((*e)["reactions"][0]["count"], 2);
  EXPECT_TRUE((*e)["reactions"][0]["mine"].get<bool>());
  const OJ* reply = row_with_body(rows, "\nответ");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["replyTo"]["eventId"], root);
  EXPECT_EQ((*reply)["replyTo"]["body"], "корень");
  EXPECT_EQ((*reply)["replyTo"]["sender"], alice.id());
  EXPECT_EQ((*reply)["senderName"], bob.in.user.localpart);
  const OJ* in_thread = row_with_body(rows, "в ветке 1");
  ASSERT_TRUE(in_thread);
  EXPECT_EQ((*in_thread)["threadRoot"], root);
  EXPECT_TRUE((*in_thread)["mine"].get<bool>());

  auto roots = alice.call("room_thread_roots", {{"roomId", room.str()}});
  ASSERT_TRUE(roots.ok) << roots.error();
  ASSERT_EQ(roots.value.size(), 1u);
  EXPECT_EQ(roots.value[0]["rootEventId"], root);
  EXPECT_EQ(roots.value[0]["count"], 3);
  auto rel = bob.call("thread_relations", {{"roomId", room.str()}, {"eventId", root}});
  ASSERT_TRUE(rel.ok) << rel.error();
  std::set<std::string> got;
  for (const auto& r : rel.value) {
    got.insert(r["eventId"].get<std::string>());
    EXPECT_EQ(r["inReplyTo"], root);
  }
  EXPECT_EQ(got, std::set<std::string>(thread_replies.begin(), thread_replies.end()));

  // 200 numbered messages, then page back to the start of the room.
  for (int i = 0; i < 200; ++i) (i % 3 ? alice : bob).text(room, "n" + std::to_string(i));
  std::vector<int> numbers;
  std::optional<std::string> from;
  for (int pages = 0; pages < 40; ++pages) {
    OJ args{{"roomId", room.str()}};
    if (from) args["from"] = *from;
    auto a = alice.call("room_timeline", args);
    ASSERT_TRUE(a.ok) << a.error();
    std::vector<int> stretch;
    for (const auto& r : a.value["messages"]) {
      const std::string body = r["body"];
      if (body.size() > 1 && body[0] == 'n' && std::isdigit(static_cast<unsigned char>(body[1])))
        stretch.push_back(std::stoi(body.substr(1)));
    }
    numbers.insert(numbers.begin(), stretch.begin(), stretch.end());
    if (a.value["end"].is_null()) break;
    from = a.value["end"].get<std::string>();
  }
  ASSERT_EQ(numbers.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(numbers[i], i);
}

TEST_F(TimelineIntegration, PinsSurviveConcurrentChanges) {
  User alice(m_hs, "tl_pin_a");
  User bob(m_hs, "tl_pin_b");
  const RoomId room = shared_room(alice, bob);
  auto empty = alice.call("room_pinned", {{"roomId", room.str()}});
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(empty.value.dump(), R"({"known":true,"ids":[],"reason":null})");

  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(alice.text(room, "m" + std::to_string(i)));
  std::vector<std::future<testutil::Answer>> calls;
  for (const auto& id : ids) calls.push_back(alice.h.start("set_pinned", {{"roomId", room.str()}, {"eventIds", {id}}, {"pinned", true}}));
  for (auto& f : calls) {
    auto a = f.get();
    EXPECT_TRUE(a.ok) << a.error();
  }
  auto all = alice.call("room_pinned", {{"roomId", room.str()}});
  std::set<std::string> pinned(all.value["ids"].begin(), all.value["ids"].end());
  EXPECT_EQ(pinned, std::set<std::string>(ids.begin(), ids.end()));

  calls.clear();
  calls.push_back(alice.h.start("set_pinned", {{"roomId", room.str()}, {"eventIds", {ids[0], ids[1]}}, {"pinned", false}}));
  calls.push_back(alice.h.start("set_pinned", {{"roomId", room.str()}, {"eventIds", {ids[2]}}, {"pinned", false}, {"session", alice.nonce()}}));
  for (auto& f : calls) EXPECT_TRUE(f.get().ok);
  auto after = alice.call("room_pinned", {{"roomId", room.str()}});
  std::set<std::string> left(after.value["ids"].begin(), after.value["ids"].end());
  EXPECT_EQ(left, std::set<std::string>(ids.begin() + 3, ids.end()));  // pins land in the order the lock gave

  // Unchanged lists write nothing; refusals.
  auto same = alice.call("set_pinned", {{"roomId", room.str()}, {"eventIds", {ids[5]}}, {"pinned", true}});
  EXPECT_EQ(same.value["ids"], after.value["ids"]);
  EXPECT_EQ(alice.call("set_pinned", {{"roomId", room.str()}, {"eventIds", OJ::array()}, {"pinned", true}}).error(),
            "список пуст — нечего закреплять или откреплять");
  EXPECT_EQ(alice.call("set_pinned", {{"roomId", room.str()}, {"eventIds", {"nope"}}, {"pinned", true}}).error(),
            "непригодный идентификатор события (nope)");
  EXPECT_TRUE(alice.call("set_pinned", {{"roomId", room.str()}, {"eventIds", {ids[3]}}, {"pinned", false}, {"session", "999999"}})
                  .error()
                  .starts_with("STALE_SESSION: "));
  EXPECT_EQ(alice.call("room_pinned", {{"roomId", "!unknown:" + m_hs.server_name}}).error(), "комната не найдена");
  EXPECT_EQ(alice.call("room_timeline", {{"roomId", "!unknown:" + m_hs.server_name}}).error(), "комната не найдена");
  EXPECT_EQ(alice.call("room_timeline", {{"roomId", "no-room"}}).error(), RoomId::parse("no-room").error().message);
  EXPECT_EQ(alice.call("redact_event", {{"roomId", room.str()}, {"eventId", "nope"}}).error(),
            EventId::parse("nope").error().message);
}

TEST_F(TimelineIntegration, ClearHistoryRedactsOnlyOwnMessages) {
  User alice(m_hs, "tl_clr_a");
  User bob(m_hs, "tl_clr_b");
  const RoomId room = shared_room(alice, bob);
  const std::string bobs = bob.text(room, "от Боба");
  for (int i = 0; i < 5; ++i) alice.text(room, "от Алисы " + std::to_string(i));
  const std::string reaction =
      alice.send(room, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", bobs}, {"key", "👍"}}}}, "m.reaction");
  // An own encrypted reaction that cannot be decrypted stays too.
  const std::string enc_reaction = alice.send(
      room, {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "x"}, {"session_id", "s"},
             {"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", bobs}, {"key", "🎉"}}}}, "m.room.encrypted");

  auto cleared = alice.call("clear_history", {{"roomId", room.str()}, {"session", alice.nonce()}});
  ASSERT_TRUE(cleared.ok) << cleared.error();
  EXPECT_EQ(cleared.value, 5);
  auto again = alice.call("clear_history", {{"roomId", room.str()}});
  EXPECT_EQ(again.value, 0);

  MessagesOptions opt;
  opt.limit = 50;
  auto page = get_messages(test_ctx(), bob.client(), room, opt);
  ASSERT_TRUE(page.ok());
  for (const auto& e : page->chunk) {
    const auto& ev = e.event;
    const std::string id = ev.event_id().value_or("");
    if (id == bobs || id == reaction || id == enc_reaction) {
      EXPECT_FALSE(ev.is_redacted()) << id;
    }
    if (ev.type() == "m.room.message" && ev.sender() == alice.id()) {
      EXPECT_TRUE(ev.is_redacted()) << id;
    }
  }

  // One message by event id; Bob may not redact Alice's.
  const std::string last = alice.text(room, "последнее");
  EXPECT_FALSE(bob.call("redact_event", {{"roomId", room.str()}, {"eventId", last}}).ok);
  EXPECT_EQ(bob.call("redact_event", {{"roomId", room.str()}, {"eventId", "last"}}).error().empty(), false);
  auto redacted = alice.call("redact_event", {{"roomId", room.str()}, {"eventId", last}});
  ASSERT_TRUE(redacted.ok) << redacted.error();
  EXPECT_TRUE(redacted.value.is_null());
}

// Rate limits are waited out and retried; redactions that still fail are reported, not counted
// as done. Alice talks to the homeserver through the stack's fault proxy.
TEST_F(TimelineIntegration, ClearHistoryWaitsOutRateLimitsAndReportsFailures) {
  ASSERT_FALSE(m_hs.proxy_url.empty());
  User alice(m_hs, "tl_clrf_a", m_hs.proxy_url);
  User bob(m_hs, "tl_clrf_b");
  const RoomId room = shared_room(alice, bob);
  for (int i = 0; i < 3; ++i) alice.text(room, "раз " + std::to_string(i));
  auto fault = [&](matrix::Json rule) {
    rule["method"] = "PUT";
    rule["path_prefix"] = "/_matrix/client/v3/rooms/";
    ASSERT_TRUE(add_fault(rule));
  };
  // More 429s than the client retries by itself: the command waits and tries again.
  fault({{"kind", "rate_limit"}, {"retry_after_ms", 200}, {"count", 6}});
  auto cleared = alice.call("clear_history", {{"roomId", room.str()}});
  EXPECT_TRUE(cleared.ok) << cleared.error();
  EXPECT_EQ(cleared.value, 3);
  ASSERT_TRUE(clear_faults());

  for (int i = 0; i < 3; ++i) alice.text(room, "два " + std::to_string(i));
  fault({{"kind", "status"}, {"status", 500}, {"body", {{"errcode", "M_UNKNOWN"}, {"error", "boom"}}}, {"count", 2}});
  auto partial = alice.call("clear_history", {{"roomId", room.str()}});
  EXPECT_FALSE(partial.ok);
  EXPECT_EQ(partial.error(), "история очищена не полностью: удалено 1, не удалось удалить 2");
  ASSERT_TRUE(clear_faults());
  // The rest is redacted by the next call.
  auto rest = alice.call("clear_history", {{"roomId", room.str()}});
  EXPECT_EQ(rest.value, 2) << rest.error();
}

// Event loads that the homeserver answers only after the bounds: the receipt resolver's 6 s
// and my_read_receipts' 10 s. A lookup cut by its bound remembers nothing of its own; the
// resolver leaves the 60 s negative entry and says so, my_read_receipts names the rooms it left
// out, and neither keeps the event as missing for 10 minutes.
TEST_F(TimelineIntegration, ReceiptTimesCutByTheirBoundsComeBackSoon) {
  ASSERT_FALSE(m_hs.proxy_url.empty());
  User alice(m_hs, "tl_rcpt_a", m_hs.proxy_url);
  User bob(m_hs, "tl_rcpt_b");
  const RoomId room = shared_room(alice, bob);
  const std::string read_by_bob = bob.text(room, "первое");
  const std::string read_by_alice = bob.text(room, "второе");
  bob.text(room, "третье");
  ASSERT_TRUE(send_receipt(test_ctx(), bob.client(), room, *EventId::parse(read_by_bob), ReceiptType::Read).ok());
  ASSERT_TRUE(send_receipt(test_ctx(), alice.client(), room, *EventId::parse(read_by_alice), ReceiptType::Read).ok());
  const std::string unread = bob.text(room, "непрочитанное");
  // Synced up to bob's last message, so nothing alice holds carries the time of the event her
  // receipt is on: only the homeserver knows it.
  ASSERT_TRUE(alice.sync_until([&] {
    auto r = alice.rooms->room(room.str());
    if (!r || !r->info().latest_event || matrix::string_member(*r->info().latest_event, "event_id") != unread)
      return false;
    auto theirs = r->info().receipt("m.read", "", bob.id());
    auto mine = r->info().receipt("m.read", "", alice.id());
    return theirs && theirs->event_id == read_by_bob && mine && mine->event_id == read_by_alice &&
           r->info().unread_messages > 0;
  }));

  const matrix::Json slow_events{{"kind", "delay"}, {"ms", 15000}, {"method", "GET"},
                                 {"path_prefix", "/_matrix/client/v3/rooms/" + app::pct(room.str()) + "/event/"}};
  ASSERT_TRUE(add_fault(slow_events));
  const std::string slow_rule = m_rules.back();

  ::testing::internal::CaptureStderr();
  auto first = alice.call("room_read_receipts", {{"roomId", room.str()}});
  ASSERT_TRUE(first.ok) << first.error();
  ASSERT_EQ(first.value.size(), 1u);
  EXPECT_TRUE(first.value[0]["event_ts"].is_null()) << first.value.dump();  // shown at the receipt's own time
  for (int i = 0; i < 200 && receipt_resolve_running(room.str()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(receipt_resolve_running(room.str()));
  const auto cut_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto entry = mvx::sync::receipt_ts_entry(read_by_bob);
  ASSERT_TRUE(entry && std::holds_alternative<mvx::sync::ReceiptTsMissing>(*entry));
  const int64_t left = std::get<mvx::sync::ReceiptTsMissing>(*entry).expires_at_ms - cut_at;
  EXPECT_GT(left, 50000);
  EXPECT_LE(left, kAbortNegativeMs);

  auto mine = alice.call("my_read_receipts", {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mine.ok) << mine.error();
  // Both lookups met the slow homeserver only while the rule was in force.
  ASSERT_TRUE(fault_listed(slow_rule)) << "the delay rule left the proxy before the lookups ended";
  for (const auto& row : mine.value) EXPECT_NE(row["room_id"], room.str());
  EXPECT_FALSE(mvx::sync::receipt_ts_entry(read_by_alice).has_value());
  EXPECT_NE(log.find("[receipts] " + room.str() +
                     ": фоновый резолв позиций не уложился в потолок — остаток в короткий негатив-кэш"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[receipts] my_read_receipts: комнат с непрочитанным без ответа: 1 (предел 200 комнат, 10 с)"), std::string::npos) << log;

  // Once the homeserver answers in time, the next call has the room's time.
  ASSERT_TRUE(clear_faults());
  auto again = alice.call("my_read_receipts", {});
  ASSERT_TRUE(again.ok) << again.error();
  auto event = get_event(test_ctx(), alice.client(), room, *EventId::parse(read_by_alice));
  ASSERT_TRUE(event.ok());
  bool found = false;
  for (const auto& row : again.value)
    if (row["room_id"] == room.str()) {
      found = true;
      EXPECT_EQ(row["ts"], *event->event.origin_server_ts());
    }
  EXPECT_TRUE(found) << again.value.dump();
}

// An account switch while a destructive command waits on its read: the command took its client
// at the start, finds another client in the slot before its write and stops without writing.
TEST_F(TimelineIntegration, DestructiveCommandsStopWhenTheAccountChangesMidway) {
  ASSERT_FALSE(m_hs.proxy_url.empty());
  User alice(m_hs, "tl_sw_a", m_hs.proxy_url);
  User bob(m_hs, "tl_sw_b");
  const RoomId room = shared_room(alice, bob);
  const std::string own = alice.text(room, "моё");
  const std::string in_room = "/_matrix/client/v3/rooms/" + app::pct(room.str());
  struct Case {
    const char* cmd;
    OJ args;
    std::string slow_read;  // path prefix under the room
    std::string write;      // method and path prefix of the write that must not happen
  };
  const Case cases[] = {
      {"clear_history", {{"roomId", room.str()}}, "/messages", "PUT " + in_room + "/redact/"},
      {"set_pinned", {{"roomId", room.str()}, {"eventIds", {own}}, {"pinned", true}},
       "/state/m.room.pinned_events", "PUT " + in_room + "/state/"},
      {"mark_read", {{"roomId", room.str()}}, "/messages", "POST " + in_room + "/receipt/"},
  };
  for (const auto& c : cases) {
    session::set_client(alice.h.state, alice.in.client);
    ASSERT_TRUE(clear_faults());
    ASSERT_TRUE(matrix::tesths::clear_proxy_requests(test_ctx(), m_hs.proxy_url).ok());
    ASSERT_TRUE(add_fault({{"kind", "delay"}, {"ms", 1500}, {"method", "GET"}, {"path_prefix", in_room + c.slow_read}}));
    auto running = alice.h.start(c.cmd, c.args);
    // The command waits on its slow read (the proxy holds it) ...
    ASSERT_TRUE(testutil::wait_for_proxy_request(m_hs.proxy_url, [&](const matrix::Json& r) {
      return testutil::held_by_proxy(r, in_room + c.slow_read);
    })) << c.cmd << ": the slow read never came";
    session::set_client(alice.h.state, bob.in.client);  // ... when the user switches accounts
    auto answer = running.get();
    EXPECT_FALSE(answer.ok) << c.cmd;
    EXPECT_TRUE(answer.error().starts_with("STALE_SESSION: ")) << c.cmd << ": " << answer.error();
    // A write would have reached the proxy before the command answered.
    auto log = matrix::tesths::proxy_requests(test_ctx(), m_hs.proxy_url);
    ASSERT_TRUE(log.ok());
    for (const auto& r : (*log)["requests"]) {
      const std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      EXPECT_FALSE(line.starts_with(c.write)) << c.cmd << " wrote " << line;
    }
  }
  session::set_client(alice.h.state, alice.in.client);
  auto page = get_messages(test_ctx(), bob.client(), room, MessagesOptions{});
  ASSERT_TRUE(page.ok());
  for (const auto& e : page->chunk)
    if (e.event.event_id() == own) {
      EXPECT_FALSE(e.event.is_redacted());
    }
}

// Preview pictures are read no further than their 4 MiB: a picture of exactly that size is
// inlined, one byte more stops the download at the bound and the card says the picture failed.
TEST_F(TimelineIntegration, PreviewPicturesUpToTheirLimit) {
  User alice(m_hs, "tl_pic_a");
  const std::string png_head("\x89PNG\r\n\x1a\n", 8);
  auto picture = [&](size_t size) { return png_head + std::string(size - png_head.size(), '\0'); };
  auto exact = upload_media(test_ctx(), alice.client(), picture(kPreviewImageMaxBytes), "image/png");
  auto over = upload_media(test_ctx(), alice.client(), picture(kPreviewImageMaxBytes + 1), "image/png");
  ASSERT_TRUE(exact.ok() && over.ok());
  auto got = download_media(test_ctx(), alice.client(), *exact, kPreviewImageMaxBytes);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->bytes.size(), kPreviewImageMaxBytes);
  auto cut = download_media(test_ctx(), alice.client(), *over, kPreviewImageMaxBytes);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(http::body_too_large(cut.error())) << cut.error().message;

  // The same through a card: the homeserver fetched the page's picture into its media store.
  testutil::TestServer site([&](const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    if (r.target.starts_with("/big.png")) {
      reply.headers = {{"Content-Type", "image/png"}};
      reply.body = picture(kPreviewImageMaxBytes + 1);
    } else {
      reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      reply.body = "<html><head><meta property=\"og:image\" content=\"/big.png\"></head><body>x</body></html>";
    }
    return reply;
  });
  auto preview = alice.call("url_preview", {{"url", site.url("/big")}});
  ASSERT_TRUE(preview.ok) << preview.error();
  ASSERT_TRUE(preview.value.is_object()) << preview.value.dump();
  EXPECT_TRUE(preview.value["image"].is_null());
  EXPECT_TRUE(preview.value["imageFailed"].get<bool>());
}

TEST_F(TimelineIntegration, SearchContentAndPreview) {
  User alice(m_hs, "tl_srch_a");
  User bob(m_hs, "tl_srch_b");
  const RoomId room = shared_room(alice, bob);
  const RoomId secret = shared_room(alice, bob, true);
  const std::string word = "zebrafinch" + std::to_string(std::random_device()() % 100000);
  const std::string hit = bob.text(room, "look: " + word);
  alice.send(room, {{"msgtype", "m.file"}, {"body", "f"}, {"filename", word + ".pdf"}});
  bob.send(secret, {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", word}, {"session_id", "s"}}, "m.room.encrypted");

  // The homeserver's search index is written in the background: wait for the hit.
  std::optional<testutil::Answer> found;
  testutil::wait_until([&] {
    found = alice.call("search_messages", {{"query", " " + word + " "}});
    return !found->ok || !found->value.empty();
  }, testutil::kLoadedMachineWait, std::chrono::milliseconds(250));
  ASSERT_TRUE(found->ok) << found->error();
  ASSERT_GE(found->value.size(), 1u) << found->value.dump();
  const OJ& h0 = found->value.back();
  EXPECT_EQ(h0["eventId"], hit);
  EXPECT_EQ(h0["roomId"], room.str());
  EXPECT_FALSE(h0["mine"].get<bool>());
  EXPECT_FALSE(h0["authorHidden"].get<bool>());
  for (const auto& h : found->value) EXPECT_NE(h["roomId"], secret.str());  // the server cannot read it

  // The mail-card marker of a message, with its HTML sanitised.
  const std::string card = "<!--morvex_mail_card:{\"m\":1}-->";
  const std::string mail = bob.send(room, {{"msgtype", "m.text"}, {"body", "mail"}, {"format", "org.matrix.custom.html"},
                                           {"formatted_body", "<p onclick=\"x()\">Письмо</p>" + card}});
  auto content = alice.call("get_event_content_json", {{"roomId", room.str()}, {"eventId", mail}, {"includeHtml", true}});
  ASSERT_TRUE(content.ok) << content.error();
  EXPECT_EQ(OJ::parse(content.value.get<std::string>()), (OJ{{"html", "<p>Письмо</p>" + card}, {"marker", card}}));
  EXPECT_EQ(alice.call("get_event_content_json", {{"roomId", room.str()}, {"eventId", hit}}).value, R"({"html":"","marker":""})");
  auto reaction = alice.send(room, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", hit}, {"key", "x"}}}}, "m.reaction");
  EXPECT_EQ(alice.call("get_event_content_json", {{"roomId", room.str()}, {"eventId", reaction}}).error(), "не message-событие");

  // A link preview through the homeserver, with its picture inlined.
  const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  testutil::TestServer site([&](const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    if (r.target.starts_with("/pic.gif")) {
      reply.headers = {{"Content-Type", "image/gif"}};
      reply.body = gif;
    } else {
      reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      reply.body = "<html><head><meta property=\"og:title\" content=\" Заголовок \">"
                   "<meta property=\"og:image\" content=\"/pic.gif\"></head><body>x</body></html>";
    }
    return reply;
  });
  auto preview = alice.call("url_preview", {{"url", site.url("/page?a=1&b=2")}});
  ASSERT_TRUE(preview.ok) << preview.error();
  EXPECT_EQ(preview.value["url"], site.url("/page?a=1&b=2"));
  EXPECT_EQ(preview.value["title"], "Заголовок");
  EXPECT_TRUE(preview.value["image"].get<std::string>().starts_with("data:image/gif;base64,")) << preview.value.dump();
  EXPECT_FALSE(preview.value["imageFailed"].get<bool>());
}

// The cases computed from the room's members, with every member synced and with the lazy
// members of the application's own sync.
class TimelineMembers : public TimelineIntegration, public ::testing::WithParamInterface<testutil::MemberSync> {};
INSTANTIATE_TEST_SUITE_P(Members, TimelineMembers, testutil::kMemberSyncs, testutil::member_sync_name);

// Rows and replies carry the senders' display names as the local store holds them, and the
// localpart of a sender it does not hold. Alice first syncs the room after bob and carol
// spoke, so a lazy sync brings her carol's member event (the last sender's) and not bob's.
TEST_P(TimelineMembers, RowsAndRepliesNameTheirSenders) {
  User alice(m_hs, "tl_nm_a", {}, GetParam());
  User bob(m_hs, "tl_nm_b", {}, GetParam());
  User carol(m_hs, "tl_nm_c", {}, GetParam());
  ASSERT_TRUE(set_display_name(test_ctx(), bob.client(), "Борис").ok());
  ASSERT_TRUE(set_display_name(test_ctx(), carol.client(), "Кира").ok());
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  opt.invite = {*UserId::parse(bob.id()), *UserId::parse(carol.id())};
  auto room = create_room(test_ctx(), alice.client(), opt);
  ASSERT_TRUE(room.ok()) << room.error().message;
  ASSERT_TRUE(join_room(test_ctx(), bob.client(), room->str()).ok());
  ASSERT_TRUE(join_room(test_ctx(), carol.client(), room->str()).ok());
  const std::string asked = bob.text(*room, "вопрос Бориса");
  carol.send(*room, {{"msgtype", "m.text"}, {"body", "> <" + bob.id() + "> вопрос Бориса\n\nответ Киры"},
                     {"m.relates_to", {{"m.in_reply_to", {{"event_id", asked}}}}}});
  ASSERT_TRUE(alice.knows(*room));

  auto page = alice.call("room_timeline", {{"roomId", room->str()}});
  ASSERT_TRUE(page.ok) << page.error();
  const OJ& rows = page.value["messages"];
  const OJ* question = row_with_body(rows, "вопрос Бориса");
  const OJ* answer = row_with_body(rows, "\nответ Киры");
  ASSERT_TRUE(question && answer) << rows.dump(1);
  const std::string bob_name = GetParam() == testutil::MemberSync::Full ? "Борис" : bob.in.user.localpart;
  EXPECT_EQ((*question)["senderName"], bob_name);
  EXPECT_EQ((*answer)["senderName"], "Кира");
  EXPECT_EQ((*answer)["replyTo"]["senderName"], bob_name);
  EXPECT_EQ((*answer)["replyTo"]["sender"], bob.id());
}

}  // namespace
}  // namespace mvx::timeline
