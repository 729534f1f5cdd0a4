// The membership commands through the real dispatcher: every command is registered, argument
// errors come before the client, the answers that need no client, and the stale-session rule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/command_table.h"
#include "platform/runtime/test_util.h"
#include "rooms/room_lifecycle.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/roomlist/roomlist_fixture.h"
#include "support/bare_command.h"

namespace mvx::rooms {
namespace {

using namespace sync::testing;

// Each command with its answer to a call without arguments and without a client.
using Command = testutil::BareCommand;
// The second string names the argument whose absence a bare call reports first. It is empty where
// no argument is required, and such a command must still fail, because no client is set.
const std::vector<Command> kCommands = {
    {"transfer_admin", "roomId"}, {"set_member_power_level", "roomId"}, {"set_room_permission", "roomId"},
    {"claim_ownership", "roomId"}, {"legacy_admin_check", "roomId"}, {"legacy_admin_self_demote", "roomId"},
    {"leave_gate", "roomId"}, {"room_members", "roomId"}, {"banned_members", "roomId"}, {"knock_requests", "roomId"},
    {"kick_member", "roomId"}, {"ban_member", "roomId"}, {"unban_member", "roomId"}, {"invite_member", "roomId"},
    {"leave_room", "roomId"}, {"disband_group", "roomId"}, {"set_room_join_rule", "roomId"},
    {"create_room_invite_link", "roomId"}, {"create_group", "name"}, {"create_channel", "name"},
    {"create_dm", "userId"}, {"resolve_dm", "userId"}, {"set_group_name", "roomId"}, {"set_room_topic", "roomId"},
    {"set_room_avatar", "roomId"}, {"remove_room_avatar", "roomId"}, {"get_group_invite_policy", ""},
    {"set_group_invite_policy", "mode"}, {"block_user", "userId"}, {"unblock_user", "userId"}, {"blocked_users", ""},
    {"set_display_name", "name"}, {"remove_avatar", ""}, {"set_avatar", "mimeType"}, {"my_profile", ""},
    {"auth_provider_of", "userId"}, {"set_my_auth_provider", ""}, {"bio_of", "userId"}, {"my_bio", ""},
    {"set_my_bio", "text"}, {"user_presence", "userId"}, {"set_my_presence", "presence"}, {"list_contacts", ""},
    {"search_users", "query"}};

class RoomsCommands : public ::testing::Test {
 protected:
  // Tests put their client into the harness's state; it is taken out here, before the harness
  // itself is destroyed.
  void TearDown() override { session::set_client(h.state, nullptr); }
  testutil::Answer call(const std::string& cmd, app::Json args = app::Json::object()) { return h.call(cmd, std::move(args)); }
  testutil::DispatchHarness h;
};

TEST_F(RoomsCommands, EveryCommandIsRegisteredAndNeedsItsArguments) {
  for (const auto& c : kCommands) {
    // A command has to be both in the command table and in the dispatcher's registry; being in one
    // does not prove the other.
    ASSERT_NE(app::find_command(c.name), nullptr) << c.name;
    EXPECT_TRUE(h.registry.has(c.name)) << c.name;
  }
  for (const auto& c : kCommands) {
    const auto& cmd = c.name;
    auto a = call(cmd);
    ASSERT_TRUE(a.taken) << cmd;
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.error(), c.bare_answer()) << cmd;
  }
  // A level given as the string "100" is a type error; it is not converted to a number.
  EXPECT_TRUE(call("set_member_power_level", {{"roomId", "!r:hs"}, {"userId", "@a:hs"}, {"level", "100"}})
                  .error()
                  .starts_with("invalid args"));
}

// No client is set here, so "не залогинен" shows that a command got past its argument checks and
// reached the point where it needs one. Other answers were settled before that.
TEST_F(RoomsCommands, AnswersThatNeedNoClient) {
  // Modes are case-sensitive and checked before the sign-in: "Nobody" is refused as a mode, while
  // "nobody" gets as far as the missing client.
  EXPECT_EQ(call("set_group_invite_policy", {{"mode", "Nobody"}}).error(), "недопустимый режим");
  EXPECT_EQ(call("set_group_invite_policy", {{"mode", ""}}).error(), "недопустимый режим");
  EXPECT_EQ(call("set_group_invite_policy", {{"mode", "nobody"}}).error(), "не залогинен");
  // A query of spaces alone succeeds with an empty list, so it does not count as a missing
  // argument.
  auto search = call("search_users", {{"query", "   "}});
  ASSERT_TRUE(search.ok);
  EXPECT_EQ(search.value, app::Json::array());
  // The telegram_ and whatsapp_ prefixes of the user id already give the answer; for email_ the
  // command needs the client.
  EXPECT_EQ(call("auth_provider_of", {{"userId", "@telegram_1:hs"}}).value, "telegram");
  EXPECT_EQ(call("auth_provider_of", {{"userId", "@whatsapp_1:hs"}}).value, "whatsapp");
  EXPECT_EQ(call("auth_provider_of", {{"userId", "@email_1:hs"}}).error(), "не залогинен");
  // For this kind of id the bio is null without asking anyone.
  EXPECT_TRUE(call("bio_of", {{"userId", "@telegram_1:hs"}}).value.is_null());
  EXPECT_EQ(call("bio_of", {{"userId", "@email_1:hs"}}).error(), "не залогинен");
  // Unlike the bio, presence without a client is a successful null, not an error.
  auto presence = call("user_presence", {{"userId", "@email_1:hs"}});
  ASSERT_TRUE(presence.ok);
  EXPECT_TRUE(presence.value.is_null());
  // Bot ids are recognised regardless of letter case, and one among userIds is enough to refuse
  // the whole group.
  EXPECT_EQ(call("create_group", {{"name", "g"}, {"userIds", {"@CARDBOT:morvex.example"}}}).error(),
            "Ботов добавляют через «Добавить бота» в карточке чата — там видно, что именно бот увидит.");
  EXPECT_EQ(call("create_dm", {{"userId", "@cardbot:morvex.example"}}).error(),
            "Ботов добавляют через «Добавить бота» в карточке чата — там видно, что именно бот увидит.");
}

TEST_F(RoomsCommands, SignedInRefusalsAndStaleSessions) {
  Fixture f(uid("me"));
  // Room g has exactly me and kate as joined members, so resolve_dm for kate finds it below, while
  // a user without a shared chat gets null.
  f.apply({{.id = rid("g"), .joined = {uid("me"), uid("kate")}}});
  session::set_client(h.state, f.client);
  // Taken after set_client, because the nonce belongs to the client now in the state; the stale
  // value below is derived from it.
  auto nonce = session::current_client_nonce(h.handle);
  ASSERT_TRUE(nonce);

  EXPECT_EQ(call("create_dm", {{"userId", uid("me")}}).error(), "Диалог с самим собой не создаётся — для заметок себе есть «Избранное»");
  EXPECT_EQ(call("resolve_dm", {{"userId", uid("me")}}).error(), "Диалог с самим собой не создаётся — для заметок себе есть «Избранное»");
  auto resolved = call("resolve_dm", {{"userId", uid("kate")}});
  ASSERT_TRUE(resolved.ok) << resolved.error();
  EXPECT_EQ(resolved.value, rid("g"));
  EXPECT_TRUE(call("resolve_dm", {{"userId", uid("nobody")}}).value.is_null());
  EXPECT_FALSE(call("room_members", {{"roomId", "garbage"}}).ok);
  EXPECT_EQ(call("room_members", {{"roomId", rid("unknown")}}).error(), "комната не найдена");
  // The room is looked up before the user id is examined, so the malformed id goes unmentioned.
  EXPECT_EQ(call("kick_member", {{"roomId", rid("unknown")}, {"userId", "garbage"}}).error(), "комната не найдена");
  // The same order holds for the join rule: "Public" is not accepted as a rule, but the unknown
  // room is reported first. With the known room on the next line the rule itself is refused.
  EXPECT_EQ(call("set_room_join_rule", {{"roomId", rid("unknown")}, {"rule", "Public"}}).error(), "комната не найдена");
  EXPECT_EQ(call("set_room_join_rule", {{"roomId", rid("g")}, {"rule", "restricted"}}).error(), "недопустимое правило входа");
  // expectUser names the account the caller believes is signed in. A different one refuses the
  // write, so a name meant for one account does not land on another.
  EXPECT_EQ(call("set_display_name", {{"name", "x"}, {"expectUser", uid("other")}}).error(),
            "сессия сменилась — имя не сохранено");
  EXPECT_EQ(call("block_user", {{"userId", uid("me")}}).error(), "нельзя заблокировать самого себя");

  // A `session` that no longer names the client refuses every per-user write.
  const std::string stale = std::to_string(*nonce + 1000);
  // Some of these arguments would fail by themselves, such as the rule "Public". Getting the
  // stale-session answer for them too shows that the session is checked first.
  for (auto [cmd, args] : std::vector<std::pair<std::string, app::Json>>{
           {"block_user", {{"userId", uid("kate")}}},
           {"set_group_invite_policy", {{"mode", "nobody"}}},
           {"set_my_bio", {{"text", "x"}}},
           {"set_my_presence", {{"presence", "raveda"}}},
           {"remove_avatar", app::Json::object()},
           {"set_room_topic", {{"roomId", rid("g")}, {"topic", "t"}}},
           {"kick_member", {{"roomId", rid("g")}, {"userId", uid("kate")}}},
           {"leave_room", {{"roomId", rid("g")}}},
           {"disband_group", {{"roomId", rid("g")}}},
           {"set_room_join_rule", {{"roomId", rid("g")}, {"rule", "Public"}}},
           {"create_room_invite_link", {{"roomId", rid("g")}}}}) {
    // Sent as a decimal string. The nonce is 1000 past the current one, so it does not match the
    // client in the state.
    args["session"] = stale;
    EXPECT_EQ(call(cmd, args).error(), session::kStaleSession) << cmd;
  }
}

// When the homeserver cannot be asked, the leave gate cannot tell whether the user is the last
// admin: leaving is refused instead of risking a group nobody can manage.
TEST_F(RoomsCommands, LeaveGateThatCannotDecideKeepsTheUserIn) {
  // The settings are shared by the whole process, so the unreachable address must be in place
  // before the commands run and be taken back at the end.
  auto s = settings::defaults();
  s.homeserver_url = "http://127.0.0.1:9";  // nothing listens
  settings::set_current(s);
  Fixture f(uid("me"));
  // Kate and olga would stay behind in the group, so who can manage it after the user leaves
  // matters.
  f.apply({{.id = rid("g"), .joined = {uid("me"), uid("kate"), uid("olga")}}});
  session::set_client(h.state, f.client);
  EXPECT_EQ(call("leave_room", {{"roomId", rid("g")}}).error(),
            "Не удалось проверить, останется ли у группы администратор, — выход отменён. Попробуйте ещё раз.");
  // The same failed read is reported differently: leave_gate passes on the read error after a
  // prefix, while leave_room answers with its own refusal.
  EXPECT_TRUE(call("leave_gate", {{"roomId", rid("g")}}).error().starts_with("не удалось прочитать состояние чата: "));
  // Reached even when a check above fails, since EXPECT does not end the test; with ASSERT the
  // dead address could leak into later tests.
  settings::set_current(settings::defaults());
}

// A prune of the direct-chat index that cannot take it in time goes on in the background, so
// a left room does not stay where create_dm finds it; other rooms' entries stay.
TEST(RoomIndexPrune, AFailedPruneIsRetried) {
  static app::AppState state;  // outlives the background prune, whatever it still does when the test ends
  {
    // The lock is held until the end of this block, so the prune called below cannot get it within
    // its 100 ms and must leave the work to the background.
    auto index = state.room_index.lock(Context::background());
    ASSERT_TRUE(index.ok());
    (**index)["1|@a:x"] = "!left:x";
    (**index)["1|@b:x"] = "!other:x";
    (**index)["2|@a:x"] = "!left:x";
    // Held: the prune's own wait runs out.
    prune_room_index(Context::background().with_timeout(std::chrono::milliseconds(100)), state, "!left:x");
    // Nothing is removed yet: the two entries for !left:x and the one for !other:x are all
    // present.
    EXPECT_EQ((**index).size(), 3u);
  }
  // Returns a copy, so the lock is free again between polls and the background prune can get in.
  // If the lock fails, the empty map has size 0, which the wait for size 1 does not mistake for
  // success.
  auto rest = [&] {
    auto index = state.room_index.lock(Context::background());
    return index.ok() ? **index : std::map<std::string, std::string>{};
  };
  // The index goes from 3 entries to 1, because the room is removed under both keys that point to
  // it, "1|@a:x" and "2|@a:x". The 20 seconds are only an upper limit; polling ends as soon as the
  // size fits.
  EXPECT_TRUE(rt::testing::eventually([&] { return rest().size() == 1; }, std::chrono::seconds(20)));
  // Checks which entry is left, as the size alone would also fit if the wrong ones had been
  // removed.
  EXPECT_EQ(rest(), (std::map<std::string, std::string>{{"1|@b:x", "!other:x"}}));
}

}  // namespace
}  // namespace mvx::rooms
