// The room model computed from RoomInfo alone: names, power levels, tags, receipts, unread
// counts and persistence.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/room_update.h"

namespace mvx::matrix::sync {
namespace {

constexpr const char* kMe = "@me:x";

Event ev(Json j) { return *Event::from_json(std::move(j)); }

void set_state(RoomInfo& info, std::string type, std::string key, Json content, std::string sender = "@creator:x") {
  info.state[type][key] = std::make_shared<const Event>(ev({{"type", type}, {"state_key", key}, {"content", content},
                                                            {"sender", sender}, {"event_id", "$" + type + key}}));
}

void member(RoomInfo& info, const std::string& user, const std::string& membership, std::optional<std::string> name = {}) {
  Json c = {{"membership", membership}};
  if (name) c["displayname"] = *name;
  set_state(info, "m.room.member", user, c, user);
}

TEST(RoomDisplayName, FollowsTheNamingRules) {
  struct Case {
    const char* what;
    std::function<void(RoomInfo&)> setup;
    RoomDisplayName want;
  };
  using K = RoomDisplayName::Kind;
  const Case cases[] = {
      {"explicit name", [](RoomInfo& r) { set_state(r, "m.room.name", "", {{"name", " Team "}}); }, {K::Named, "Team"}},
      {"blank name falls to the alias",
       [](RoomInfo& r) {
         set_state(r, "m.room.name", "", {{"name", "\u3000 "}});
         set_state(r, "m.room.canonical_alias", "", {{"alias", "#team:x"}});
       },
       {K::Aliased, "#team:x"}},
      {"invalid alias is ignored",
       [](RoomInfo& r) {
         set_state(r, "m.room.canonical_alias", "", {{"alias", "team"}});
         member(r, kMe, "join");
       },
       {K::Empty, "Empty Room"}},
      {"two others by member names",
       [](RoomInfo& r) {
         member(r, kMe, "join");
         member(r, "@b:x", "join", "Bob");
         member(r, "@a:x", "invite", "Alice");
       },
       {K::Calculated, "Alice and Bob"}},
      {"server heroes and others",
       [](RoomInfo& r) {
         r.heroes = std::vector<RoomHero>{{"@a:x", "Alice", {}}, {"@b:x", {}, {}}, {kMe, "Me", {}}};
         r.joined_count = 10;
         r.invited_count = 2;
       },
       {K::Calculated, "Alice, @b:x and 9 others"}},
      {"one other only",
       [](RoomInfo& r) {
         r.heroes = std::vector<RoomHero>{{"@a:x", "Alice", {}}};
         r.joined_count = 3;
       },
       {K::Calculated, "Alice and 1 other"}},
      {"alone after the others left",
       [](RoomInfo& r) {
         r.heroes = std::vector<RoomHero>{{"@a:x", "Alice", {}}};
         r.joined_count = 1;
         r.invited_count = 0;
       },
       {K::EmptyWas, "Empty Room (was Alice)"}},
      {"same display names are told apart",
       [](RoomInfo& r) {
         member(r, kMe, "join");
         member(r, "@b1:x", "join", "Sam");
         member(r, "@b2:x", "join", "Sam");
       },
       {K::Calculated, "Sam (@b1:x) and Sam (@b2:x)"}},
      {"left room keeps who was there",
       [](RoomInfo& r) {
         r.membership = Membership::Left;
         member(r, kMe, "leave");
         member(r, "@b:x", "leave", "Bob");
       },
       {K::EmptyWas, "Empty Room (was Bob)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoomInfo info;
    info.room_id = "!r:x";
    c.setup(info);
    EXPECT_EQ(info.display_name(kMe), c.want);
  }
}

TEST(RoomPowerLevels, DefaultsTypesAndCreators) {
  auto pl = PowerLevels::from_content(Json::object());
  ASSERT_TRUE(pl.ok());
  EXPECT_EQ(pl->ban, 50);
  EXPECT_EQ(pl->state_default, 50);
  EXPECT_EQ(pl->events_default, 0);
  EXPECT_EQ(pl->invite, 0);
  EXPECT_EQ(pl->event_level("m.room.name", true), 50);
  EXPECT_EQ(pl->event_level("m.room.message", false), 0);

  auto strings = PowerLevels::from_content({{"users", {{"@a:x", "75"}}}, {"kick", "+20"}, {"events", {{"m.x", 5}}}});
  ASSERT_TRUE(strings.ok());
  EXPECT_EQ(strings->user_level("@a:x").value, 75);
  EXPECT_EQ(strings->kick, 20);
  EXPECT_EQ(strings->event_level("m.x", false), 5);

  for (Json bad : {Json{{"ban", 1.5}}, Json{{"users", {{"@a:x", true}}}}, Json{{"events", 3}}, Json{{"kick", "ten"}},
                   Json::array()}) {
    EXPECT_FALSE(PowerLevels::from_content(bad).ok()) << bad.dump();
  }

  // Room version 12: the creator and additional creators hold unlimited power, even unlisted.
  RoomInfo v12;
  set_state(v12, "m.room.create", "", {{"room_version", "12"}, {"additional_creators", {"@co:x", "bad id"}}}, "@c:x");
  set_state(v12, "m.room.power_levels", "", {{"users", {{"@u:x", 100}}}});
  auto levels = v12.power_levels();
  ASSERT_TRUE(levels.ok());
  EXPECT_EQ(levels->user_level("@c:x"), (PowerLevel{kMaxPowerLevel, true}));
  EXPECT_TRUE(levels->user_level("@co:x").unlimited);
  EXPECT_EQ(levels->user_level("@u:x").as_integer(), 100);
  EXPECT_EQ(v12.creators(), (std::vector<std::string>{"@c:x", "@co:x"}));

  // Older versions: the creator is an ordinary user at 100 when there is no event at all.
  RoomInfo v10;
  set_state(v10, "m.room.create", "", {{"room_version", "10"}, {"creator", "@old:x"}}, "@old:x");
  auto old = v10.power_levels();
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->user_level("@old:x"), (PowerLevel{100, false}));
  EXPECT_EQ(old->state_default, 0);
  EXPECT_TRUE(old->user_can_send("@other:x", "m.room.name", true));
  set_state(v10, "m.room.power_levels", "", {{"users", "not an object"}});
  EXPECT_FALSE(v10.power_levels().ok());
}

// The levels are kept with the value, so copies and later changes must each answer from the
// events they hold now.
TEST(RoomPowerLevels, KeptLevelsFollowTheEventsOfEachValue) {
  RoomInfo a;
  set_state(a, "m.room.create", "", {{"room_version", "12"}}, "@c:x");
  set_state(a, "m.room.power_levels", "", {{"users", {{"@u:x", 50}}}});
  ASSERT_EQ(a.power_levels()->user_level("@u:x").value, 50);

  RoomInfo b = a;  // carries what `a` kept
  EXPECT_EQ(b.power_levels()->user_level("@u:x").value, 50);
  set_state(b, "m.room.power_levels", "", {{"users", {{"@u:x", 80}}}});
  EXPECT_EQ(b.power_levels()->user_level("@u:x").value, 80);
  EXPECT_EQ(a.power_levels()->user_level("@u:x").value, 50);

  // A new create event changes who is privileged, with the same power-levels event.
  EXPECT_TRUE(b.power_levels()->user_level("@c:x").unlimited);
  set_state(b, "m.room.create", "", {{"room_version", "10"}, {"creator", "@c:x"}}, "@c:x");
  EXPECT_EQ(b.power_levels()->user_level("@c:x"), (PowerLevel{0, false}));

  // Without the power-levels event: the defaults of a room without one.
  b.state.erase("m.room.power_levels");
  EXPECT_EQ(b.power_levels()->user_level("@c:x"), (PowerLevel{100, false}));
  b = a;
  EXPECT_EQ(b.power_levels()->user_level("@u:x").value, 50);
}

TEST(RoomAccountData, TagsAndMarkedUnread) {
  RoomInfo info;
  EXPECT_FALSE(info.tags().has_value());
  info.account_data["m.tag"] = {{"tags", {{"u.b", {{"order", 0.5}}}, {"m.favourite", {{"order", 0.25}}},
                                          {"u.a", Json::object()}, {"m.lowpriority", {{"order", "1"}}}}}};
  auto tags = info.tags();
  ASSERT_TRUE(tags.has_value());
  std::vector<std::string> names;
  for (const auto& [name, order] : *tags) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"m.favourite", "m.lowpriority", "u.a", "u.b"}));
  EXPECT_EQ(tags->at("m.favourite"), 0.25);
  EXPECT_EQ(tags->at("m.lowpriority"), std::nullopt);

  EXPECT_FALSE(info.marked_unread());
  info.account_data["com.famedly.marked_unread"] = {{"unread", true}};
  EXPECT_TRUE(info.marked_unread());
  info.account_data["m.marked_unread"] = {{"unread", false}};  // the stable type wins
  EXPECT_FALSE(info.marked_unread());
}

TEST(RoomUnread, CountsMessagesAfterTheOwnReceiptOrMessage) {
  RoomInfo info;
  info.room_id = "!r:x";
  SlidingSyncRoom room(*RoomId::parse("!r:x"));
  auto msg = [](const std::string& id, const std::string& sender, Json extra = Json::object()) {
    Json content = {{"msgtype", "m.text"}, {"body", "x"}};
    content.update(extra);
    return ev({{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"content", content}});
  };
  room.timeline.push_back(msg("$1", "@a:x"));
  room.timeline.push_back(msg("$2", kMe));
  room.timeline.push_back(msg("$3", "@a:x"));
  room.timeline.push_back(msg("$4", "@a:x", {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$3"}}}}));
  room.timeline.push_back(ev({{"type", "m.reaction"}, {"event_id", "$5"}, {"sender", "@a:x"}, {"content", Json::object()}}));
  room.timeline.push_back(msg("$6", "@b:x"));
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  RoomUpdate update(*RoomId::parse("!r:x"));
  apply_room(info, std::move(room), {.own_user_id = kMe}, pass, update);
  recompute_unread(info, kMe);
  EXPECT_EQ(info.unread_messages, 2);  // $3 and $6; the edit and the reaction do not count
  EXPECT_EQ(string_member(*info.latest_event, "event_id"), "$6");

  apply_receipts(info, ev({{"type", "m.receipt"}, {"content", {{"$3", {{"m.read", {{kMe, {{"ts", 5}}}}}}}}}}));
  recompute_unread(info, kMe);
  EXPECT_EQ(info.unread_messages, 1);
  EXPECT_EQ(info.receipt("m.read", kUnthreadedReceipt, kMe), (Receipt{"$3", 5}));

  apply_receipts(info, ev({{"type", "m.receipt"},
                           {"content", {{"$6", {{"m.read.private", {{kMe, {{"thread_id", "main"}}}}}}}}}}));
  recompute_unread(info, kMe);
  EXPECT_EQ(info.unread_messages, 0);
  EXPECT_EQ(info.receipt("m.read.private", kMainThreadReceipt, kMe), (Receipt{"$6", std::nullopt}));
}

// Synapse's sliding sync answers zero counts: the room counts locally from the push rules.
TEST(RoomUnread, LocalNotificationCountsFromPushRules) {
  RoomInfo info;
  info.room_id = "!r:x";
  SlidingSyncRoom room(*RoomId::parse("!r:x"));
  room.initial = true;
  auto state = [](std::string type, std::string key, Json content) {
    return ev({{"type", type}, {"state_key", key}, {"content", content}, {"sender", "@a:x"}, {"event_id", "$" + type + key}});
  };
  room.required_state.push_back(state("m.room.member", kMe, {{"membership", "join"}, {"displayname", "Mia"}}));
  room.required_state.push_back(state("m.room.member", "@a:x", {{"membership", "join"}}));
  room.required_state.push_back(state("m.room.member", "@b:x", {{"membership", "join"}}));
  room.required_state.push_back(state("m.room.power_levels", "", {{"users", {{"@a:x", 100}}}}));
  auto msg = [](const std::string& id, const std::string& sender, const std::string& body, Json extra = Json::object()) {
    Json content = {{"msgtype", "m.text"}, {"body", body}};
    content.update(extra);
    return ev({{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"content", content}});
  };
  room.timeline.push_back(msg("$1", "@a:x", "old"));
  room.timeline.push_back(msg("$2", kMe, "mine"));
  room.timeline.push_back(msg("$3", "@a:x", "hello"));
  room.timeline.push_back(msg("$4", "@b:x", "ask mia"));                        // display name: highlights
  room.timeline.push_back(msg("$5", "@b:x", "bot", {{"msgtype", "m.notice"}}));  // notices do not notify
  room.timeline.push_back(msg("$6", "@b:x", "@room hi"));                       // @b may not notify the room
  room.timeline.push_back(msg("$7", "@a:x", "@room hi"));                       // @a may
  room.joined_count = 3;
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  RoomUpdate update(*RoomId::parse("!r:x"));
  ApplyOptions options{.own_user_id = kMe};
  options.push_rules = std::make_shared<const PushRuleEvaluator>(std::nullopt, kMe);
  apply_room(info, std::move(room), options, pass, update);
  recompute_unread(info, kMe);
  EXPECT_EQ(info.notification_count, 0);
  EXPECT_EQ(info.local_notification_count, 4);  // $3, $4, $6, $7: after the own message $2
  EXPECT_EQ(info.local_highlight_count, 2);     // $4, $7
  EXPECT_EQ(info.unread_notification_count(), 4);
  EXPECT_EQ(info.unread_highlight_count(), 2);

  apply_receipts(info, ev({{"type", "m.receipt"}, {"content", {{"$4", {{"m.read", {{kMe, {{"ts", 5}}}}}}}}}}));
  recompute_unread(info, kMe);
  EXPECT_EQ(info.local_notification_count, 2);
  EXPECT_EQ(info.local_highlight_count, 1);

  // A redacted event no longer counts.
  SlidingSyncRoom next(*RoomId::parse("!r:x"));
  next.timeline.push_back(ev({{"type", "m.room.redaction"}, {"event_id", "$r"}, {"sender", "@a:x"},
                              {"content", {{"redacts", "$7"}}}}));
  RoomUpdate update2(*RoomId::parse("!r:x"));
  apply_room(info, std::move(next), options, pass, update2);
  recompute_unread(info, kMe);
  EXPECT_EQ(info.local_notification_count, 1);
  EXPECT_EQ(info.local_highlight_count, 0);

  // A server that counts is believed.
  info.notification_count = 7;
  EXPECT_EQ(info.unread_notification_count(), 7);
  EXPECT_EQ(info.unread_highlight_count(), 0);
}

// The server sends a room's events again when it widens the room's timeline (the open room,
// subscribed with a larger limit): they are counted once, in their order; a receipt or an own
// event at the end of the room reads it, whatever kind of event stands there.
TEST(RoomUnread, EventsSentAgainAndStateEventsAtTheEnd) {
  RoomInfo info;
  info.room_id = "!r:x";
  auto msg = [](const std::string& id, const std::string& sender) {
    return ev({{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"content", {{"msgtype", "m.text"}, {"body", "x"}}}});
  };
  auto state = [](const std::string& id, const std::string& type, const std::string& key, const std::string& sender,
                  Json content) {
    return ev({{"type", type}, {"state_key", key}, {"event_id", id}, {"sender", sender}, {"content", content}});
  };
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  ApplyOptions options{.own_user_id = kMe};
  options.push_rules = std::make_shared<const PushRuleEvaluator>(std::nullopt, kMe);
  // Answers the indices of the events the room had already.
  auto apply = [&](std::vector<Event> events, bool initial = false, bool limited = false) {
    SlidingSyncRoom room(*RoomId::parse("!r:x"));
    room.initial = initial;
    room.limited = limited;
    room.timeline = std::move(events);
    RoomUpdate update(*RoomId::parse("!r:x"));
    apply_room(info, std::move(room), options, pass, update);
    recompute_unread(info, kMe);
    return update.known;
  };
  using Known = std::vector<size_t>;
  auto receipt = [&](const std::string& id) {
    apply_receipts(info, ev({{"type", "m.receipt"}, {"content", {{id, {{"m.read", {{kMe, {{"ts", 1}}}}}}}}}}));
    recompute_unread(info, kMe);
  };
  using Counts = std::pair<int64_t, int64_t>;  // unread messages, notifications
  auto counts = [&] { return Counts{info.unread_messages, info.unread_notification_count()}; };

  EXPECT_EQ(apply({msg("$3", "@a:x")}, true), Known{});  // the room list's one event
  EXPECT_EQ(counts(), (Counts{1, 1}));
  EXPECT_EQ(apply({state("$j", "m.room.member", kMe, kMe, {{"membership", "join"}}), msg("$2", "@a:x"), msg("$3", "@a:x")}),
            Known{2});
  EXPECT_EQ(counts(), (Counts{2, 2})) << "sent again, $3 counts once; $2 came after the join";
  // Sent again with a gap before them: known too, and counted once.
  EXPECT_EQ(apply({msg("$2", "@a:x"), msg("$3", "@a:x")}, false, true), (Known{0, 1}));
  EXPECT_EQ(counts(), (Counts{2, 2}));
  ASSERT_EQ(info.recent.size(), 3u);
  EXPECT_EQ(info.recent.back().event_id, "$3");
  receipt("$2");
  EXPECT_EQ(counts(), (Counts{1, 1}));
  receipt("$3");
  EXPECT_EQ(counts(), (Counts{0, 0}));

  // A state event of someone else at the end: it is not unread, and a receipt on it reads all.
  apply({msg("$4", "@a:x"), state("$t", "m.room.topic", "", "@a:x", {{"topic", "t"}})});
  EXPECT_EQ(counts(), (Counts{1, 1}));
  receipt("$t");
  EXPECT_EQ(counts(), (Counts{0, 0}));

  // Of the own state events, the join reads what came before it; others do not.
  apply({msg("$5", "@a:x"), state("$n", "m.room.name", "", kMe, {{"name", "n"}})});
  EXPECT_EQ(counts(), (Counts{1, 1}));
  apply({msg("$6", "@a:x"), state("$l", "m.room.member", kMe, kMe, {{"membership", "leave"}}),
         state("$k", "m.room.member", kMe, kMe, {{"membership", "join"}})});
  EXPECT_EQ(counts(), (Counts{0, 0}));
}

// Only an own membership change into "join" reads what came before it: a profile change (join
// to join) does not, whether "unsigned" names the membership it replaced or the kept state
// does. State events are bounded apart from the messages and never push one out.
TEST(RoomUnread, ProfileChangesAndStateEventsLeaveUnreadMessages) {
  auto msg = [](const std::string& id) {
    return ev({{"type", "m.room.message"}, {"event_id", id}, {"sender", "@a:x"}, {"content", {{"msgtype", "m.text"}, {"body", "x"}}}});
  };
  auto own_member = [](const std::string& id, const std::string& membership, std::optional<std::string> prev) {
    Json j = {{"type", "m.room.member"}, {"state_key", kMe}, {"event_id", id}, {"sender", kMe},
              {"content", {{"membership", membership}, {"displayname", "Me " + id}}}};
    if (prev) j["unsigned"] = {{"prev_content", {{"membership", *prev}}}, {"replaces_state", "$before"}};
    return ev(std::move(j));
  };
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  auto apply = [&](RoomInfo& info, std::vector<Event> events, size_t limit = 100) {
    SlidingSyncRoom room(*RoomId::parse("!r:x"));
    room.timeline = std::move(events);
    RoomUpdate update(*RoomId::parse("!r:x"));
    apply_room(info, std::move(room), {.own_user_id = kMe, .recent_limit = limit}, pass, update);
    recompute_unread(info, kMe);
    return info.unread_messages;
  };

  struct Case {
    const char* what;
    std::optional<std::string> stored;  // the own membership kept before
    std::optional<std::string> prev;    // what "unsigned" says it replaced
    int64_t unread;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"profile change, unsigned says join", "join", "join", 2},
           {"profile change, only the kept state says join", "join", std::nullopt, 2},
           {"unsigned wins over the kept state", "leave", "join", 2},
           {"join after an invite", "invite", "invite", 0},
           {"join after a leave, only the kept state says so", "leave", std::nullopt, 0},
           {"a first join", std::nullopt, std::nullopt, 0},
       }) {
    RoomInfo info;
    info.room_id = "!r:x";
    if (c.stored) member(info, kMe, *c.stored);
    apply(info, {msg("$1"), msg("$2")});
    EXPECT_EQ(apply(info, {own_member("$m", "join", c.prev)}), c.unread) << c.what;
  }
  {  // In one answer: a leave, then a join, then a profile change; the kept state is not asked.
    RoomInfo info;
    info.room_id = "!r:x";
    member(info, kMe, "join");
    EXPECT_EQ(apply(info, {msg("$1"), own_member("$l", "leave", std::nullopt), msg("$2"),
                           own_member("$j", "join", std::nullopt), msg("$3"), own_member("$p", "join", std::nullopt)}),
              1);
  }

  // Many state events after the unread messages (member churn, call memberships).
  auto churn = [](const std::string& prefix, int n) {
    std::vector<Event> out;
    for (int i = 0; i < n; ++i) {
      const std::string user = "@u" + std::to_string(i) + ":x";
      out.push_back(ev({{"type", "m.room.member"}, {"state_key", user}, {"sender", user},
                        {"event_id", "$" + prefix + std::to_string(i)}, {"content", {{"membership", "join"}}}}));
    }
    return out;
  };
  RoomInfo info;
  info.room_id = "!r:x";
  apply(info, {msg("$1"), msg("$2")}, 10);
  EXPECT_EQ(apply(info, churn("s", 25), 10), 2) << "state pushed a message out";
  EXPECT_LE(info.recent.size(), 12u);
  // A receipt on the newest state event reads everything; when more state pushes that event
  // out, the messages before it stay read and those after it count.
  apply_receipts(info, ev({{"type", "m.receipt"}, {"content", {{"$s24", {{"m.read", {{kMe, {{"ts", 1}}}}}}}}}}));
  recompute_unread(info, kMe);
  EXPECT_EQ(info.unread_messages, 0);
  apply(info, {msg("$3")}, 10);
  EXPECT_EQ(apply(info, churn("t", 25), 10), 1);
  // Messages are still bounded by the limit.
  std::vector<Event> many;
  for (int i = 0; i < 15; ++i) many.push_back(msg("$n" + std::to_string(i)));
  EXPECT_EQ(apply(info, std::move(many), 10), 10);
}

// A room as sync builds it up, answer by answer, for the counts after each.
class UnreadRoom {
 public:
  explicit UnreadRoom(size_t limit = 100, std::shared_ptr<const PushRuleEvaluator> rules = nullptr) : m_limit(limit) {
    m_info.room_id = "!r:x";
    m_rules = rules ? std::move(rules) : std::make_shared<const PushRuleEvaluator>(std::nullopt, kMe);
  }
  static Event msg(const std::string& id, const std::string& sender = "@a:x") {
    return ev({{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"content", {{"msgtype", "m.text"}, {"body", "x"}}}});
  }
  // A state event; without a key, its id is its key.
  static Event state(const std::string& id, const std::string& type = "org.example.churn",
                     std::optional<std::string> key = std::nullopt, const std::string& sender = "@a:x",
                     Json content = {{"n", 1}}) {
    return ev({{"type", type}, {"state_key", key.value_or(id)}, {"event_id", id}, {"sender", sender}, {"content", content}});
  }
  static Event own_join(const std::string& id) {
    return ev({{"type", "m.room.member"}, {"state_key", kMe}, {"event_id", id}, {"sender", kMe},
               {"content", {{"membership", "join"}}}, {"unsigned", {{"prev_content", {{"membership", "invite"}}}}}});
  }
  struct Answer {
    std::vector<Event> timeline;
    bool initial = false;
    bool limited = false;
    std::optional<int64_t> notification_count{};
  };
  // Answers the indices of the events the room had already.
  std::vector<size_t> apply(Answer a) {
    SlidingSyncRoom room(*RoomId::parse("!r:x"));
    room.timeline = std::move(a.timeline);
    room.initial = a.initial;
    room.limited = a.limited;
    room.notification_count = a.notification_count;
    RoomUpdate update(*RoomId::parse("!r:x"));
    EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
    apply_room(m_info, std::move(room), {.own_user_id = kMe, .recent_limit = m_limit, .push_rules = m_rules}, pass, update);
    recompute_unread(m_info, kMe);
    return update.known;
  }
  // The same events in answers of `per` events each.
  void apply_in_steps(const std::vector<Event>& events, size_t per = 5) {
    for (size_t i = 0; i < events.size(); i += per)
      apply({.timeline = std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(i),
                                            events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + per)))});
  }
  void receipt(const std::string& id) {
    apply_receipts(m_info, ev({{"type", "m.receipt"}, {"content", {{id, {{"m.read", {{kMe, {{"ts", 1}}}}}}}}}}));
    recompute_unread(m_info, kMe);
  }
  int64_t unread() const { return m_info.unread_messages; }
  int64_t notif() const { return m_info.unread_notification_count(); }
  int64_t highlight() const { return m_info.unread_highlight_count(); }
  RoomInfo& info() { return m_info; }

 private:
  size_t m_limit;
  std::shared_ptr<const PushRuleEvaluator> m_rules;
  RoomInfo m_info;
};

// The newest `n` of `events`.
std::vector<Event> newest(const std::vector<Event>& events, size_t n) {
  return {events.end() - static_cast<std::ptrdiff_t>(std::min(n, events.size())), events.end()};
}

// An answer that sends the room again (its timeline widened, a new connection, a connection
// the server expired) or comes after a gap is merged into what the room kept: events met again
// keep their counts and marks, older entries keep theirs, and a gap counts the answer on top.
// Only reading lowers a count.
TEST(RoomUnread, AnswersSentAgainOrAfterAGapMergeIntoWhatWasKept) {
  using R = UnreadRoom;
  {  // 60 unread and 60 state events, five at a time; the open room gets the newest 100 again.
    R room;
    room.apply({.timeline = {R::own_join("$j")}});
    std::vector<Event> all;
    for (int i = 0; i < 60; ++i) {
      all.push_back(R::msg("$m" + std::to_string(i)));
      all.push_back(R::state("$s" + std::to_string(i)));
    }
    room.apply_in_steps(all);
    ASSERT_EQ(room.unread(), 60);
    for (bool initial : {false, true}) {
      EXPECT_EQ(room.apply({.timeline = newest(all, 100), .initial = initial, .limited = true}).size(), 100u);
      EXPECT_EQ(room.unread(), 60) << (initial ? "sent afresh" : "widened");
      EXPECT_EQ(room.notif(), 60);
    }
    // What a receipt read stays read when the events are sent again.
    room.receipt("$s29");
    ASSERT_EQ(room.unread(), 30);
    room.apply({.timeline = newest(all, 10), .initial = true, .limited = true});
    EXPECT_EQ(room.unread(), 30);
  }
  struct Case {
    const char* what;
    int unread_before;
    std::vector<Event> window;  // after the unread messages
    bool initial;
    int64_t unread;
  };
  std::vector<Event> night;  // 40 state events, then 12 messages
  for (int i = 0; i < 40; ++i) night.push_back(R::state("$n" + std::to_string(i)));
  for (int i = 0; i < 12; ++i) night.push_back(R::msg("$d" + std::to_string(i)));
  std::vector<Event> ten_state;
  for (int i = 0; i < 10; ++i) ten_state.push_back(R::state("$g" + std::to_string(i)));
  for (const Case& c : std::vector<Case>{
           {"a gap of state events", 3, ten_state, false, 3},
           {"a restart, the newest 50 sent afresh", 3, newest(night, 50), true, 15},
           {"a restart, the newest 10 sent afresh", 3, newest(night, 10), true, 13},
       }) {
    R room;
    room.apply({.timeline = {R::own_join("$j")}});
    std::vector<Event> before;
    for (int i = 0; i < c.unread_before; ++i) before.push_back(R::msg("$u" + std::to_string(i)));
    room.apply({.timeline = before});
    EXPECT_EQ(room.apply({.timeline = c.window, .initial = c.initial, .limited = true}), std::vector<size_t>{}) << c.what;
    EXPECT_EQ(room.unread(), c.unread) << c.what;
  }
  {  // Thirty unread, then the newest ten sent afresh.
    R room;
    std::vector<Event> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back(R::msg("$t" + std::to_string(i)));
    room.apply({.timeline = {R::own_join("$j")}});
    room.apply_in_steps(thirty);
    room.apply({.timeline = newest(thirty, 10), .initial = true, .limited = true});
    EXPECT_EQ(room.unread(), 30);
    EXPECT_EQ(room.notif(), 30);
    // Sent again redacted (the redaction itself lay in a gap): it no longer counts.
    Event redacted = R::msg("$t29");
    Json j = redacted.json();
    j["content"] = Json::object();
    j["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}, {"sender", "@a:x"}}}};
    room.apply({.timeline = {ev(j)}, .limited = true});
    EXPECT_EQ(room.unread(), 29);
  }
}

// A server that counts for itself knows what lay in a gap: the count takes the larger of its
// count and the local one, adds what comes after, and ends with a read point after the gap.
TEST(RoomUnread, AGapTakesTheServersCountWhenItCounts) {
  using R = UnreadRoom;
  R room;
  room.apply({.timeline = {R::own_join("$j"), R::msg("$1")}});
  std::vector<Event> window;
  for (int i = 0; i < 10; ++i) window.push_back(R::msg("$w" + std::to_string(i)));
  room.apply({.timeline = window, .limited = true, .notification_count = 30});
  EXPECT_EQ(room.unread(), 30);
  room.apply({.timeline = {R::msg("$2")}});
  EXPECT_EQ(room.unread(), 31);
  // Kept across a restart.
  auto again = RoomInfo::from_json(room.info().to_json());
  ASSERT_TRUE(again.ok());
  recompute_unread(*again, kMe);
  EXPECT_EQ(again->unread_messages, 31);
  room.receipt("$w0");
  EXPECT_EQ(room.unread(), 10);
  EXPECT_FALSE(room.info().gap_after);
  // A server that does not count (zero) leaves the local count; so does a smaller count.
  for (int64_t server : {0, 5}) {
    R other;
    other.apply({.timeline = {R::own_join("$j"), R::msg("$1")}});
    other.apply({.timeline = window, .limited = true, .notification_count = server});
    EXPECT_EQ(other.unread(), 11) << server;
  }
}

// The recent events are bounded by role: events that count or notify and the read points in
// one class, every other event (state or not) in another. No flood of reactions, beacons,
// edits or redactions pushes an unread message out.
TEST(RoomUnread, EventsThatNeitherCountNorReadLeaveTheUnreadMessages) {
  using R = UnreadRoom;
  auto reaction = [](int i) {
    return ev({{"type", "m.reaction"}, {"event_id", "$r" + std::to_string(i)}, {"sender", "@b:x"},
               {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$1"}, {"key", "+"}}}}}});
  };
  auto beacon = [](int i) {
    return ev({{"type", "org.matrix.msc3672.beacon"}, {"event_id", "$b" + std::to_string(i)}, {"sender", "@b:x"},
               {"content", {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$bi"}}}}}});
  };
  auto edit = [](int i) {
    return ev({{"type", "m.room.message"}, {"event_id", "$e" + std::to_string(i)}, {"sender", "@b:x"},
               {"content", {{"msgtype", "m.text"}, {"body", "* x"},
                            {"m.new_content", {{"msgtype", "m.text"}, {"body", "x"}}},
                            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$2"}}}}}});
  };
  auto redaction = [](int i) {
    return ev({{"type", "m.room.redaction"}, {"event_id", "$x" + std::to_string(i)}, {"sender", "@b:x"},
               {"content", {{"redacts", "$gone" + std::to_string(i)}}}});
  };
  for (const auto& [what, make] : std::vector<std::pair<const char*, std::function<Event(int)>>>{
           {"reactions", reaction}, {"beacons", beacon}, {"edits", edit}, {"redactions", redaction}}) {
    R room;
    room.apply({.timeline = {R::own_join("$j"), R::msg("$1"), R::msg("$2")}});
    std::vector<Event> flood;
    for (int i = 0; i < 101; ++i) flood.push_back(make(i));
    room.apply_in_steps(flood);
    EXPECT_EQ(room.unread(), 2) << what;
    EXPECT_EQ(room.notif(), 2) << what;
    EXPECT_LE(room.info().recent.size(), 103u) << what;
    // A receipt on the newest of them still reads the room.
    room.receipt(flood.back().event_id().value_or(""));
    EXPECT_EQ(room.unread(), 0) << what;
  }
}

// An own member event sent again keeps what it was: a re-sent profile change without
// "unsigned" is no join, whether the room still keeps its entry or not.
TEST(RoomUnread, AnOwnMemberEventSentAgainKeepsItsReadPoint) {
  using R = UnreadRoom;
  const Event profile = ev({{"type", "m.room.member"}, {"state_key", kMe}, {"event_id", "$p"}, {"sender", kMe},
                            {"content", {{"membership", "join"}, {"displayname", "Новое"}}}});
  for (size_t limit : {100u, 2u}) {
    R room(limit);
    room.apply({.timeline = {R::own_join("$j"), R::msg("$1"), R::msg("$2")}});
    room.apply({.timeline = {profile}});
    ASSERT_EQ(room.unread(), 2) << limit;
    // With the bound of 2 the profile change's entry is gone by now.
    room.apply({.timeline = {R::state("$a"), R::state("$b")}});
    room.apply({.timeline = {profile}, .initial = true, .limited = true});
    EXPECT_EQ(room.unread(), 2) << limit;
  }
}

// Someone else's state events notify as the push rules say, a message or not, but never count
// as unread messages: a tombstone notifies and highlights, the app's incoming-call rule rings
// for a call membership that names the user.
TEST(RoomUnread, NotifyingStateEventsCountAsNotificationsOnly) {
  using R = UnreadRoom;
  PushRuleset rules = PushRuleEvaluator::default_rules(kMe);
  PushRule call;
  call.kind = PushRuleKind::Override;
  call.rule_id = "raveda.quorvel.call.incoming";
  call.conditions = Json::array({{{"kind", "event_match"}, {"key", "type"}, {"pattern", "org.matrix.msc3401.call.member"}},
                                 {{"kind", "event_match"}, {"key", "content.org_quorvel_notify"}, {"pattern", "ring"}},
                                 {{"kind", "event_property_contains"}, {"key", "content.org_quorvel_targets"}, {"value", kMe}}});
  call.actions = Json::array({"notify", {{"set_tweak", "sound"}, {"value", "ring"}}, {{"set_tweak", "highlight"}, {"value", false}}});
  rules.rules.insert(rules.rules.begin(), call);
  R room(100, std::make_shared<const PushRuleEvaluator>(rules, kMe));
  room.apply({.timeline = {R::own_join("$j")}});
  room.apply({.timeline = {R::state("$t", "m.room.tombstone", "", "@a:x", {{"body", "moved"}, {"replacement_room", "!n:x"}})}});
  EXPECT_EQ(room.unread(), 0);
  EXPECT_EQ(room.notif(), 1);
  EXPECT_EQ(room.highlight(), 1);
  room.apply({.timeline = {R::state("$c", "org.matrix.msc3401.call.member", "_@a:x_D", "@a:x",
                                    {{"org_quorvel_notify", "ring"}, {"org_quorvel_targets", {kMe}}})}});
  room.apply({.timeline = {R::state("$o", "org.matrix.msc3401.call.member", "_@b:x_D", "@b:x",
                                    {{"org_quorvel_notify", "ring"}, {"org_quorvel_targets", {"@c:x"}}})}});
  EXPECT_EQ(room.unread(), 0);
  EXPECT_EQ(room.notif(), 2);
  EXPECT_EQ(room.highlight(), 1);
  // Our own state events notify nothing; a receipt on the newest reads them all.
  room.apply({.timeline = {R::state("$mine", "m.room.tombstone", "", kMe, {{"body", "x"}})}});
  EXPECT_EQ(room.notif(), 2);
  room.receipt("$o");
  EXPECT_EQ(room.notif(), 0);
}

// Our own leave in the timeline stands when the required state's own member event has no
// membership text: an event that says nothing of the membership does not undo one that does.
TEST(RoomApply, AnOwnMemberEventWithoutMembershipLeavesTheTimelinesLeave) {
  RoomInfo info;
  info.room_id = "!r:x";
  SlidingSyncRoom room(*RoomId::parse("!r:x"));
  room.timeline.push_back(ev({{"type", "m.room.member"}, {"state_key", kMe}, {"sender", kMe}, {"event_id", "$l"},
                              {"content", {{"membership", "leave"}}}}));
  room.required_state.push_back(ev({{"type", "m.room.member"}, {"state_key", kMe}, {"sender", kMe}, {"event_id", "$x"},
                                    {"content", {{"membership", 5}}}}));
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  RoomUpdate update(*RoomId::parse("!r:x"));
  apply_room(info, std::move(room), {.own_user_id = kMe}, pass, update);
  EXPECT_EQ(info.membership, Membership::Left);
  EXPECT_EQ(update.membership, Membership::Left);
}

// The events of a sync answer are kept as their text and read through a parse of it: a room
// applied from such events ends as the same room applied from their trees (unread and push
// marks, latest event, membership, the stored record), over a timeline with state, an own
// join, an edit, notices, mentions, a redaction of an event of the same answer and events sent
// again.
TEST(RoomApply, EventsKeptAsTextReadAsTheirTrees) {
  auto msg = [](const std::string& id, const std::string& sender, const std::string& body, Json extra = Json::object()) {
    Json content = {{"msgtype", "m.text"}, {"body", body}};
    content.update(extra);
    return Json{{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"content", content}, {"origin_server_ts", 5}};
  };
  auto state = [](const std::string& id, std::string type, std::string key, std::string sender, Json content) {
    return Json{{"type", type}, {"state_key", key}, {"event_id", id}, {"sender", sender}, {"content", content}};
  };
  const std::vector<Json> required = {
      state("$pl", "m.room.power_levels", "", "@a:x", {{"users", {{"@a:x", 100}}}}),
      state("$ma", "m.room.member", "@a:x", "@a:x", {{"membership", "join"}}),
  };
  const std::vector<std::vector<Json>> answers = {
      {state("$j", "m.room.member", kMe, kMe, {{"membership", "join"}, {"displayname", "Mia"}}), msg("$1", "@a:x", "hello"),
       msg("$2", "@b:x", "ask mia"), msg("$3", "@b:x", "bot", {{"msgtype", "m.notice"}}), msg("$4", "@a:x", "@room hi"),
       msg("$5", "@b:x", "x", {{"m.mentions", {{"user_ids", {kMe}}}}}),
       msg("$6", "@b:x", "* fix", {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$5"}}}}),
       Json{{"type", "m.reaction"}, {"event_id", "$7"}, {"sender", "@b:x"}, {"content", Json::object()}},
       Json{{"type", "m.room.redaction"}, {"event_id", "$r1"}, {"sender", "@a:x"}, {"content", {{"redacts", "$2"}}}},
       msg("$8", "@a:x", "latest"), state("$t", "m.room.topic", "", "@a:x", {{"topic", "t"}})},
      // A wider timeline sends $8 again, then a redaction of the latest event and new messages.
      {msg("$8", "@a:x", "latest"), msg("$9", kMe, "mine"), msg("$10", "@b:x", "hi mia"),
       Json{{"type", "m.room.redaction"}, {"event_id", "$r2"}, {"sender", "@a:x"}, {"redacts", "$10"}, {"content", Json::object()}},
       Json{{"type", "m.room.message"}, {"event_id", "$11"}, {"sender", "@b:x"}, {"content", {{"body", "gone"}}},
            {"unsigned", {{"redacted_because", Json::object()}}}}},
  };
  auto as_event = [](const Json& j, bool text) {
    if (!text) return ev(j);
    auto key = string_member(j, "state_key");
    return Event::from_checked_text(*string_member(j, "type"), key, dump_json(j));
  };
  auto run = [&](bool text) {
    RoomInfo info;
    info.room_id = "!r:x";
    ApplyOptions options{.own_user_id = kMe};
    options.push_rules = std::make_shared<const PushRuleEvaluator>(std::nullopt, kMe);
    EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
    std::vector<std::vector<RecentEvent>> recents;
    std::vector<std::vector<size_t>> known;
    for (size_t i = 0; i < answers.size(); ++i) {
      SlidingSyncRoom room(*RoomId::parse("!r:x"));
      room.initial = i == 0;
      room.joined_count = 3;
      if (i == 0)
        for (const Json& j : required) room.required_state.push_back(as_event(j, text));
      for (const Json& j : answers[i]) room.timeline.push_back(as_event(j, text));
      RoomUpdate update(*RoomId::parse("!r:x"));
      apply_room(info, std::move(room), options, pass, update);
      recompute_unread(info, kMe);
      recents.emplace_back(info.recent.begin(), info.recent.end());
      known.push_back(update.known);
    }
    return std::make_tuple(info.to_text(), recents, known, info.membership);
  };
  const auto [tree_text, tree_recent, tree_known, tree_membership] = run(false);
  const auto [text_text, text_recent, text_known, text_membership] = run(true);
  EXPECT_EQ(text_recent, tree_recent);
  EXPECT_EQ(text_known, tree_known);
  EXPECT_EQ(text_membership, tree_membership);
  EXPECT_EQ(text_text, tree_text);
  // What the trees give, so that both readings cannot be wrong alike.
  auto marks = [](const std::vector<RecentEvent>& recent) {
    std::string out;
    for (const auto& r : recent)
      out += r.event_id + ":" + (r.counts ? "c" : "") + (r.notify ? "n" : "") + (r.highlight ? "h" : "") + " ";
    return out;
  };
  // $2 and $10, redacted in the same answer, neither count nor notify, as when the redaction
  // comes later; $6 the edit and $3 the notice do not notify.
  EXPECT_EQ(marks(tree_recent[0]), "$j: $1:cn $2: $3:c $4:cnh $5:cnh $6: $7: $r1: $8:cn $t: ");
  EXPECT_EQ(marks(tree_recent[1]), "$j: $1:cn $2: $3:c $4:cnh $5:cnh $6: $7: $r1: $t: $8:cn $9: $10: $r2: $11: ");
  EXPECT_EQ(tree_membership, Membership::Joined);
}

TEST(RoomRedaction, RedactingTheLatestEventClearsItsContent) {
  RoomInfo info;
  SlidingSyncRoom room(*RoomId::parse("!r:x"));
  room.timeline.push_back(ev({{"type", "m.room.message"}, {"event_id", "$m"}, {"sender", "@a:x"},
                              {"content", {{"body", "secret"}}}}));
  room.timeline.push_back(ev({{"type", "m.room.redaction"}, {"event_id", "$r"}, {"sender", "@a:x"},
                              {"content", {{"redacts", "$m"}}}}));
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  RoomUpdate update(*RoomId::parse("!r:x"));
  apply_room(info, std::move(room), {.own_user_id = kMe}, pass, update);
  ASSERT_TRUE(info.latest_event.has_value());
  EXPECT_EQ((*info.latest_event)["content"], Json::object());
  EXPECT_TRUE((*info.latest_event)["unsigned"].contains("redacted_because"));
  recompute_unread(info, kMe);
  EXPECT_EQ(info.unread_messages, 0);
}

TEST(RoomRecord, RoundTripsThroughJson) {
  RoomInfo info;
  info.room_id = "!r:x";
  info.membership = Membership::Invited;
  info.stripped_state = true;
  set_state(info, "m.room.name", "", {{"name", "N"}});
  member(info, kMe, "invite");
  info.heroes = std::vector<RoomHero>{{"@a:x", "A", "mxc://x/a"}};
  info.joined_count = 4;
  info.notification_count = 3;
  info.highlight_count = 1;
  info.unread_messages = 2;
  info.recency_stamp = 77;
  info.account_data["m.tag"] = {{"tags", {{"u.x", Json::object()}}}};
  info.receipts["m.read"]["main"]["@a:x"] = {"$e", 9};
  info.account_data["x.\"odd\\type"] = {{"k", "v"}};  // a type that needs escaping in the text
  info.latest_event = Json{{"type", "m.room.message"}, {"origin_server_ts", 1234}};
  info.latest_event_decrypted = Json{{"type", "m.room.message"}, {"content", {{"body", "clear"}}}};
  info.prev_batch = "t1";
  info.recent.push_back({"$e", "@a:x", true});
  info.recent.push_back({"$f", "@b:x", true, true, true});
  info.recent.push_back({"$g", "", false, false, false, true});
  info.local_notification_count = 2;
  info.local_highlight_count = 1;

  auto back = RoomInfo::from_json(info.to_json());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->to_json(), info.to_json());
  EXPECT_EQ(*parse_json(info.to_text(), "record"), info.to_json());
  EXPECT_EQ(back->explicit_name(), "N");
  EXPECT_EQ(back->latest_event_ts(), 1234);
  EXPECT_EQ(back->membership, Membership::Invited);
  EXPECT_EQ(back->recent, info.recent);
  EXPECT_EQ(back->local_highlight_count, 1);
  // A record written before the local counts: recent entries of three.
  Json older = info.to_json();
  older["recent"] = Json::array({Json::array({"$e", "@a:x", true})});
  older.erase("local_notification_count");
  auto old_back = RoomInfo::from_json(older);
  ASSERT_TRUE(old_back.ok());
  EXPECT_EQ(old_back->recent, (std::deque<RecentEvent>{{"$e", "@a:x", true}}));
  EXPECT_EQ(old_back->local_notification_count, 0);

  for (Json bad : {Json::array(), Json{{"v", 2}}, Json{{"v", 1}, {"room_id", "!r:x"}, {"membership", "joined"}}}) {
    EXPECT_FALSE(RoomInfo::from_json(bad).ok()) << bad.dump();
  }
}

TEST(RoomEncryption, KnownOnlyFromStateOrACoveringAnswer) {
  RoomInfo info;
  EXPECT_EQ(info.encryption_state(), EncryptionState::Undetermined);
  info.encryption_state_synced = true;
  EXPECT_EQ(info.encryption_state(), EncryptionState::NotEncrypted);
  set_state(info, "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
  EXPECT_EQ(info.encryption_state(), EncryptionState::Encrypted);
}

}  // namespace
}  // namespace mvx::matrix::sync
