// The forum, space, channel and room-details commands through the real dispatcher, signed
// out: a malformed or missing argument is answered before the missing client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dispatch_harness.h"
#include "sync/commands.h"

namespace mvx::sync {
namespace {

TEST(ForumCommands, ArgumentErrorsComeBeforeTheClient) {
  testutil::DispatchHarness h{false};
  register_forum_commands(h.registry);
  struct Case {
    const char* cmd;
    app::Json args;
    const char* key;  // the argument the error names
  };
  const Case cases[] = {
      {"forum_topics", app::Json::object(), "spaceId"},
      {"forum_topics_can_send", {{"roomIds", "!a:hs.test"}}, "roomIds"},
      {"forum_messages_page", {{"roomId", 5}}, "roomId"},
      {"forum_messages_page", {{"roomId", "!r:hs.test"}, {"from", 7}}, "from"},
      {"space_children", {{"spaceId", true}}, "spaceId"},
      {"channel_state", app::Json::object(), "roomId"},
      {"room_details", {{"roomId", nullptr}}, "roomId"},
      {"set_channel_signatures", {{"roomId", "!r:hs.test"}}, "enabled"},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_THAT(a.error(), ::testing::HasSubstr(c.key)) << c.cmd << " " << c.args.dump();
  }
  // Well-formed arguments reach the client check.
  EXPECT_EQ(h.call("forum_topics", {{"spaceId", "!s:hs.test"}}).error(), "не залогинен");
  EXPECT_EQ(h.call("room_details", {{"roomId", "!r:hs.test"}}).error(), "не залогинен");
  EXPECT_EQ(h.call("forum_previews").error(), "не залогинен");
}

}  // namespace
}  // namespace mvx::sync
