// Parsing of the actions' answers: real Synapse answers captured into fixtures/, plus the
// malformed variants that must not hide the rest of an answer.
#include <gtest/gtest.h>

#include "platform/matrix/delayed_events.h"
#include "platform/matrix/device_actions.h"
#include "platform/matrix/discovery.h"
#include "platform/matrix/media_extra.h"
#include "platform/matrix/membership_actions.h"
#include "platform/matrix/presence_actions.h"
#include "platform/matrix/profile_fields.h"
#include "platform/matrix/push_rules.h"
#include "platform/matrix/relations_actions.h"
#include "platform/matrix/search_actions.h"
#include "platform/matrix/tag_actions.h"
#include "platform/matrix/user_interactive_auth.h"
#include "support/temp_dir.h"

namespace mvx::matrix {
namespace {

// Checks that the parsers for server answers read well-formed input and tolerate damaged parts.
// This helper loads a captured answer as JSON from the directory named by MVX_ACTIONS_FIXTURES,
// and the tests hand it to one parser at a time without a network. Several tests then load a
// second copy, damage some members and parse again. The pattern is that a bad item is dropped, and
// in some results counted in `skipped`, while a missing or mistyped container makes the whole
// parse fail. The expected sizes and values are tied to the fixture files, so recapturing one
// means updating its numbers here.
Json fixture(const std::string& name) {
  return Json::parse(testutil::read_file(std::string(MVX_ACTIONS_FIXTURES) + "/" + name));
}

TEST(ActionsParsingTest, EventContext) {
  auto c = parse_event_context(fixture("context.json"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(c->event.has_value());
  EXPECT_EQ(c->event->event.body(), "fixture thread root");
  ASSERT_EQ(c->events_before.size(), 1u);
  EXPECT_EQ(c->events_before[0].event.body(), "fixture one");
  ASSERT_EQ(c->events_after.size(), 1u);
  EXPECT_EQ(c->state.size(), 7u);
  EXPECT_TRUE(c->start && c->end);
  EXPECT_EQ(c->skipped, 0u);

  // Three separate faults are planted: a number among the earlier events, an object without a type
  // among the later ones, and a string in place of the event itself. Each adds one to `skipped`,
  // giving 3, and the good earlier event survives. The parse as a whole still succeeds.
  Json broken = fixture("context.json");
  broken["events_before"].push_back(42);
  broken["events_after"].push_back({{"no", "type"}});
  broken["event"] = "nonsense";
  c = parse_event_context(broken);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->event.has_value());
  EXPECT_EQ(c->events_before.size(), 1u);
  EXPECT_EQ(c->skipped, 3u);
  // Tolerance stops at the top level: an answer that is not an object is an error, not an empty
  // context.
  EXPECT_FALSE(parse_event_context(Json::array()).ok());
}

TEST(ActionsParsingTest, RelationsAndThreads) {
  auto r = parse_relations_page(fixture("relations_recurse.json"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->chunk.size(), 2u);
  EXPECT_EQ(r->recursion_depth, 3);
  // The last page has no next_batch, which is how a caller knows to stop. A missing `chunk` is
  // different and fails the parse, so that a broken answer can't pass for an empty page.
  EXPECT_FALSE(r->next_batch.has_value());
  EXPECT_FALSE(parse_relations_page(Json{{"next_batch", "x"}}).ok());  // no chunk

  auto t = parse_threads_page(fixture("threads.json"));
  ASSERT_TRUE(t.ok()) << t.error().message;
  ASSERT_EQ(t->chunk.size(), 1u);
  EXPECT_EQ(t->chunk[0].event.body(), "fixture thread root");
  // The server's thread summary stays in the event's unsigned data.
  EXPECT_NE(object_member(t->chunk[0].event.unsigned_data(), "m.relations"), nullptr);
}

TEST(ActionsParsingTest, SearchResults) {
  auto s = parse_search_results(fixture("search.json"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->count, 4);
  ASSERT_EQ(s->results.size(), 2u);
  EXPECT_EQ(s->results[0].event.event.body(), "fixture three");
  EXPECT_EQ(s->results[0].rank, 0.25);
  EXPECT_EQ(s->results[0].events_before.size(), 1u);
  EXPECT_EQ(s->highlights, (std::vector<std::string>{"fixture"}));
  ASSERT_TRUE(s->next_batch.has_value());

  // The fixture has two good hits and two bad ones are added. A hit without a usable event is
  // dropped and counted, but a hit whose rank has the wrong type is kept and only loses its rank.
  // That is why `skipped` is 2 and not 3, and why two results remain.
  Json odd = fixture("search.json");
  auto& events = odd["search_categories"]["room_events"];
  events["results"].push_back({{"rank", 1}});              // no result
  events["results"].push_back({{"result", {{"type", 5}}}});  // not an event
  events["results"][0]["rank"] = "high";
  s = parse_search_results(odd);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->results.size(), 2u);
  EXPECT_EQ(s->skipped, 2u);
  EXPECT_FALSE(s->results[0].rank.has_value());

  // Nothing found: Synapse leaves "results" out.
  s = parse_search_results(Json{{"search_categories", {{"room_events", {{"count", 0}}}}}});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->results.empty());
  // Leaving out "results" means no hits, but leaving out "room_events" altogether is an error, so
  // the two cases must not be merged.
  EXPECT_FALSE(parse_search_results(Json{{"search_categories", Json::object()}}).ok());
}

TEST(ActionsParsingTest, MembersDirectoryTagsPresence) {
  auto joined = parse_joined_members(fixture("joined_members.json"));
  ASSERT_TRUE(joined.ok());
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_TRUE((*joined)[0].display_name.has_value());
  EXPECT_FALSE((*joined)[0].avatar_url.has_value());  // null
  // A key that is not a valid user id costs only its own entry: three keys go in and the two real
  // members come out.
  Json bad = fixture("joined_members.json");
  bad["joined"]["not-a-user"] = Json::object();
  EXPECT_EQ(parse_joined_members(bad)->size(), 2u);

  auto dir = parse_user_directory_results(fixture("user_directory.json"));
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(dir->results.size(), 1u);
  EXPECT_FALSE(dir->limited);
  EXPECT_FALSE(dir->results[0].avatar_url.has_value());

  auto tags = parse_room_tags(fixture("tags.json"));
  ASSERT_TRUE(tags.ok());
  // The comparison covers the sequence as well as the values, and a tag without an order must come
  // back as nullopt rather than 0.
  EXPECT_EQ(*tags, (std::vector<RoomTag>{{"m.favourite", 0.5}, {"u.work", std::nullopt}}));
  // An order sent as the string "0.1" is not converted. The tag stays in the list, but without an
  // order.
  EXPECT_EQ(parse_room_tags(Json{{"tags", {{"t", {{"order", "0.1"}}}}}})->front().order, std::nullopt);

  auto p = parse_presence(fixture("presence.json"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->state, PresenceState::Unavailable);
  EXPECT_EQ(p->status_msg, "away");
  EXPECT_TRUE(p->last_active_ago_ms.has_value());
  // An unknown presence value fails the parse instead of being mapped to one of the known states.
  EXPECT_FALSE(parse_presence(Json{{"presence", "busy"}}).ok());
}

TEST(ActionsParsingTest, PushRulesInEvaluationOrder) {
  auto rules = parse_push_rules(fixture("pushrules.json"));
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  EXPECT_EQ(rules->rules.size(), 19u);  // 12 override, 1 content, 6 underride
  EXPECT_EQ(rules->rules.front().rule_id, ".m.rule.master");
  EXPECT_EQ(rules->rules.back().kind, PushRuleKind::Underride);
  const PushRule* contains_name = rules->find(PushRuleKind::Content, ".m.rule.contains_user_name");
  ASSERT_NE(contains_name, nullptr);
  EXPECT_TRUE(contains_name->pattern.has_value());
  // Kinds are compared by their enum values, so this holds only while PushRuleKind is declared in
  // evaluation order. Neighbours may be equal, since many rules share a kind, but the value must
  // never go down.
  for (size_t i = 1; i < rules->rules.size(); ++i)
    EXPECT_LE(static_cast<int>(rules->rules[i - 1].kind), static_cast<int>(rules->rules[i].kind));

  // An override rule without an id and a "room" member that is no array are both left out without
  // failing the parse. The count stays at the fixture's 19, so the rules around them are
  // untouched.
  Json odd = fixture("pushrules.json");
  odd["global"]["override"].push_back({{"actions", Json::array()}});  // no rule_id
  odd["global"]["room"] = "not an array";
  auto parsed = parse_push_rules(odd);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->rules.size(), 19u);
  EXPECT_EQ(parse_push_rule_kind("sender"), PushRuleKind::Sender);
  EXPECT_EQ(parse_push_rule_kind("postcontent"), std::nullopt);
}

TEST(ActionsParsingTest, DevicesAndTheAuthenticationChallenge) {
  auto devices = parse_devices(fixture("devices.json"));
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_FALSE((*devices)[0].display_name.has_value());
  EXPECT_EQ((*devices)[0].last_seen_ip, "127.0.0.1");

  // The challenge parser takes the raw body text rather than JSON, hence the dump() here. It can
  // therefore also be given a body that is not JSON at all, as the end of this test does.
  auto challenge = parse_uia_challenge(fixture("uia_challenge.json").dump());
  ASSERT_TRUE(challenge.has_value());
  EXPECT_TRUE(challenge->session.has_value());
  EXPECT_TRUE(challenge->password_completes());

  struct Case {
    const char* body;
    bool password_completes;
  };
  // The password completes a challenge when some flow has m.login.password as its one remaining
  // stage. In the third case the stages {terms, password} less the completed {terms} leave just
  // the password, so the answer is true. In the fourth the e-mail stage would still be open, and
  // in the fifth nothing is left for the password to complete, so both are false.
  const Case cases[] = {
      {R"({"flows": [{"stages": ["m.login.sso"]}]})", false},
      {R"({"flows": [{"stages": ["m.login.sso"]}, {"stages": ["m.login.password"]}]})", true},
      {R"({"flows": [{"stages": ["m.login.terms", "m.login.password"]}], "completed": ["m.login.terms"]})", true},
      {R"({"flows": [{"stages": ["m.login.password", "m.login.email.identity"]}]})", false},
      {R"({"flows": [{"stages": ["m.login.password"]}], "completed": ["m.login.password"]})", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uia_challenge(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed->password_completes(), c.password_completes) << c.body;
  }
  // An ordinary error body has no flows and so is not a challenge. Callers get an empty optional
  // for it, the same as for text that isn't JSON.
  EXPECT_FALSE(parse_uia_challenge(R"({"errcode": "M_FORBIDDEN"})").has_value());
  EXPECT_FALSE(parse_uia_challenge("<html>").has_value());
}

TEST(ActionsParsingTest, DelayedEventsUnderEitherMemberNames) {
  auto listed = parse_delayed_events(fixture("delayed_events.json"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].delay, std::chrono::milliseconds(60000));
  EXPECT_EQ((*listed)[0].state_key, "c1");
  EXPECT_TRUE((*listed)[0].room_id.has_value());
  EXPECT_EQ((*listed)[0].content, (Json{{"k", 1}}));

  // Of these three entries only "d1" is usable: "d2" has a negative delay and the last has no
  // delay_id. Each bad entry is dropped alone, which leaves a list of one. "d1" has no state_key,
  // so that field must stay empty rather than become an empty string.
  Json older = {{"delayed_events", {{{"delay_id", "d1"}, {"type", "m.room.message"}, {"delay", 5},
                                     {"running_since", 7}, {"room_id", "!r:hs"}},
                                    {{"delay_id", "d2"}, {"type", "x"}, {"delay", -1}},
                                    {{"type", "no id"}, {"delay", 1}}}}};
  listed = parse_delayed_events(older);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].delay, std::chrono::milliseconds(5));
  EXPECT_EQ((*listed)[0].running_since_ms, 7);
  EXPECT_FALSE((*listed)[0].state_key.has_value());
}

TEST(ActionsParsingTest, CapabilitiesVersionsWellKnownMedia) {
  // The parser expects the inner "capabilities" object, not the whole answer.
  ProfileFieldsSupport support = parse_profile_fields_support(fixture("capabilities.json")["capabilities"]);
  EXPECT_TRUE(support.enabled);
  EXPECT_FALSE(support.unstable);
  // Only the proposal's name; restricted keys.
  support = parse_profile_fields_support(
      Json{{"uk.tcpip.msc4133.profile_fields", {{"enabled", true}, {"allowed", {"m.tz"}}, {"disallowed", {"displayname"}}}}});
  EXPECT_TRUE(support.unstable);
  // With an allowed list of just "m.tz", the custom field is refused because it isn't listed, and
  // "displayname" because it is disallowed. "avatar_url" may still be set although the allowed
  // list doesn't name it.
  EXPECT_TRUE(support.may_set("m.tz"));
  EXPECT_FALSE(support.may_set("org.example.x"));
  EXPECT_FALSE(support.may_set("displayname"));
  EXPECT_TRUE(support.may_set("avatar_url"));
  // A server that doesn't announce the capability gets a default in which the display name can be
  // set but other fields such as "m.tz" can't.
  support = parse_profile_fields_support(Json::object());
  EXPECT_FALSE(support.enabled);
  EXPECT_FALSE(support.may_set("m.tz"));
  EXPECT_TRUE(support.may_set("displayname"));

  auto versions = parse_server_versions(fixture("versions.json"));
  ASSERT_TRUE(versions.ok());
  EXPECT_TRUE(versions->supports("v1.11"));

  auto wk = parse_client_well_known(fixture("well_known.json"));
  ASSERT_TRUE(wk.ok());
  // The base URL is kept without a trailing slash.
  EXPECT_FALSE(wk->homeserver_base_url.ends_with('/'));
  EXPECT_TRUE(wk->rtc_foci.empty());

  auto config = parse_media_config(Json{{"m.upload.size", 52428800}});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->upload_size, 52428800);
  auto preview = parse_url_preview(Json{{"og:title", "T"}, {"og:image", "https://not.mxc/x"}, {"og:image:width", 5},
                                        {"matrix:image:size", 10}, {"og:type", "article"}});
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->title, "T");
  EXPECT_FALSE(preview->image.has_value());  // only mxc:// images are kept
  // Dropping the image does not drop its width, and members without a field of their own remain
  // reachable through `raw`.
  EXPECT_EQ(preview->image_width, 5);
  EXPECT_EQ(preview->raw["og:type"], "article");
}

}  // namespace
}  // namespace mvx::matrix
