// Encrypted edits and reactions that cannot be read (their relation is in the clear) shown the
// same way everywhere a room's messages are: the history page, the live chat, the room's
// preview, its unread count and its own notification count. An edit or a reaction is no message of its own, so until a key
// comes it is shown nowhere; other encrypted events stay "encrypted" rows.
#include <gtest/gtest.h>

#include "fake_hs.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "roomlist_fixture.h"
#include "sync/previews.h"
#include "timeline/live.h"
#include "timeline/raw_mapper.h"

namespace mvx::sync {
namespace {

using namespace testing;

json event(const std::string& id, const std::string& sender, int64_t ts, const std::string& type, json content) {
  return {{"type", type}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)}};
}

json sealed(json relation) {
  json c = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgAEnAc"}, {"session_id", "S1"},
            {"sender_key", "K"}, {"device_id", "D"}};
  if (!relation.is_null()) c["m.relates_to"] = std::move(relation);
  return c;
}

// The rows' kinds and bodies, oldest first.
template <class Rows>
std::vector<std::string> shown(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.kind + "|" + r.body);
  return out;
}

TEST(UnreadableRelations, HiddenInBothMappersThePreviewAndTheUnreadCount) {
  struct Case {
    std::string what;
    json relation;  // of the encrypted event, in the clear
    bool shown;     // as an "encrypted" row, the preview and an unread message
  };
  const Case cases[] = {
      {"edit", {{"rel_type", "m.replace"}, {"event_id", "$m"}}, false},
      {"reaction", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}}, false},
      {"plain message", nullptr, true},
      {"thread reply", {{"rel_type", "m.thread"}, {"event_id", "$m"}}, true},
      {"reply", {{"m.in_reply_to", {{"event_id", "$m"}}}}, true},
  };
  FakeHs hs;
  set_people_config(test_people());
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    preview_memos_reset();
    room_source_cache_clear();
    Fixture f{uid("me"), hs.url()};
    const std::string room = rid("r" + std::to_string(++n));
    const json message = event("$m", uid("bob"), 10, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
    const json encrypted = event("$x", uid("bob"), 20, "m.room.encrypted", sealed(cs.relation));
    f.apply({RoomSpec{.id = room, .joined = {uid("me"), uid("bob")}, .timeline = {message, encrypted}, .bump = 1,
                      .encrypted = true}});

    const std::vector<std::string> paged_expected =
        cs.shown ? std::vector<std::string>{"text|hello", "encrypted|🔒 зашифровано"} : std::vector<std::string>{"text|hello"};
    const std::vector<std::string> live_expected =
        cs.shown ? std::vector<std::string>{"text|hello", "encrypted|🔒 Зашифрованное сообщение"}
                 : std::vector<std::string>{"text|hello"};

    // The history page (newest first).
    timeline::RawMapInput in;
    in.own_user_id = uid("me");
    auto paged = timeline::map_raw_events({timeline::OJson::parse(encrypted.dump()), timeline::OJson::parse(message.dump())}, in);
    EXPECT_EQ(shown(paged), paged_expected);

    // The live chat, fed the same events by sync.
    auto built = matrix::timeline::LiveTimelineBuilder(f.rooms, *matrix::RoomId::parse(room))
                     .follow_sync(false)
                     .subscription_timeline_limit(0)
                     .build(tctx());
    ASSERT_TRUE(built.ok()) << built.error().message;
    matrix::sync::RoomUpdate update(*matrix::RoomId::parse(room));
    for (const json& j : {message, encrypted})
      update.timeline.push_back(f.client->resolve_event(tctx(), *matrix::RoomId::parse(room), *matrix::Event::from_json(j)));
    (*built)->apply_sync_update(update);
    EXPECT_EQ(shown(timeline::map_live_items((*built)->items(), uid("me"), false)), live_expected);

    // The preview, in both modes, and the unread count.
    hs.set_history(room, {json::array({encrypted, message})});
    for (bool full : {true, false}) {
      auto p = fetch_preview_inner(tctx(), *f.client, *f.rooms, room, full);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->preview, cs.shown ? std::string(kEncryptedLabel) : "hello") << full;
      EXPECT_EQ(p->last_event_id, cs.shown ? "$x" : "$m") << full;
    }
    EXPECT_EQ(f.room(room).info().unread_messages, cs.shown ? 2 : 1);
    // Nor does it notify where the server sends no counts of its own.
    EXPECT_EQ(f.room(room).info().local_notification_count, cs.shown ? 2 : 1);
  }
  reset_people_config();
}

// A history page holding only reactions that cannot be read has nothing to show: the preview
// looks further back.
TEST(UnreadableRelations, PreviewPagesPastUnreadableReactions) {
  FakeHs hs;
  set_people_config(test_people());
  preview_memos_reset();
  room_source_cache_clear();
  Fixture f{uid("me"), hs.url()};
  const std::string room = rid("reactions");
  f.apply({RoomSpec{.id = room, .joined = {uid("me"), uid("bob")}, .bump = 1, .encrypted = true}});
  json page = json::array();
  for (int i = 0; i < 6; ++i)
    page.push_back(event("$r" + std::to_string(i), uid("bob"), 100 - i, "m.room.encrypted",
                         sealed({{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}})));
  EXPECT_FALSE(page_has_candidate(std::vector<matrix::Json>(page.begin(), page.end())));
  hs.set_history(room, {page, json::array({event("$m", uid("bob"), 10, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}})})});
  auto p = fetch_preview_inner(tctx(), *f.client, *f.rooms, room, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preview, "hello");
  reset_people_config();
}

}  // namespace
}  // namespace mvx::sync
