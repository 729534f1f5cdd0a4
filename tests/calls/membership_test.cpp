// Membership publishing without a server: the ring and repeat rules over a session of
// publishes, the content written, the wording of failed writes, the room-lock table, and the
// level changes that make a room call-ready.
#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "calls/membership.h"
#include "calls/prepare.h"

namespace mvx::calls {
namespace {

using nlohmann::json;

// Publishes as the command does: decide on the book, then record a successful write.
struct Publisher {
  CallMemberBook book;
  std::optional<PublishPlan> publish(const PublishArgs& a, uint64_t now) {
    auto plan = decide_publish(book, a, now);
    if (plan) {
      auto& rec = book.published.at(member_key(a.room_id, a.call_id));
      rec.last_sent = now;
      rec.notify = plan->notify;
    }
    return plan;
  }
};

std::vector<std::string> many_targets(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("@u" + std::to_string(i) + ":hs");
  return v;
}

TEST(DecidePublish, RingingPhaseThenSilentKeepAlive) {
  Publisher p;
  PublishArgs a{.room_id = "!r:hs", .call_id = "c", .initiator = true, .ring = true, .targets = many_targets(20)};
  const uint64_t t0 = 1'000'000;
  auto first = p.publish(a, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->notify, "ring");
  auto content = call_member_content(a, *first, "DEV", t0);
  EXPECT_EQ(content["org_quorvel_targets"].size(), 20u);
  EXPECT_EQ(content["org_quorvel_notify"], "ring");

  EXPECT_FALSE(p.publish(a, t0 + 10'000));              // still ringing: held back
  auto silent = p.publish(a, t0 + 61'000);               // ringing is over: one silent write
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->notify, "silent");
  EXPECT_FALSE(call_member_content(a, *silent, "DEV", t0 + 61'000).contains("org_quorvel_targets"));
  EXPECT_EQ(call_member_content(a, *silent, "DEV", t0 + 61'000)["org_quorvel_started_ts"], t0);
  EXPECT_FALSE(p.publish(a, t0 + 71'000));               // within 45 s of the last write
  EXPECT_TRUE(p.publish(a, t0 + 61'000 + 46'000));       // keep-alive
}

TEST(DecidePublish, FirstPublishFixesTheRecord) {
  Publisher p;
  PublishArgs a{.room_id = "!r:hs", .call_id = "c", .initiator = true, .ring = false, .targets = {"@b:hs"}};
  auto plan = p.publish(a, 100);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->notify, "silent");
  EXPECT_FALSE(call_member_content(a, *plan, "DEV", 100).contains("org_quorvel_targets"));

  // Later targets, initiator and ring change nothing; video only switches on.
  PublishArgs later = a;
  later.ring = true;
  later.targets = {"@z:hs"};
  later.video = true;
  later.force = true;
  plan = p.publish(later, 200);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->notify, "silent");
  EXPECT_EQ(plan->targets, (std::vector<std::string>{"@b:hs"}));
  EXPECT_TRUE(plan->video);
  later.video = false;
  plan = p.publish(later, 300);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(call_member_content(later, *plan, "DEV", 300)["org_quorvel_video"].get<bool>());

  // Ringing without targets: no targets key at all.
  Publisher q;
  PublishArgs ring{.room_id = "!r:hs", .call_id = "d", .initiator = true, .ring = true};
  plan = q.publish(ring, 100);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->notify, "ring");
  EXPECT_FALSE(call_member_content(ring, *plan, "DEV", 100).contains("org_quorvel_targets"));
}

TEST(DecidePublish, ClockBackwardsAndForce) {
  Publisher p;
  PublishArgs a{.room_id = "!r:hs", .call_id = "c", .initiator = true, .ring = true};
  ASSERT_TRUE(p.publish(a, 100'000));
  // A clock that went back counts as no time passed: still ringing, still held back.
  EXPECT_FALSE(p.publish(a, 50'000));
  a.force = true;
  auto forced = p.publish(a, 101'000);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->notify, "ring");  // forcing within the ring phase rings again
}

TEST(DecidePublish, CarriesTheRoomsHangupCount) {
  CallMemberBook book;
  book.hangups["!r:hs"] = 3;
  auto plan = decide_publish(book, {.room_id = "!r:hs", .call_id = "c"}, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->hangups, 3u);
}

TEST(CallMemberContent, TheKeysOfAJoinedMembership) {
  PublishArgs a{.room_id = "!r:hs", .call_id = "c"};
  PublishPlan plan{.notify = "silent", .started = 42};
  auto c = call_member_content(a, plan, "DEV", 1000);
  EXPECT_EQ(c["application"], "m.call");
  EXPECT_EQ(c["scope"], "m.room");
  EXPECT_EQ(c["device_id"], "DEV");
  EXPECT_EQ(c["expires"], 900000);
  EXPECT_EQ(c["created_ts"], 1000);
  EXPECT_EQ(c["focus_active"], (json{{"type", "livekit"}, {"focus_selection", "oldest_membership"}}));
  EXPECT_EQ(c["foci_preferred"][0]["livekit_alias"], "!r:hs");
  EXPECT_TRUE(c["foci_preferred"][0]["livekit_service_url"].get<std::string>().ends_with("/lk-jwt"));
  EXPECT_FALSE(c.contains("org_quorvel_video"));
  EXPECT_EQ(own_state_key("@a:hs", "DEV"), "_@a:hs_DEV");
}

TEST(DescribeCallMemberError, Texts) {
  EXPECT_EQ(describe_call_member_error(403, "whatever"), std::string(kForbidden403Text));
  EXPECT_EQ(describe_call_member_error(500, "   Internal\n\nerror   "), "сервер отказал (HTTP 500): Internal error");
  EXPECT_EQ(describe_call_member_error(502, " \t "), "сервер отказал (HTTP 502)");
  EXPECT_EQ(describe_call_member_error(0, "connection refused"), "сеть недоступна (connection refused)");
  EXPECT_EQ(describe_call_member_error(0, ""), "сеть недоступна");
  // 300 Cyrillic characters are cut to 120 characters, never inside one.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "ж";
  std::string want = "сервер отказал (HTTP 500): ";
  for (int i = 0; i < 120; ++i) want += "ж";
  EXPECT_EQ(describe_call_member_error(500, long_body), want);
  // Unicode white space separates words too (a no-break space here).
  EXPECT_EQ(describe_call_member_error(500, "a\u00a0\u00a0b"), "сервер отказал (HTTP 500): a b");
}

TEST(RoomLocks, IdleLocksArePrunedPast64) {
  CallMemberBook book;
  for (int i = 0; i < 64; ++i) (void)room_lock_in(book, "!r" + std::to_string(i) + ":hs");
  (void)room_lock_in(book, "!r0:hs");
  EXPECT_EQ(book.room_locks.size(), 64u);  // 64 entries: nothing removed
  (void)room_lock_in(book, "!r64:hs");
  ASSERT_EQ(book.room_locks.size(), 65u);
  // 65 idle entries: all go, then the asked room's lock is made anew.
  (void)room_lock_in(book, "!new:hs");
  EXPECT_EQ(book.room_locks.size(), 1u);

  // A held lock and one somebody keeps a handle to survive the pruning.
  book.room_locks.clear();
  for (int i = 0; i < 65; ++i) book.room_locks["!p" + std::to_string(i) + ":hs"] = std::make_shared<rt::AsyncMutex<>>();
  RoomLock kept = book.room_locks.at("!p1:hs");
  auto held = book.room_locks.at("!p2:hs")->try_lock();
  ASSERT_TRUE(held);
  (void)room_lock_in(book, "!p3:hs");
  EXPECT_EQ(book.room_locks.size(), 3u);
  EXPECT_EQ(book.room_locks.at("!p1:hs"), kept);
  EXPECT_TRUE(book.room_locks.contains("!p2:hs"));
}

rooms::PowerLevelContent levels(json j) {
  auto pl = rooms::PowerLevelContent::parse(j);
  EXPECT_TRUE(pl.ok());
  return *pl;
}

TEST(CallReadyChanges, Table) {
  using C = LevelChanges;
  struct Case {
    const char* name;
    json pl;
    int64_t my;
    C want;
  };
  const C standard = {{"m.room.name", 50},      {"m.room.power_levels", 100}, {"m.room.history_visibility", 100},
                      {"m.room.canonical_alias", 50}, {"m.room.avatar", 50}, {"m.room.tombstone", 100},
                      {"m.room.server_acl", 100}, {"m.room.encryption", 100}};
  const std::vector<Case> cases = {
      {"members may post, high state_default", {{"state_default", 50}, {"events_default", 0}}, 100,
       {{std::string(kCallMemberType), 0}}},
      {"only privileged may post", {{"state_default", 50}, {"events_default", 50}}, 100, {}},
      {"state_default 0", {{"state_default", 0}, {"events_default", 0}}, 100, {}},
      {"explicit already", {{"state_default", 50}, {"events", {{kCallMemberType, 50}}}}, 100, {}},
      {"owner marker, admin", {{"state_default", 0}, {"events_default", 0}, {"events", {{kOwnerMarkerType, 100}}}}, 100,
       standard},
      {"owner marker, moderator",
       {{"state_default", 0}, {"events_default", 0}, {"events", {{kOwnerMarkerType, 100}}}},
       50,
       {{"m.room.name", 50}, {"m.room.canonical_alias", 50}, {"m.room.avatar", 50}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call_ready_changes(levels(c.pl), c.my), c.want) << c.name;
}

}  // namespace
}  // namespace mvx::calls
