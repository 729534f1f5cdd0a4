// The live timeline fed by hand-made sync updates: aggregation (edits, reactions, redactions,
// replies, threads), local echoes, the change batches, virtual items and late decryption.
#include "platform/matrix/timeline/live_timeline.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/e2ee/utd_hook.h"
#include "platform/matrix/timeline/event_cache.h"
#include "sync/sync_test_support.h"

namespace mvx::matrix::timeline {
namespace {

using namespace mvx::matrix::sync::testing;
using sync::RoomUpdate;

constexpr const char* kRoom = "!live:localhost";
constexpr const char* kMe = "@alice1:localhost";
constexpr const char* kOther = "@bob1:localhost";

// Builds the raw JSON of one event as sync would deliver it. `ts` is in milliseconds, and the type
// defaults to a room message, so reactions, redactions and encrypted events name theirs.
Json ev(const std::string& id, const std::string& sender, int64_t ts, Json content, std::string type = "m.room.message") {
  return Json{{"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"type", type}, {"content", std::move(content)}};
}
Json text(const std::string& body) { return Json{{"msgtype", "m.text"}, {"body", body}}; }

// A signed-in client, its room store and a timeline for one room, without any server. The members
// are built in order, each from the one before, and destroyed in reverse, so the temporary
// directory outlives the client that stores its data there.
struct Fixture : ::testing::Test {
  testutil::TempDir dir;
  std::shared_ptr<Client> client = restored_client(dir.path() / "store", kMe);
  std::shared_ptr<sync::RoomStore> rooms = open_rooms(client);
  std::shared_ptr<LiveTimeline> tl;

  // The room starts with a create event and Bob's membership but no messages, so what a test finds
  // in the timeline came from its own calls.
  void SetUp() override {
    Json answer = {{"pos", "1"},
                   {"rooms",
                    {{kRoom,
                      {{"initial", true},
                       {"required_state",
                        Json::array({Json{{"type", "m.room.create"}, {"state_key", ""}, {"sender", kMe},
                                          {"event_id", "$create"}, {"origin_server_ts", 1},
                                          {"content", {{"room_version", "10"}}}},
                                     Json{{"type", "m.room.member"}, {"state_key", kOther}, {"sender", kOther},
                                          {"event_id", "$m1"}, {"origin_server_ts", 2},
                                          {"content", {{"membership", "join"}, {"displayname", "Bob"}}}}})},
                       {"timeline", Json::array()}}}}}};
    // Applied before the timeline is built, so that the store already knows the room and Bob's
    // display name.
    apply_ok(*rooms, parsed(answer.dump()));
    // With `follow_sync(false)` the tests hand over updates themselves through
    // `apply_sync_update`, which makes each step synchronous and its result visible right after
    // the call.
    auto built = LiveTimelineBuilder(rooms, *RoomId::parse(kRoom)).follow_sync(false).subscription_timeline_limit(0).build(ctx());
    ASSERT_TRUE(built.ok()) << built.error().message;
    tl = *built;
  }

  // Plays one sync update into the timeline. Each event first passes through the client's
  // `resolve_event`, so a decryptor set on the client must be in place before the call. The room
  // store is not touched: state or receipts a test needs there have to be applied separately, as
  // the read marker test does.
  void feed(std::vector<Json> events, bool limited = false, std::optional<std::string> prev = std::nullopt) {
    RoomUpdate u(*RoomId::parse(kRoom));
    u.limited = limited;
    u.prev_batch = std::move(prev);
    for (auto& j : events) u.timeline.push_back(client->resolve_event(ctx(), *RoomId::parse(kRoom), *Event::from_json(j)));
    tl->apply_sync_update(u);
  }

  // Copies of the real events in timeline order, with day dividers and read markers left out.
  // Indexes in the tests therefore count events only, and a returned vector keeps its old content
  // after a later feed.
  std::vector<EventItem> events() const {
    std::vector<EventItem> out;
    for (const auto& i : tl->items())
      if (const auto* e = i->event()) out.push_back(*e);
    return out;
  }
};

// One update carries targets and relations together: `$a` collects an edit, reactions, a reply and
// a thread message, and `$b` is deleted. The checks then read the combined state off the four
// items that remain.
TEST_F(Fixture, AggregatesRelationsOntoTheirTargets) {
  const int64_t t = 1'700'000'000'000;
  feed({ev("$a", kOther, t, text("hello")), ev("$b", kMe, t + 1, text("mine")),
        ev("$r1", kMe, t + 2, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}}, "m.reaction"),
        ev("$r2", kOther, t + 3, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "🎉"}}}}, "m.reaction"),
        ev("$r3", kOther, t + 4, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}}, "m.reaction"),
        // the same sender and key again counts once
        ev("$r4", kOther, t + 5, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}}, "m.reaction"),
        // an edit by the sender, and a later one by someone else, which must not count
        ev("$e1", kOther, t + 6, {{"body", "* hi"}, {"m.new_content", text("hello, edited")},
                                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}}),
        ev("$e2", kMe, t + 7, {{"body", "* hijack"}, {"m.new_content", text("hijacked")},
                               {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}}),
        ev("$c", kMe, t + 8, {{"msgtype", "m.text"}, {"body", "reply"},
                              {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a"}}}}}}),
        ev("$d", kOther, t + 9, {{"msgtype", "m.text"}, {"body", "in thread"},
                                 {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", "$a"}}}}),
        ev("$x", kOther, t + 10, {{"redacts", "$b"}}, "m.room.redaction"),
        ev("$y", kOther, t + 11, {{"redacts", "$r2"}}, "m.room.redaction")});
  auto items = events();
  ASSERT_EQ(items.size(), 4u);  // $a $b $c $d; relations and redactions are no items
  const EventItem& a = items[0];
  // `$e2` is the later edit but comes from another sender than `$a`, so the text of `$e1` has to
  // stand.
  EXPECT_EQ(a.content["body"], "hello, edited");
  EXPECT_TRUE(a.edited);
  ASSERT_TRUE(a.latest_edit_json);
  EXPECT_NE(a.latest_edit_json->find("$e1"), std::string::npos);
  ASSERT_EQ(a.reactions.size(), 1u);  // 🎉 was redacted
  EXPECT_EQ(a.reactions[0].key, "👍");
  // Three events carry this key: `$r1` from Alice, `$r3` and `$r4` from Bob. Bob counts once,
  // which leaves two senders, in the order their reactions came.
  ASSERT_EQ(a.reactions[0].senders.size(), 2u);
  EXPECT_EQ(a.reactions[0].senders[0].sender, kMe);
  EXPECT_EQ(a.reactions[0].senders[0].event_id, "$r1");
  EXPECT_EQ(a.reactions[0].senders[1].sender, kOther);
  // The name comes from the member event applied in `SetUp`; the message itself holds only the
  // sender's id.
  ASSERT_TRUE(a.profile && a.profile->display_name);
  EXPECT_EQ(*a.profile->display_name, "Bob");
  EXPECT_EQ(items[1].kind, ContentKind::Redacted);
  EXPECT_TRUE(items[1].content.empty());
  ASSERT_TRUE(items[2].in_reply_to && items[2].in_reply_to->target);
  EXPECT_EQ(items[2].in_reply_to->target->sender, kOther);
  // The quoted target shows the edited text, not the "hello" that `$a` was sent with.
  EXPECT_EQ(items[2].in_reply_to->target->body, "hello, edited");
  EXPECT_EQ(items[3].thread_root, "$a");
  EXPECT_EQ(tl->item_by_event_id("$d")->content["body"], "in thread");
  EXPECT_FALSE(tl->item_by_event_id("$r1"));

  // The same answer again changes nothing: events are taken once.
  auto rx = tl->subscribe();
  feed({ev("$a", kOther, t, text("hello")), ev("$r3", kOther, t + 4, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}}, "m.reaction")});
  // An empty receiver shows that no batch was published at all, which the item count below could
  // not tell.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(events().size(), 4u);
}

// The edit and the redaction arrive one update ahead of the events they name. They must show
// nothing at first and still take effect when `$late` and `$gone` come.
TEST_F(Fixture, RelationsThatComeBeforeTheirTargetWait) {
  const int64_t t = 1'700'000'000'000;
  feed({ev("$e", kOther, t + 5, {{"body", "* new"}, {"m.new_content", text("new")},
                                 {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$late"}}}}),
        ev("$red", kOther, t + 6, {{"redacts", "$gone"}}, "m.room.redaction")});
  EXPECT_TRUE(events().empty());
  feed({ev("$late", kOther, t, text("old")), ev("$gone", kOther, t + 1, text("secret"))});
  auto items = events();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].content["body"], "new");
  EXPECT_EQ(items[1].kind, ContentKind::Redacted);
}

// Follows two local echoes: `txn1` is sent and then replaced by its remote event, `txn2` fails and
// stays. The transaction id ties the calls for one echo together.
TEST_F(Fixture, LocalEchoesUntilTheRemoteEventArrives) {
  const int64_t t = 1'700'000'000'000;
  feed({ev("$a", kOther, t, text("hello"))});
  tl->add_local_echo("txn1", "m.room.message", text("on its way"));
  tl->add_local_echo("txn2", "m.room.message", text("doomed"));
  auto items = events();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[1].is_local);
  EXPECT_EQ(items[1].send_state, SendState::Sending);
  // The server assigns the event id, so an echo has none until `set_send_state` brings it.
  EXPECT_TRUE(items[1].event_id.empty());
  EXPECT_EQ(items[1].sender, kMe);

  tl->set_send_state("txn1", SendState::Sent, "$sent", "");
  tl->set_send_state("txn2", SendState::Failed, "", "M_FORBIDDEN");
  tl->set_send_state("unknown", SendState::Sent, "$zzz", "");  // changes nothing
  items = events();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].send_state, SendState::Sent);
  EXPECT_EQ(items[1].event_id, "$sent");
  // Sent but not yet seen in sync, the item can already be found by its server id and is still
  // local.
  EXPECT_EQ(tl->item_by_event_id("$sent")->is_local, true);
  EXPECT_EQ(items[2].send_state, SendState::Failed);
  EXPECT_EQ(items[2].send_error, "M_FORBIDDEN");

  // The remote copy repeats both the event id given above and the transaction id of the echo.
  Json remote = ev("$sent", kMe, t + 10, text("on its way"));
  remote["unsigned"] = {{"transaction_id", "txn1"}};
  feed({remote});
  items = events();
  // Still three items: the remote event took the place of its echo, ahead of the failed one,
  // instead of being added as a fourth.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].event_id, "$sent");
  EXPECT_FALSE(items[1].is_local);
  EXPECT_TRUE(items[2].is_local);  // the failed one stays for the user to see
}

TEST_F(Fixture, ChangesComeAsInsertSetAndResetBatches) {
  const int64_t t = 1'700'000'000'000;
  feed({ev("$a", kOther, t, text("one"))});
  auto rx = tl->subscribe();
  // Takes at most one batch from the receiver and returns its operations in order, or an empty
  // list when none waits. Each expectation below thus covers the batch of the feed just before it;
  // an extra batch would surface in the next expectation.
  auto next_ops = [&] {
    std::vector<TimelineDiff::Op> ops;
    auto item = rx.try_recv();
    if (!item) return ops;
    for (const auto& d : *std::get<DiffBatch>(*item)) ops.push_back(d.op);
    return ops;
  };
  feed({ev("$b", kOther, t + 1, text("two"))});
  // A single Insert, since `$b` is one millisecond after `$a` and needs no day divider of its own.
  EXPECT_EQ(next_ops(), std::vector<TimelineDiff::Op>{TimelineDiff::Op::Insert});
  feed({ev("$r", kMe, t + 2, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "x"}}}}, "m.reaction")});
  // The reaction is no item, so the only change is to its target `$a`.
  EXPECT_EQ(next_ops(), std::vector<TimelineDiff::Op>{TimelineDiff::Op::Set});
  // A gap: the older items no longer join the new events.
  feed({ev("$z", kOther, t + 100, text("after a gap"))}, true, "tok");
  EXPECT_EQ(next_ops(), std::vector<TimelineDiff::Op>{TimelineDiff::Op::Reset});
  auto items = events();
  // `$a` and `$b` are gone from the view, as the messages missing between `$b` and `$z` would
  // otherwise go unnoticed.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].event_id, "$z");
  EXPECT_FALSE(tl->reached_start());
}

// This update is marked limited like the gap in the test above, but it shares `$3` and `$4` with
// what is held. The lists therefore join: `$1` and `$2` go in front, `$5` goes behind, and nothing
// is doubled.
TEST_F(Fixture, OverlappingAnswerKeepsTheOrder) {
  const int64_t t = 1'700'000'000'000;
  feed({ev("$3", kOther, t + 3, text("3")), ev("$4", kOther, t + 4, text("4"))});
  // An answer that starts before what we hold (a subscription's first answer) and overlaps it.
  feed({ev("$1", kOther, t + 1, text("1")), ev("$2", kOther, t + 2, text("2")), ev("$3", kOther, t + 3, text("3")),
        ev("$4", kOther, t + 4, text("4")), ev("$5", kOther, t + 5, text("5"))}, true, "tok");
  std::vector<std::string> ids;
  for (const auto& e : events()) ids.push_back(e.event_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"$1", "$2", "$3", "$4", "$5"}));
}

TEST_F(Fixture, VirtualItemsMarkDaysAndTheReadMarker) {
  const int64_t day = 86'400'000;
  const int64_t t = 1'700'000'000'000;
  // `$a` and `$b` are one second apart and `$c` comes three days later. That makes two dividers,
  // one per day that has messages; the days between get none.
  feed({ev("$a", kOther, t, text("a")), ev("$b", kOther, t + 1000, text("b")), ev("$c", kOther, t + 3 * day, text("c"))});
  size_t dividers = 0;
  for (const auto& i : tl->items())
    if (const auto* v = i->virtual_item(); v && v->kind == VirtualKind::DayDivider) ++dividers;
  EXPECT_EQ(dividers, 2u);
  EXPECT_EQ(tl->items().front()->virtual_item()->kind, VirtualKind::DayDivider);

  // Our receipt on $a: the marker goes between $a and $b.
  Json receipt_answer = {{"pos", "2"},
                         {"rooms", Json::object()},
                         {"extensions", {{"receipts", {{"rooms", {{kRoom, {{"type", "m.receipt"},
                           {"content", {{"$a", {{"m.read", {{kMe, {{"ts", t + 5}}}}}}}}}}}}}}}}}};
  // The store has to hold the receipt before the timeline is told, because the update below
  // carries a receipt event with empty content. The position after `$a` can only come from the
  // store.
  apply_ok(*rooms, parsed(receipt_answer.dump()));
  RoomUpdate u(*RoomId::parse(kRoom));
  u.receipts = *Event::from_json(Json{{"type", "m.receipt"}, {"content", Json::object()}});
  tl->apply_sync_update(u);
  auto items = tl->items();
  // Events and virtual items flattened into one list of words, so a single comparison checks the
  // marker and dividers at their exact places.
  std::vector<std::string> shape;
  for (const auto& i : items) {
    if (const auto* e = i->event()) shape.push_back(e->event_id);
    else if (i->virtual_item()->kind == VirtualKind::ReadMarker) shape.push_back("marker");
    else shape.push_back("day");
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"day", "$a", "marker", "$b", "day", "$c"}));
}

// A decryptor that knows nothing until its key "arrives".
struct LateKeyDecryptor : Decryptor {
  std::atomic<bool> has_key{false};
  DecryptOutcome decrypt_room_event(const Context&, const RoomId&, const Event& encrypted) override {
    if (!has_key) return StillEncrypted{"the room key of this message has not arrived"};
    // Starts from a copy of the encrypted event, so id, sender and timestamp stay the same and
    // only type and content change.
    Json clear = encrypted.json();
    clear["type"] = "m.room.message";
    clear["content"] = text("now readable");
    return *Event::from_json(clear);
  }
};

// An item that could not be decrypted has to turn into its text in place once the key is there,
// without a second item and with a change sent to subscribers.
TEST_F(Fixture, LateKeyTurnsAnUndecryptableItemIntoItsText) {
  auto dec = std::make_shared<LateKeyDecryptor>();
  client->set_decryptor(dec);
  const int64_t t = 1'700'000'000'000;
  feed({ev("$enc", kOther, t, {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "xx"}, {"session_id", "S"}},
           "m.room.encrypted")});
  auto items = events();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, ContentKind::UnableToDecrypt);
  ASSERT_TRUE(items[0].utd_reason);

  tl->retry_decryption();  // still no key: nothing changes
  EXPECT_EQ(events()[0].kind, ContentKind::UnableToDecrypt);

  dec->has_key = true;
  // Subscribed only after the fruitless retry, so the batch received further down belongs to the
  // successful one.
  auto rx = tl->subscribe();
  tl->retry_decryption({"$enc"});
  items = events();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, ContentKind::Message);
  EXPECT_EQ(items[0].content["body"], "now readable");
  EXPECT_TRUE(rx.try_recv());
  // The event cache holds what the timeline saw.
  auto cached = EventCache::of(rooms.get())->find(kRoom, "$enc");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->origin_server_ts, t);
}

// Two subscriptions to one room merge into a single request entry: the larger limit, 100, is sent
// and the state pair both ask for appears once. Removing `b` brings the limit back to 20, and
// removing `a` as well drops the room.
TEST(RoomSubscriptionsTest, LargestLimitWinsAndTokensRemoveTheirOwn) {
  sync::RoomSubscriptions subs;
  auto a = subs.add("!r:x", {.timeline_limit = 20, .required_state = {{"m.room.member", "$LAZY"}}});
  auto b = subs.add("!r:x", {.timeline_limit = 100, .required_state = {{"m.room.member", "$LAZY"}}});
  Json j = subs.request_json();
  EXPECT_EQ(j["!r:x"]["timeline_limit"], 100);
  EXPECT_EQ(j["!r:x"]["required_state"].size(), 1u);
  subs.remove(b);
  EXPECT_EQ(subs.request_json()["!r:x"]["timeline_limit"], 20);
  subs.remove(a);
  EXPECT_TRUE(subs.request_json().empty());
}

// Listeners hear of the additions that change the request, and only of those.
TEST(RoomSubscriptionsTest, ListenersHearOfAdditionsThatChangeTheRequest) {
  sync::RoomSubscriptions subs;
  int told = 0;
  const uint64_t l = subs.listen([&] { ++told; });
  struct Case {
    const char* room;
    uint32_t limit;
    std::vector<std::pair<std::string, std::string>> state;
    // The running total after this row's `add`, not the calls it caused: rows two and three keep 1
    // because they change nothing.
    int told_after;
  };
  const Case cases[] = {
      {"!r:x", 20, {}, 1},                              // a new room
      {"!r:x", 10, {}, 1},                              // a smaller limit: asked for as before
      {"!r:x", 20, {}, 1},                              // the same again
      {"!r:x", 50, {}, 2},                              // a larger limit
      {"!r:x", 5, {{"m.room.member", "$LAZY"}}, 3},     // more state
      {"!s:x", 1, {}, 4},                               // another room
  };
  // Kept until the loop ends, as a later row is judged against all the subscriptions before it.
  // Row five has a limit of only 5 while 50 stands, so it is the new state pair that counts as the
  // change.
  std::vector<uint64_t> tokens;
  for (const auto& c : cases) {
    tokens.push_back(subs.add(c.room, {.timeline_limit = c.limit, .required_state = c.state}));
    EXPECT_EQ(told, c.told_after) << c.room << " " << c.limit;
  }
  for (auto t : tokens) subs.remove(t);
  EXPECT_EQ(told, 4) << "removals are not told";
  subs.drop_listener(l);
  // A new room would have been told, so the unchanged count shows that the listener is gone.
  subs.add("!t:x", {});
  EXPECT_EQ(told, 4);
}

// Keeps the reported event ids in the order they come, so a test can compare the whole list.
struct CollectingReporter final : e2ee::UtdReporter {
  void on_utd(const e2ee::UtdReport& r) override { ids.push_back(r.event_id); }
  std::vector<std::string> ids;
};

// The fixture's timeline built again with an unable-to-decrypt hook on a clock of the test's;
// what the hook reports lands in `reporter`.
struct UtdWatch {
  std::shared_ptr<CollectingReporter> reporter = std::make_shared<CollectingReporter>();
  std::unique_ptr<Store> store;
  std::unique_ptr<e2ee::CryptoStore> crypto;
  int64_t now = 0;
  std::shared_ptr<e2ee::UtdHookManager> hook;

  // Replaces the fixture's timeline, so it must be created before the feeds a test wants watched:
  // events fed earlier went to the timeline it discards.
  explicit UtdWatch(Fixture& f) {
    store = Store::open(ctx(), f.dir.path() / "utd", std::nullopt).value();
    crypto = std::make_unique<e2ee::CryptoStore>(*store);
    // The clock reads `now` through `this`, so time moves only when the test calls `later`, and no
    // test waits for the five seconds set below.
    hook = std::make_shared<e2ee::UtdHookManager>(reporter, *crypto, [this] { return now; });
    hook->set_max_delay(std::chrono::seconds(5));
    f.tl = LiveTimelineBuilder(f.rooms, *RoomId::parse(kRoom)).follow_sync(false).subscription_timeline_limit(0)
               .utd_hook(hook).build(ctx()).value();
  }
  // The fixture's timeline was given the same hook and outlives this object, while the crypto
  // store and the clock the hook uses go away with it. Closing comes first for that reason.
  ~UtdWatch() { hook->close(); }
  // Past the hook's delay: what still waits is reported.
  void later() {
    now += 60'000;
    hook->poll();
  }
};

// The timeline reports what it shows undecryptable, except a message deleted meanwhile (its
// waiting report is withdrawn) and one held back only because this device could not read its
// record of message indexes.
TEST_F(Fixture, DeletedAndLocallyUncheckedMessagesAreNotReportedUndecryptable) {
  struct Reasons : Decryptor {
    DecryptOutcome decrypt_room_event(const Context&, const RoomId&, const Event& e) override {
      // Only `$unchecked` gets the reason for an unread index record; the other two lack their
      // session, which is what ought to be reported.
      if (e.event_id() == "$unchecked") return StillEncrypted{std::string(e2ee::kReasonIndexUnread)};
      return StillEncrypted{std::string(e2ee::kReasonMissingSession)};
    }
  };
  client->set_decryptor(std::make_shared<Reasons>());
  UtdWatch watch(*this);
  const Json sealed{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "xx"}, {"session_id", "S"}};
  const int64_t t = 1'700'000'000'000;
  feed({ev("$kept", kOther, t, sealed, "m.room.encrypted"), ev("$deleted", kOther, t + 1, sealed, "m.room.encrypted"),
        ev("$unchecked", kOther, t + 2, sealed, "m.room.encrypted")});
  // Arrives while the clock still stands at 0, so the report on `$deleted` is waiting and can be
  // withdrawn. After `later` it would be too late.
  feed({ev("$redaction", kOther, t + 3, {{"redacts", "$deleted"}}, "m.room.redaction")});
  watch.later();
  // Comparing the whole list also proves that `$deleted` and `$unchecked` are absent.
  EXPECT_EQ(watch.reporter->ids, std::vector<std::string>{"$kept"});
}

// Decrypts the events it holds a clear form of, once it has the key.
struct KeyedDecryptor : Decryptor {
  std::atomic<bool> has_key{false};
  std::map<std::string, Json> clear;  // event id -> type and content
  // Without the key, or for an event it has no clear form of, the answer is a missing session.
  // Otherwise type and content are swapped in a copy, which keeps the event's id and timestamp.
  DecryptOutcome decrypt_room_event(const Context&, const RoomId&, const Event& encrypted) override {
    auto it = clear.find(encrypted.event_id().value_or(""));
    if (!has_key || it == clear.end()) return StillEncrypted{std::string(e2ee::kReasonMissingSession)};
    Json j = encrypted.json();
    j["type"] = it->second["type"];
    j["content"] = it->second["content"];
    return *Event::from_json(j);
  }
};

// An edit or a reaction that cannot be read yet is no item (nor reported undecryptable); once
// its key comes it folds into its target like any edit or reaction. The same event delivered
// again already readable folds as well.
TEST_F(Fixture, UnreadableEditsAndReactionsWaitHiddenAndFoldOnceRead) {
  auto dec = std::make_shared<KeyedDecryptor>();
  const Json edit_rel{{"rel_type", "m.replace"}, {"event_id", "$a"}};
  const Json reaction_rel{{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}};
  dec->clear["$e"] = {{"type", "m.room.message"},
                      {"content", {{"body", "* hi"}, {"m.new_content", text("hello, edited")}, {"m.relates_to", edit_rel}}}};
  dec->clear["$r"] = {{"type", "m.reaction"}, {"content", {{"m.relates_to", reaction_rel}}}};
  dec->clear["$e2"] = {{"type", "m.room.message"},
                       {"content", {{"body", "* again"}, {"m.new_content", text("edited again")}, {"m.relates_to", edit_rel}}}};
  client->set_decryptor(dec);
  UtdWatch watch(*this);
  // The relation stands in the clear beside the ciphertext, as Matrix sends it. This is how the
  // timeline can tell an unreadable edit or reaction from an unreadable message.
  auto sealed = [](const Json& rel) {
    return Json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "xx"}, {"session_id", "S"}, {"m.relates_to", rel}};
  };
  const int64_t t = 1'700'000'000'000;
  feed({ev("$a", kOther, t, text("hello")), ev("$e", kOther, t + 1, sealed(edit_rel), "m.room.encrypted"),
        ev("$r", kOther, t + 2, sealed(reaction_rel), "m.room.encrypted"),
        ev("$e2", kOther, t + 3, sealed(edit_rel), "m.room.encrypted")});
  auto items = events();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content["body"], "hello");
  EXPECT_TRUE(items[0].reactions.empty());
  // Runs past the report delay while all three events are still unreadable, so an empty list means
  // they were never going to be reported.
  watch.later();
  EXPECT_TRUE(watch.reporter->ids.empty());

  dec->has_key = true;
  // `$e2` is left out of the retry on purpose: it stays unread here and has to fold in through the
  // second delivery below.
  tl->retry_decryption({"$e", "$r"});
  items = events();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content["body"], "hello, edited");
  EXPECT_TRUE(items[0].edited);
  ASSERT_EQ(items[0].reactions.size(), 1u);
  EXPECT_EQ(items[0].reactions[0].key, "👍");

  // "$e2" is sent again by sync, readable now: the newer edit, not an item of its own.
  feed({ev("$e2", kOther, t + 3, sealed(edit_rel), "m.room.encrypted")});
  items = events();
  ASSERT_EQ(items.size(), 1u);
  // `$e2` at `t + 3` is newer than `$e` at `t + 1`, so its text replaces the earlier edit.
  EXPECT_EQ(items[0].content["body"], "edited again");
}

}  // namespace
}  // namespace mvx::matrix::timeline
