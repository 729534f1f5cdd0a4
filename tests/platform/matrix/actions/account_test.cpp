// Presence, push rules, profile fields, devices and to-device messages against the test
// homeserver.
#include "actions_support.h"
#include "platform/matrix/device_actions.h"
#include "platform/matrix/presence_actions.h"
#include "platform/matrix/profile_fields.h"
#include "platform/matrix/push_rules.h"
#include "platform/matrix/user_interactive_auth.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

// Gives these tests a suite name of their own; all behaviour comes from ActionsTest.
class AccountTest : public ActionsTest {};

TEST_F(AccountTest, PresenceWithStatusMessage) {
  auto alice = user("pres_a");
  auto bob = user("pres_b");
  // A user without a client could not be set up. Checked first because the tests dereference the
  // client from here on.
  ASSERT_TRUE(alice.client && bob.client);
  room_with(alice, {&bob});  // presence is shared with users in a common room
  ASSERT_TRUE(set_presence(test_ctx(), *alice.client, PresenceState::Unavailable, "at lunch — back soon").ok());
  // Read through Bob, so the status must have gone through the server and be visible to someone
  // else.
  auto p = get_presence(test_ctx(), *bob.client, *UserId::parse(alice.user.user_id));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->state, PresenceState::Unavailable);
  EXPECT_EQ(p->status_msg, "at lunch — back soon");
  // No message is passed this time, which must clear the old one and not leave "at lunch" next to
  // Online.
  ASSERT_TRUE(set_presence(test_ctx(), *alice.client, PresenceState::Online).ok());
  p = get_presence(test_ctx(), *alice.client, *UserId::parse(alice.user.user_id));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->state, PresenceState::Online);
  // The server may leave the message out or send it empty; both count as cleared. The check fails
  // just for a message with text in it.
  EXPECT_FALSE(p->status_msg.has_value() && !p->status_msg->empty());
}

TEST_F(AccountTest, PushRulesReadWriteOrderEnableDelete) {
  auto alice = user("push_a");
  ASSERT_TRUE(alice.client);
  auto ctx = test_ctx();
  auto rules = get_push_rules(ctx, *alice.client);
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  // The pointer leads into rules, so it must not be used once rules is assigned again below.
  const PushRule* master = rules->find(PushRuleKind::Override, ".m.rule.master");
  ASSERT_NE(master, nullptr);
  EXPECT_TRUE(master->is_default);
  EXPECT_FALSE(master->enabled);
  ASSERT_FALSE(rules->of_kind(PushRuleKind::Underride).empty());

  Json notify = Json::array({"notify", {{"set_tweak", "sound"}, {"value", "default"}}});
  // "second" is created first because the other two are placed relative to it, and a rule must
  // exist before another can name it. The order of creation (second, first, third) differs from
  // the expected one, so the final list shows that before and after took effect.
  ASSERT_TRUE(put_push_rule(ctx, *alice.client, {.kind = PushRuleKind::Content, .rule_id = "second",
                                                 .actions = notify, .pattern = "beta"}).ok());
  ASSERT_TRUE(put_push_rule(ctx, *alice.client, {.kind = PushRuleKind::Content, .rule_id = "first",
                                                 .actions = notify, .pattern = "alpha", .before = "second"}).ok());
  ASSERT_TRUE(put_push_rule(ctx, *alice.client, {.kind = PushRuleKind::Content, .rule_id = "third",
                                                 .actions = notify, .pattern = "gamma", .after = "second"}).ok());
  Json conditions = Json::array({{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}});
  ASSERT_TRUE(put_push_rule(ctx, *alice.client, {.kind = PushRuleKind::Override, .rule_id = "quiet.rule",
                                                 .actions = Json::array(), .conditions = conditions}).ok());

  rules = get_push_rules(ctx, *alice.client);
  ASSERT_TRUE(rules.ok());
  // The server's own content rules come back in the same list, so they are left out before
  // comparing the order.
  std::vector<std::string> user_content;
  for (const auto* r : rules->of_kind(PushRuleKind::Content))
    if (!r->is_default) user_content.push_back(r->rule_id);
  EXPECT_EQ(user_content, (std::vector<std::string>{"first", "second", "third"}));
  const PushRule* quiet = rules->find(PushRuleKind::Override, "quiet.rule");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->conditions, conditions);

  // Enabling and actions are changed by separate requests. Reading the rule back shows that both
  // took effect and that neither disturbed the pattern.
  ASSERT_TRUE(set_push_rule_enabled(ctx, *alice.client, PushRuleKind::Content, "second", false).ok());
  ASSERT_TRUE(set_push_rule_actions(ctx, *alice.client, PushRuleKind::Content, "second", Json::array()).ok());
  auto second = get_push_rule(ctx, *alice.client, PushRuleKind::Content, "second");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_FALSE(second->enabled);
  EXPECT_EQ(second->actions, Json::array());
  EXPECT_EQ(second->pattern, "beta");

  // Default rules can be switched off but not deleted.
  ASSERT_TRUE(set_push_rule_enabled(ctx, *alice.client, PushRuleKind::Override, ".m.rule.master", true).ok());
  EXPECT_FALSE(delete_push_rule(ctx, *alice.client, PushRuleKind::Override, ".m.rule.master").ok());
  ASSERT_TRUE(delete_push_rule(ctx, *alice.client, PushRuleKind::Override, "quiet.rule").ok());
  auto gone = get_push_rule(ctx, *alice.client, PushRuleKind::Override, "quiet.rule");
  ASSERT_FALSE(gone.ok());
  // The 404 shows that the rule is gone, and not that the request failed for some other reason.
  EXPECT_EQ(gone.error().http_status, 404);

  // Refused here before any request.
  EXPECT_FALSE(put_push_rule(ctx, *alice.client, {.kind = PushRuleKind::Content, .rule_id = "nopattern"}).ok());
  // An id with a leading dot has the form of the server's default rules, so a user rule may not
  // take one. The call before it lacks the pattern that a content rule needs.
  EXPECT_FALSE(put_push_rule(ctx, *alice.client, {.kind = PushRuleKind::Override, .rule_id = ".m.rule.mine"}).ok());
}

TEST_F(AccountTest, ProfileAvatarAndCustomFields) {
  auto alice = user("prof_a");
  auto bob = user("prof_b");
  ASSERT_TRUE(alice.client && bob.client);
  auto ctx = test_ctx();
  UserId me = *UserId::parse(alice.user.user_id);
  auto caps = get_capabilities(ctx, *alice.client);
  ASSERT_TRUE(caps.ok()) << caps.error().message;
  ProfileFieldsSupport support = parse_profile_fields_support(*caps);
  // The rest of the test depends on this capability, so it stops here if the server lacks it.
  ASSERT_TRUE(support.enabled) << "the test homeserver serves custom profile fields";
  EXPECT_FALSE(support.unstable);
  EXPECT_TRUE(support.may_set("org.example.pronouns"));

  // Two layers: the Result says whether the request worked, the optional inside whether an avatar
  // is set. A new user has none, and that is not an error.
  auto none = get_avatar_url(ctx, *alice.client, me);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());
  // Nothing is uploaded under this id. The test needs a well-formed URI that comes back unchanged,
  // not an image.
  MxcUri avatar{m_hs.server_name, "AvatarMediaId"};
  ASSERT_TRUE(set_avatar_url(ctx, *alice.client, avatar).ok());
  auto got = get_avatar_url(ctx, *bob.client, me);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->str(), avatar.str());

  const std::string key = "org.example.pronouns";
  EXPECT_FALSE(get_profile_field(ctx, *alice.client, me, key)->has_value());
  ASSERT_TRUE(set_profile_field(ctx, *alice.client, key, Json("they/them")).ok());
  ASSERT_TRUE(set_profile_field(ctx, *alice.client, "m.tz", Json("Europe/Berlin")).ok());
  auto value = get_profile_field(ctx, *bob.client, me, key);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(**value, Json("they/them"));
  auto whole = get_profile_fields(ctx, *alice.client, me);
  ASSERT_TRUE(whole.ok());
  // The whole profile is one object, so the custom field and the avatar set through separate calls
  // must both appear in it.
  EXPECT_EQ(string_member(*whole, "m.tz"), "Europe/Berlin");
  EXPECT_EQ(string_member(*whole, "avatar_url"), avatar.str());

  ASSERT_TRUE(delete_profile_field(ctx, *alice.client, key).ok());
  EXPECT_FALSE(get_profile_field(ctx, *alice.client, me, key)->has_value());
  // nullopt removes the avatar, so the read that follows finds none.
  ASSERT_TRUE(set_avatar_url(ctx, *alice.client, std::nullopt).ok());
  EXPECT_FALSE(get_avatar_url(ctx, *alice.client, me)->has_value());
  // A key outside the namespaced grammar is the server's to refuse.
  Status bad = set_profile_field(ctx, *alice.client, "not a key!", Json(1));
  // The HTTP status shows that the key was sent and refused by the server, unlike the push rules
  // above that fail before any request.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().http_status, 400);
}

TEST_F(AccountTest, DevicesListGetAndDeleteWithPassword) {
  auto alice = user("dev_a");
  ASSERT_TRUE(alice.client);
  auto ctx = test_ctx();
  // The registration made a device; the sign-in made the client's own.
  auto devices = list_devices(ctx, *alice.client);
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  ASSERT_EQ(devices->size(), 2u);
  auto mine = get_device(ctx, *alice.client, *alice.client->device_id());
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->device_id, *alice.client->device_id());
  EXPECT_TRUE(mine->last_seen_ts.has_value());

  // The device from the registration, not the one the client is signed in with; deleting its own
  // would end the session the test still needs.
  const std::string other = alice.user.device_id;
  // Without a password the first answer is a 401 whose body lists the ways to authenticate. That
  // body is parsed to learn that a password is enough.
  Status no_password = delete_device(ctx, *alice.client, other, std::nullopt);
  ASSERT_FALSE(no_password.ok());
  EXPECT_EQ(no_password.error().http_status, 401);
  auto challenge = parse_uia_challenge(no_password.error().body);
  ASSERT_TRUE(challenge.has_value());
  EXPECT_TRUE(challenge->password_completes());

  Status wrong = delete_device(ctx, *alice.client, other, "not the password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().http_status, 401);
  // A wrong password gives 401 as well, so the status cannot tell it from the first challenge; the
  // errcode does.
  EXPECT_EQ(wrong.error().errcode, "M_FORBIDDEN");

  ASSERT_TRUE(delete_device(ctx, *alice.client, other, alice.user.password).ok());
  devices = list_devices(ctx, *alice.client);
  ASSERT_TRUE(devices.ok());
  // Exactly one of the two devices is gone, and the one left is the client's own.
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().device_id, *alice.client->device_id());
  EXPECT_EQ(get_device(ctx, *alice.client, other).error().http_status, 404);
}

TEST_F(AccountTest, ToDeviceMessagesArriveOnceInSync) {
  auto alice = user("td_a");
  auto bob = user("td_b");
  ASSERT_TRUE(alice.client && bob.client);
  // The first sync is made for its token. Syncing from there on, Bob sees just what arrived after
  // it.
  Json first = sync(bob);
  std::string since = string_member(first, "next_batch").value_or("");
  UserId bob_id = *UserId::parse(bob.user.user_id);
  std::vector<ToDeviceMessage> msgs = {{bob_id, *bob.client->device_id(), {{"n", 1}}}};
  ASSERT_TRUE(send_to_device(test_ctx(), *alice.client, "org.example.ping", "td-txn-1", msgs).ok());
  // The retry has the same transaction id, by which the server recognises it as a repeat. Two
  // sends must therefore give Bob one event, which the size check below confirms.
  ASSERT_TRUE(send_to_device(test_ctx(), *alice.client, "org.example.ping", "td-txn-1", msgs).ok());  // a retry
  Json next = sync(bob, since, 5000);
  const Json* to_device = member(next, "to_device");
  const Json* events = to_device ? array_member(*to_device, "events") : nullptr;
  // Covers a missing to_device section and a missing events array alike, since either leaves the
  // pointer null.
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["type"], "org.example.ping");
  EXPECT_EQ((*events)[0]["sender"], alice.user.user_id);
  EXPECT_EQ((*events)[0]["content"]["n"], 1);
  // An empty transaction id is refused, as it could not tell a retry from a new message.
  EXPECT_FALSE(send_to_device(test_ctx(), *alice.client, "org.example.ping", "", msgs).ok());
}

}  // namespace
}  // namespace mvx::matrix
