// The mini-app and bot commands through the dispatcher, on the paths that end before the
// homeserver is asked: argument errors, the operator checks, the launch block and the window
// commands.
#include <gtest/gtest.h>

#include "apps/launch.h"
#include "apps/offline_client.h"
#include "platform/settings/settings.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "support/dispatch_harness.h"

namespace mvx::apps {
namespace {

namespace nb = session::neighbours;
using nlohmann::ordered_json;

// Settings and MINIAPP_BLOCKED are process-wide, so they are put into a known state before each
// test and put back afterwards. The harness is a member, so each test gets a new one.
class AppsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    nb::MINIAPP_BLOCKED.store(false);
    auto s = settings::defaults();
    // Names the account that counts as the operator; a test takes that role by signing in as this
    // id.
    s.operator_account = "@op:hs";
    settings::set_current(s);
  }
  void TearDown() override {
    // Runs while h is still alive, since members are destroyed after TearDown: the client is let
    // go before the harness and its store directory.
    session::set_client(h.state, nullptr);
    nb::MINIAPP_BLOCKED.store(false);
    settings::set_current(settings::defaults());
  }
  // The store directory takes the two characters after the "@": "@someone:hs" gives "store-so" and
  // "@op:hs" gives "store-op". Two users in one test must differ in those characters or they would
  // share a store.
  void sign_in(const std::string& user) {
    auto c = testing::offline_client(h.dir.path() / ("store-" + user.substr(1, 2)), user);
    ASSERT_TRUE(c);
    session::set_client(h.state, c);
  }
  testutil::DispatchHarness h;
};

// Each row leaves out a required argument or gives one the wrong type, such as the number 7 for
// roomId. Nobody is signed in here, so seeing "invalid args" instead of the sign-in text proves
// which check runs first.
TEST_F(AppsCommands, ArgumentErrorsComeBeforeTheClient) {
  const std::pair<const char*, ordered_json> calls[] = {
      {"install_app_in_room", {{"roomId", "!r:hs"}}},
      {"remove_app_from_room", {{"appId", "a"}}},
      {"room_apps_view", ordered_json::object()},
      {"room_app_hint", {{"roomId", 7}}},
      {"launch_room_app", {{"roomId", "!r:hs"}}},
      {"close_miniapp_windows_now", ordered_json::object()},
      {"focus_miniapp_window", ordered_json::object()},
      {"add_bot_context", {{"roomId", "!r:hs"}}},
      {"add_bot_to_room", {{"mxid", "@b:hs"}}},
      {"bot_dm_state", {{"roomId", "!r:hs"}}},
      {"prepare_scorm", {{"materialId", "m"}}},
  };
  for (const auto& [cmd, args] : calls) {
    auto a = h.call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_NE(a.error().find("invalid args"), std::string::npos) << cmd << ": " << a.error();
  }
  // With good arguments and nobody signed in, the client's own text.
  for (const char* cmd : {"install_app_in_room", "remove_app_from_room"})
    EXPECT_EQ(h.call(cmd, {{"roomId", "!r:hs"}, {"appId", "a"}}).error(), session::kNotSignedIn) << cmd;
  EXPECT_EQ(h.call("bot_registry").error(), session::kNotSignedIn);
}

TEST_F(AppsCommands, OnlyTheOperatorInstallsAppsAndAddsBotsCheckedBeforeAnyRequest) {
  sign_in("@someone:hs");
  EXPECT_EQ(h.call("miniapp_catalog").value, ordered_json::array());
  EXPECT_EQ(h.call("install_app_in_room", {{"roomId", "!r:hs"}, {"appId", "vandrel-tasks"}}).error(),
            "Установка приложений пока недоступна.");
  // ackedHistory is supplied so that the refusal can only come from the operator check, not from a
  // missing confirmation.
  EXPECT_EQ(h.call("add_bot_to_room", {{"roomId", "!r:hs"}, {"mxid", "@orders:morvex.example"}, {"ackedHistory", "shared"}})
                .error(),
            "Добавление ботов пока недоступно.");
  // Every signed-in user sees the same bot catalogue.
  auto bots = h.call("bot_registry");
  ASSERT_TRUE(bots.ok) << bots.error();
  ASSERT_EQ(bots.value.size(), 1u);
  EXPECT_EQ(bots.value[0]["mxid"], "@orders:morvex.example");
  EXPECT_EQ(bots.value[0]["needsPin"], true);

  // Changes user on the same harness: the first client is dropped before the operator's is set,
  // and the same commands are asked again.
  session::set_client(h.state, nullptr);
  sign_in("@op:hs");
  auto cat = h.call("miniapp_catalog");
  ASSERT_EQ(cat.value.size(), 2u);
  EXPECT_EQ(cat.value[0]["id"], "vandrel-tasks");
  // The operator's checks of the registry come next, still before the homeserver.
  EXPECT_EQ(h.call("install_app_in_room", {{"roomId", "!r:hs"}, {"appId", "nope"}}).error(),
            "Это приложение недоступно для установки.");
  EXPECT_EQ(h.call("add_bot_to_room", {{"roomId", "!r:hs"}, {"mxid", "@other:hs"}, {"ackedHistory", "shared"}}).error(),
            "Этот бот недоступен для добавления.");
  EXPECT_EQ(bots.value, h.call("bot_registry").value);
}

TEST_F(AppsCommands, ClosingMiniappsBlocksLaunchesOnlyOnTeardown) {
  sign_in("@someone:hs");
  // The counter is process-wide and other tests may have moved it, so the checks compare with this
  // starting value and not with fixed numbers.
  const uint64_t gen = nb::MINIAPP_GEN.load();
  h.shell.add_window("miniapp-7");
  h.shell.add_window("miniapps");
  ASSERT_TRUE(h.call("close_miniapp_windows_now", {{"teardown", false}}).ok);
  EXPECT_EQ(nb::MINIAPP_GEN.load(), gen + 1);
  EXPECT_FALSE(h.shell.has_window("miniapp-7"));
  EXPECT_TRUE(h.shell.has_window("miniapps")) << "only \"miniapp-\" labels are closed";
  EXPECT_TRUE(h.shell.has_window("main"));
  EXPECT_FALSE(nb::MINIAPP_BLOCKED.load());

  ASSERT_TRUE(h.call("close_miniapp_windows_now", {{"teardown", true}}).ok);
  // The generation rises on every close, with or without teardown; only the blocked flag depends
  // on the argument.
  EXPECT_EQ(nb::MINIAPP_GEN.load(), gen + 2);
  EXPECT_TRUE(nb::MINIAPP_BLOCKED.load());
  // Blocked: refused before the room state is read (the offline client would fail otherwise).
  EXPECT_EQ(h.call("launch_room_app", {{"roomId", "!r:hs"}, {"appId", "vandrel-tasks"}}).error(),
            "сессия завершается — откройте приложение заново");
}

TEST_F(AppsCommands, FocusingAnUnknownInstanceAnswersNull) {
  auto a = h.call("focus_miniapp_window", {{"instance", "nobody"}});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  // The table maps a window label to its instance id, while the command is given the instance and
  // has to find the label. The temporary from lock() ends with the statement, so it is gone before
  // the command runs.
  MINIAPP_INSTANCES().lock()->emplace("miniapp-x", "inst-1");
  h.shell.add_window("miniapp-x");
  h.shell.hide_window("miniapp-x");
  EXPECT_TRUE(h.call("focus_miniapp_window", {{"instance", "inst-1"}}).ok);
  EXPECT_TRUE(h.shell.window("miniapp-x")->visible);
  // The table outlives the harness; an entry left here would point later tests at a window that no
  // longer exists.
  MINIAPP_INSTANCES().lock()->clear();
}

// A space becomes %20 and not "+", and a real "+" becomes %2B, so a reader that takes "+" for a
// space still gets the token back unchanged.
TEST(MiniappHandoff, TheFragmentHoldsOnlyUnreservedCharactersAndEscapes) {
  EXPECT_EQ(handoff_fragment("a b+/", "@u:hs.example", "hs.example"),
            "qv_token=a%20b%2B%2F&qv_user=%40u%3Ahs.example&qv_matrix_server=hs.example");
}

}  // namespace
}  // namespace mvx::apps
