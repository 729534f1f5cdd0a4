// Context, relations, threads, server-side search and the user directory against the test
// homeserver.
#include "actions_support.h"
#include "platform/matrix/relations_actions.h"
#include "platform/matrix/search_actions.h"
#include "support/wait_until.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

// Sends small sets of messages to a homeserver and checks which events come back from context,
// relations, threads and search, and in what order. The fixture's two helpers build contents that
// relate one event to another, and the tests send these to get known threads and reactions.
// Results are then reduced to event ids and compared with the ids noted while sending. Where an
// answer comes in pages, the test feeds next_batch into the next request until it is absent. The
// sending order matters, because the expected lists are derived from it.
class RelationsSearchTest : public ActionsTest {
 protected:
  // The content places the message in the thread that starts at `root`. The server works out the
  // thread from m.relates_to alone, so `root` has to be sent first for its id to exist.
  Json thread_reply(const EventId& root, const std::string& body) {
    return {{"msgtype", "m.text"}, {"body", body}, {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", root.str()}}}};
  }
  // The key is the reaction itself, such as an emoji. There is no body, as the annotation is
  // carried wholly by m.relates_to.
  Json reaction(const EventId& target, const std::string& key) {
    return {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target.str()}, {"key", key}}}};
  }
};

// An event without an id becomes "?", which matches no real id, so a list comparison fails visibly
// instead of the helper reading an empty optional.
std::vector<std::string> ids_of(const std::vector<TimelineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& te : events) out.push_back(te.event.event_id().value_or("?"));
  return out;
}

TEST_F(RelationsSearchTest, ContextAroundAnEvent) {
  auto alice = user("ctx_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  std::vector<EventId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(text(alice, room, fmt::format("m{}", i)));

  // The limit covers both sides together: with 2, the event m2 gets one neighbour before (m1) and
  // one after (m3), while m0 and m4 stay out.
  auto c = get_event_context(test_ctx(), *alice.client, room, ids[2], {.limit = 2});
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(c->event.has_value());
  EXPECT_EQ(c->event->event.event_id(), ids[2].str());
  EXPECT_EQ(ids_of(c->events_before), (std::vector<std::string>{ids[1].str()}));
  EXPECT_EQ(ids_of(c->events_after), (std::vector<std::string>{ids[3].str()}));
  EXPECT_TRUE(c->start && c->end);

  // A filter that lets no message through leaves only the event itself.
  auto filtered = get_event_context(test_ctx(), *alice.client, room, ids[2],
                                    {.limit = 10, .filter = Json{{"types", {"m.nothing"}}}});
  ASSERT_TRUE(filtered.ok()) << filtered.error().message;
  // The limit of 10 would have reached all the neighbours, so the empty lists come from the
  // filter.
  EXPECT_TRUE(filtered->events_before.empty());
  EXPECT_TRUE(filtered->events_after.empty());

  // The id is well formed, so it passes local parsing and the 404 comes from the server.
  auto missing = get_event_context(test_ctx(), *alice.client, room, *EventId::parse("$missing-event"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().http_status, 404);
}

TEST_F(RelationsSearchTest, RelationsByTypeRecursionAndPaging) {
  auto alice = user("rel_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  EventId root = text(alice, room, "root");
  EventId r1 = send(alice, room, "m.room.message", thread_reply(root, "r1"));
  EventId r2 = send(alice, room, "m.room.message", thread_reply(root, "r2"));
  EventId like = send(alice, room, "m.reaction", reaction(root, "👍"));
  EventId like_r1 = send(alice, room, "m.reaction", reaction(r1, "🎉"));  // a relation of a relation

  // Without recursion only direct relations of the root are returned. The reaction to r1 was sent
  // last but is missing from the list, because it points to r1 and not to the root.
  auto all = get_relations(test_ctx(), *alice.client, room, root);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(ids_of(all->chunk), (std::vector<std::string>{like.str(), r2.str(), r1.str()}));  // newest first

  // The forward direction turns the order round, so r1 now comes before r2. The relation type also
  // removes the reaction.
  auto threaded = get_relations(test_ctx(), *alice.client, room, root,
                                {.rel_type = std::string(kThreadRelation), .dir = Direction::Forward});
  ASSERT_TRUE(threaded.ok());
  EXPECT_EQ(ids_of(threaded->chunk), (std::vector<std::string>{r1.str(), r2.str()}));

  auto reactions = get_relations(test_ctx(), *alice.client, room, root,
                                 {.rel_type = std::string(kAnnotationRelation), .event_type = "m.reaction"});
  ASSERT_TRUE(reactions.ok());
  EXPECT_EQ(ids_of(reactions->chunk), (std::vector<std::string>{like.str()}));

  // Recursion adds the reaction to r1: r1, r2, the reaction to the root and the reaction to r1
  // make four.
  auto deep = get_relations(test_ctx(), *alice.client, room, root, {.recurse = true});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->chunk.size(), 4u);
  auto deep_ids = ids_of(deep->chunk);
  EXPECT_NE(std::find(deep_ids.begin(), deep_ids.end(), like_r1.str()), deep_ids.end());
  EXPECT_TRUE(deep->recursion_depth.has_value());

  // One at a time, following next_batch.
  std::vector<std::string> paged;
  std::optional<std::string> from;
  // The guard bounds the loop, so a server that kept returning a token would end in a failed
  // comparison and not in a hang. Three relations at one per page fit well within ten rounds.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = get_relations(test_ctx(), *alice.client, room, root, {.from = from, .limit = 1});
    ASSERT_TRUE(page.ok()) << page.error().message;
    for (auto& id : ids_of(page->chunk)) paged.push_back(id);
    if (!page->next_batch) break;
    from = page->next_batch;
  }
  // Equality with the single large page shows that paging neither skips nor repeats an event and
  // keeps the order.
  EXPECT_EQ(paged, ids_of(all->chunk));

  // An event type can only narrow a relation type, so giving it alone is refused.
  EXPECT_FALSE(get_relations(test_ctx(), *alice.client, room, root, {.event_type = "m.reaction"}).ok());
}

TEST_F(RelationsSearchTest, ThreadListAllAndParticipated) {
  auto alice = user("thr_a");
  auto bob = user("thr_b");
  ASSERT_TRUE(alice.client && bob.client);
  RoomId room = room_with(alice, {&bob});
  EventId t1 = text(alice, room, "thread one");
  EventId t2 = text(alice, room, "thread two");
  // These replies decide the results below. The one in thread two is sent last, which puts that
  // thread first in the list, and it is Bob's only reply, which makes it the one thread he took
  // part in.
  send(alice, room, "m.room.message", thread_reply(t1, "alice in one"));
  send(bob, room, "m.room.message", thread_reply(t2, "bob in two"));

  auto all = get_threads(test_ctx(), *bob.client, room);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(ids_of(all->chunk), (std::vector<std::string>{t2.str(), t1.str()}));  // latest activity first
  auto mine = get_threads(test_ctx(), *bob.client, room, {.include = ThreadInclude::Participated});
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(ids_of(mine->chunk), (std::vector<std::string>{t2.str()}));
  // With a limit of one the first page holds thread two, and its token must lead to thread one
  // alone.
  auto first = get_threads(test_ctx(), *bob.client, room, {.limit = 1});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->chunk.size(), 1u);
  ASSERT_TRUE(first->next_batch.has_value());
  auto rest = get_threads(test_ctx(), *bob.client, room, {.from = first->next_batch, .limit = 5});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(ids_of(rest->chunk), (std::vector<std::string>{t1.str()}));
}

TEST_F(RelationsSearchTest, SearchRoomEventsWithFilterOrderAndPaging) {
  auto alice = user("srch_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  RoomId other = room_with(alice);
  // A word unique to this run allows exact counts, since no earlier message can contain it.
  const std::string word = unique_name("zebra");
  std::vector<EventId> hits;
  for (int i = 0; i < 3; ++i) hits.push_back(text(alice, room, fmt::format("the {} number {}", word, i)));
  text(alice, other, fmt::format("another {} elsewhere", word));
  text(alice, room, "nothing to find here");

  // The room filter leaves out the fourth message with the word, the one in the other room, so
  // three hits are expected. One event of context is asked for before each hit and none after.
  RoomEventSearch search{.search_term = word, .keys = {"content.body"},
                         .filter = Json{{"rooms", {room.str()}}}, .order_by = SearchOrder::Recent,
                         .before_limit = 1, .after_limit = 0};
  auto found = search_room_events(test_ctx(), *alice.client, search);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(found->results.size(), 3u);
  EXPECT_EQ(found->count, 3);
  EXPECT_EQ(found->results[0].event.event.event_id(), hits[2].str());  // most recent first
  EXPECT_EQ(found->results[0].events_before.size(), 1u);
  EXPECT_NE(std::find(found->highlights.begin(), found->highlights.end(), word), found->highlights.end());

  // Everywhere, a page of hits at a time.
  search.filter = Json{{"limit", 2}};
  // The context limits are cleared as well, because the same search object is reused and would
  // otherwise still ask for neighbours.
  search.before_limit = search.after_limit = std::nullopt;
  std::vector<std::string> all;
  // Three hits in the first room and one in the other make four. At two per page that takes at
  // least two requests, and only next_batch changes between them.
  for (int guard = 0; guard < 5; ++guard) {
    auto page = search_room_events(test_ctx(), *alice.client, search);
    ASSERT_TRUE(page.ok()) << page.error().message;
    for (const auto& h : page->results) all.push_back(h.event.event.event_id().value_or("?"));
    if (!page->next_batch) break;
    search.next_batch = page->next_batch;
  }
  EXPECT_EQ(all.size(), 4u);
}

TEST_F(RelationsSearchTest, UserDirectoryFindsASharedRoomMember) {
  auto alice = user("dir_a");
  auto bob = user("dir_b");
  ASSERT_TRUE(alice.client && bob.client);
  room_with(alice, {&bob});
  // The directory is updated in the background after joins, behind whatever else the
  // homeserver's one database connection has queued: wait for it.
  std::optional<UserDirectoryResults> found;
  std::string last;
  // A failed search is noted in `last` and tried again rather than ending the test, so a slow
  // homeserver doesn't count as a failure until the whole wait is over. The note then tells which
  // state the final attempt saw.
  const bool listed = testutil::wait_until([&] {
    auto r = search_user_directory(test_ctx(std::chrono::seconds(60)), *alice.client, bob.user.localpart, 10);
    if (!r.ok()) {
      last = r.error().message;
      return false;
    }
    last = fmt::format("{} results", r->results.size());
    // A non-empty result is not enough, since the search term could match other users too. The
    // wait ends only when Bob's full user id is among the results.
    for (const auto& u : r->results)
      if (u.user_id.str() == bob.user.user_id) found = *r;
    return found.has_value();
  }, testutil::kLoadedMachineWait, std::chrono::milliseconds(250));
  ASSERT_TRUE(listed) << "the last search: " << last;
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->limited);
}

}  // namespace
}  // namespace mvx::matrix
