#include <gtest/gtest.h>

#include "fake_hs.h"
#include "roomlist_fixture.h"
#include "sync/previews.h"

namespace mvx::sync {
namespace {

using namespace testing;

json msg(const std::string& id, const std::string& sender, json content, int64_t ts, const std::string& type = "m.room.message") {
  return {{"type", type}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)},
          {"room_id", "!r:x"}};
}
json text(const std::string& id, const std::string& sender, const std::string& body, int64_t ts) {
  return msg(id, sender, {{"msgtype", "m.text"}, {"body", body}}, ts);
}
json edit(const std::string& id, const std::string& sender, const std::string& target, const std::string& body, int64_t ts) {
  return msg(id, sender,
             {{"msgtype", "m.text"}, {"body", "* " + body},
              {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
              {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}},
             ts);
}
json redacted(json ev) {
  ev["content"] = json::object();
  ev["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
  return ev;
}

class PreviewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_people_config(test_people());
    room_source_cache_clear();
    preview_memos_reset();
  }
  void TearDown() override { reset_people_config(); }

  std::optional<PreviewDto> preview(const std::string& room, bool full = true) {
    return fetch_preview_inner(tctx(), *f.client, *f.rooms, room, full);
  }
  size_t history_requests(const std::string& room) { return hs.count("GET", "/rooms/" + room + "/messages"); }

  FakeHs hs;
  Fixture f{uid("me"), hs.url()};
};

TEST_F(PreviewsTest, LabelsAndSenderPrefixInGroups) {
  const std::string group = rid("group");
  const std::string channel = rid("channel");
  RoomSpec g{.id = group, .joined = {uid("me"), uid("bob"), uid("carol"), uid("dan")}, .name = "G", .bump = 1};
  g.extra_state = {member_ev(uid("bob"), "join", "  Боб  "), member_ev(uid("carol"), "join", "@carol:" + kServer)};
  RoomSpec c{.id = channel, .joined = {uid("me"), uid("bob"), uid("carol")}, .name = "C", .bump = 1};
  c.power_levels = json{{"users_default", 0}, {"events_default", 50}, {"users", {{uid("me"), 100}}}};
  RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("bob")}, .bump = 1};
  f.apply({g, c, dm});

  struct Case {
    json event;
    std::string expected;
  };
  const Case cases[] = {
      {text("$1", uid("bob"), "привет", 10), "Боб: привет"},
      {text("$2", uid("carol"), "hi", 10), "carol: hi"},  // a display name shaped like an id
      {text("$3", uid("me"), "моё", 10), "Вы: моё"},
      {text("$4", uid("zed"), "who", 10), "zed: who"},    // not a stored member
      {msg("$5", uid("bob"), {{"msgtype", "m.image"}, {"body", "caption"}}, 10), "Боб: 📷 Фото"},
      {msg("$6", uid("bob"), {{"msgtype", "m.video"}, {"body", "v"}}, 10), "Боб: 🎥 Видео"},
      {msg("$7", uid("bob"), {{"msgtype", "m.audio"}, {"body", "a"}}, 10), "Боб: 🎤 Аудио"},
      {msg("$8", uid("bob"), {{"msgtype", "m.file"}, {"body", "f"}}, 10), "Боб: 📎 Файл"},
      {msg("$9", uid("bob"), {{"body", "s"}, {"url", "mxc://x/y"}}, 10, "m.sticker"), "Боб: 🖼️ Стикер"},
  };
  for (const auto& cs : cases) {
    hs.set_history(group, {json::array({cs.event})});
    auto p = preview(group);
    ASSERT_TRUE(p) << cs.expected;
    EXPECT_EQ(p->preview, cs.expected);
    EXPECT_EQ(p->last_event_id, cs.event["event_id"]);
    EXPECT_EQ(p->mine, cs.event["sender"] == uid("me"));
  }
  // A channel publication (the sender may post, ordinary members may not) has no prefix; a
  // member's own message in the channel has one.
  hs.set_history(channel, {json::array({text("$c1", uid("me"), "news", 10)})});
  EXPECT_EQ(preview(channel)->preview, "news");
  hs.set_history(channel, {json::array({text("$c2", uid("bob"), "reply", 10)})});
  EXPECT_EQ(preview(channel)->preview, "bob: reply");
  // Two-member rooms never get a prefix, not even "Вы".
  hs.set_history(rid("dm"), {json::array({text("$d1", uid("me"), "x", 10)})});
  EXPECT_EQ(preview(rid("dm"))->preview, "x");
}

TEST_F(PreviewsTest, EditsRedactionsAndEmptyBodies) {
  const std::string room = rid("edits");
  f.apply({RoomSpec{.id = room, .joined = {uid("me"), uid("bob")}, .bump = 4}});

  // Edited twice: the newer edit's text with the message's own time and id.
  hs.set_history(room, {json::array({edit("$e2", uid("bob"), "$m", "second", 30), edit("$e1", uid("bob"), "$m", "first", 20),
                                     text("$m", uid("bob"), "orig", 10)})});
  auto p = preview(room);
  EXPECT_EQ(p->preview, "second");
  EXPECT_EQ(p->ts, 10);
  EXPECT_EQ(p->last_event_id, "$m");

  // An edit by someone else never changes the preview.
  hs.set_history(room, {json::array({edit("$e1", uid("me"), "$m", "forged", 20), text("$m", uid("bob"), "orig", 10)})});
  EXPECT_EQ(preview(room)->preview, "orig");

  // The edited message lies beyond the loaded events: full mode shows the edit as the message,
  // light mode shows the edit event's own body.
  hs.set_history(room, {json::array({edit("$e9", uid("bob"), "$old", "new words", 50)}), json::array()});
  p = preview(room);
  EXPECT_EQ(p->preview, "new words");
  EXPECT_EQ(p->ts, 50);
  EXPECT_EQ(p->last_event_id, "$e9");
  EXPECT_EQ(preview(room, false)->preview, "* new words");

  // Redacted newest: full mode shows the next older one. Light mode skips a redacted message
  // (it has no body) but labels a redacted sticker.
  hs.set_history(room, {json::array({redacted(text("$r", uid("bob"), "gone", 40)), text("$o", uid("bob"), "older", 30)})});
  EXPECT_EQ(preview(room)->preview, "older");
  EXPECT_EQ(preview(room, false)->preview, "older");
  hs.set_history(room, {json::array({redacted(msg("$st", uid("bob"), json::object(), 40, "m.sticker")),
                                     text("$o", uid("bob"), "older", 30)})});
  EXPECT_EQ(preview(room, false)->preview, "🖼️ Стикер");
  EXPECT_EQ(preview(room)->preview, "older");

  // An empty body without edit is skipped; a fractional time reads as 0.
  json frac = text("$f", uid("bob"), "fraction", 0);
  frac["origin_server_ts"] = 12.5;
  hs.set_history(room, {json::array({text("$empty", uid("bob"), "", 40), frac})});
  p = preview(room);
  EXPECT_EQ(p->preview, "fraction");
  EXPECT_EQ(p->ts, 0);
}

TEST_F(PreviewsTest, EncryptedEventsShowTheLabel) {
  const std::string room = rid("enc");
  f.apply({RoomSpec{.id = room, .joined = {uid("me"), uid("bob")}, .bump = 1, .encrypted = true}});
  json with_session = msg("$x", uid("bob"), {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAA"}, {"session_id", "S1"}},
                          10, "m.room.encrypted");
  hs.set_history(room, {json::array({with_session})});
  auto p = preview(room);
  EXPECT_EQ(p->preview, "🔒 Зашифровано");
  EXPECT_EQ(p->utd_session_id, "S1");
  EXPECT_EQ(p->utd_event_id, "$x");
  json without = with_session;
  without["content"].erase("session_id");
  hs.set_history(room, {json::array({without})});
  p = preview(room);
  EXPECT_EQ(p->preview, "🔒 Зашифровано");
  EXPECT_EQ(p->utd_session_id, std::nullopt);
  EXPECT_EQ(p->utd_event_id, std::nullopt);

  // A deleted encrypted message is no undecryptable one: both modes show the older message.
  hs.set_history(room, {json::array({redacted(with_session), text("$o", uid("bob"), "older", 5)})});
  for (bool full : {true, false}) {
    p = preview(room, full);
    EXPECT_EQ(p->preview, "older") << full;
    EXPECT_EQ(p->utd_event_id, std::nullopt) << full;
  }
}

TEST_F(PreviewsTest, BarrenRoomIsRememberedAtItsStamp) {
  const std::string room = rid("barren");
  f.apply({RoomSpec{.id = room, .joined = {uid("me"), uid("bob")}, .bump = 9}});
  json first = json::array();
  for (int i = 0; i < 6; ++i) first.push_back(redacted(text("$a" + std::to_string(i), uid("bob"), "x", 100 - i)));
  json second = json::array({redacted(text("$b0", uid("bob"), "x", 50))});
  hs.set_history(room, {first, second, json::array()});

  auto p = preview(room);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preview, "");
  EXPECT_EQ(p->ts, 0);
  EXPECT_EQ(p->last_event_id, std::nullopt);
  EXPECT_EQ(history_requests(room), 3u);  // first page and two further pages
  EXPECT_TRUE(preview_barren_contains(room));

  p = preview(room);
  EXPECT_EQ(p->preview, "");
  EXPECT_EQ(history_requests(room), 4u);  // only the first page this time

  preview_barren_forget(room);  // a redaction arrived
  (void)preview(room);
  EXPECT_EQ(history_requests(room), 7u);
}

TEST_F(PreviewsTest, ForbiddenRoomsAreNotAskedAgainForAWhile) {
  const std::string room = rid("forbidden");
  const std::string broken = rid("broken");
  f.apply({RoomSpec{.id = room, .joined = {uid("me"), uid("bob")}, .bump = 3},
           RoomSpec{.id = broken, .joined = {uid("me"), uid("bob")}, .bump = 3}});
  hs.fail_history(room, 403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  EXPECT_FALSE(preview(room));
  EXPECT_TRUE(preview_forbidden_contains(room));
  EXPECT_FALSE(preview(room));
  EXPECT_EQ(history_requests(room), 1u);

  // A stale entry (541 s) or one of another stamp asks again.
  preview_forbidden_put_aged(room, 3, 541);
  EXPECT_FALSE(preview(room));
  EXPECT_EQ(history_requests(room), 2u);
  preview_forbidden_put_aged(room, 2, 0);
  hs.clear_history_failure(room);
  hs.set_history(room, {json::array({text("$ok", uid("bob"), "back", 5)})});
  EXPECT_EQ(preview(room)->preview, "back");
  EXPECT_FALSE(preview_forbidden_contains(room));  // a successful read removes the entry

  // A 500 is not remembered.
  hs.fail_history(broken, 500, {{"errcode", "M_UNKNOWN"}, {"error", "boom"}});
  EXPECT_FALSE(preview(broken));
  EXPECT_FALSE(preview(broken));
  EXPECT_EQ(history_requests(broken), 2u);
  EXPECT_FALSE(preview_forbidden_contains(broken));

  // A sync start while the request is out: the refusal belongs to the old generation and is
  // not stored into the emptied memo.
  hs.fail_history(room, 403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  hs.set_on_history([] { preview_memos_reset(); });
  EXPECT_FALSE(preview(room));
  EXPECT_FALSE(preview_forbidden_contains(room));
  hs.set_on_history(nullptr);
  EXPECT_FALSE(preview(room));
  EXPECT_TRUE(preview_forbidden_contains(room));
}

TEST_F(PreviewsTest, DirectChatReadMarks) {
  const std::string room = rid("dmread");
  const std::string bridged = rid("dmbridge");
  RoomSpec dm{.id = room, .joined = {uid("me"), uid("bob")}, .bump = 1};
  dm.heroes = json::array({{{"user_id", uid("bob")}}});
  RoomSpec br{.id = bridged, .joined = {uid("me"), uid("telegram_5")}, .bump = 1};
  br.heroes = json::array({{{"user_id", uid("telegram_5")}}});
  json answer = sync_answer({dm, br});
  answer["extensions"]["receipts"] = {
      {"rooms",
       {{room, {{"type", "m.receipt"}, {"content", {{"$read", {{"m.read", {{uid("bob"), {{"ts", 5}}}}}}}}}}},
        {bridged, {{"type", "m.receipt"}, {"content", {{"$bread", {{"m.read", {{uid("telegram_5"), {{"ts", 5}}}}}}}}}}}}}};
  f.apply(answer);
  hs.set_event("$read", text("$read", uid("me"), "mine", 200));
  hs.set_event("$bread", text("$bread", uid("me"), "mine", 200));

  hs.set_history(room, {json::array({text("$mine", uid("me"), "mine", 200)})});
  auto p = preview(room);
  EXPECT_EQ(p->my_last_ts, 200);
  EXPECT_EQ(p->my_last_event_id, "$mine");
  EXPECT_GE(p->peer_hwm_ts, p->my_last_ts);
  EXPECT_TRUE(p->mine);

  // Light mode computes no read marks.
  p = preview(room, false);
  EXPECT_EQ(p->my_last_ts, 0);
  EXPECT_EQ(p->peer_hwm_ts, 0);

  // The peer's message: nothing to mark.
  hs.set_history(room, {json::array({text("$theirs", uid("bob"), "hi", 300)})});
  p = preview(room);
  EXPECT_EQ(p->my_last_ts, 0);
  EXPECT_EQ(p->peer_hwm_ts, 0);
  EXPECT_FALSE(p->mine);

  // A bridged contact: no read marks.
  hs.set_history(bridged, {json::array({text("$bm", uid("me"), "mine", 200)})});
  p = preview(bridged);
  EXPECT_EQ(p->my_last_ts, 0);
  EXPECT_EQ(p->peer_hwm_ts, 0);
}

TEST_F(PreviewsTest, RoomPreviewsCommandShape) {
  const std::string a = rid("pa");
  const std::string quiet = rid("pquiet");
  f.apply({RoomSpec{.id = a, .joined = {uid("me"), uid("bob")}, .bump = 1},
           RoomSpec{.id = quiet, .joined = {uid("me"), uid("bob")}, .bump = 1}});
  hs.set_history(a, {json::array({text("$1", uid("bob"), "hello", 10)})});
  hs.set_history(quiet, {json::array()});
  EXPECT_EQ(room_previews(tctx(), *f.client, *f.rooms, {}), app::Json::array());

  auto out = room_previews(tctx(), *f.client, *f.rooms, {a, a, rid("unknown"), "not a room id", quiet});
  ASSERT_EQ(out.size(), 3u);
  size_t with_a = 0;
  for (const auto& p : out) {
    if (p["id"] == a) {
      ++with_a;
      EXPECT_EQ(p["preview"], "hello");
    } else {
      EXPECT_EQ(p["id"], quiet);
      const app::Json expected = {{"id", quiet}, {"preview", ""}, {"ts", 0}, {"lastEventId", nullptr},
                                  {"utdEventId", nullptr}, {"utdSessionId", nullptr}, {"myLastTs", 0},
                                  {"peerHwmTs", 0}, {"myLastEventId", nullptr}, {"mine", false}};
      EXPECT_EQ(p, expected);
    }
  }
  EXPECT_EQ(with_a, 2u);
}

TEST_F(PreviewsTest, PageHasCandidate) {
  EXPECT_FALSE(page_has_candidate({}));
  EXPECT_FALSE(page_has_candidate({redacted(text("$1", uid("a"), "x", 1)), edit("$2", uid("a"), "$1", "y", 2)}));
  EXPECT_FALSE(page_has_candidate({json{{"type", "m.room.message"}, {"content", json::object()}}}));
  EXPECT_TRUE(page_has_candidate({json{{"type", "m.whatever"}, {"content", {{"k", 1}}}}}));
}

}  // namespace
}  // namespace mvx::sync
