// The saved-room commands through the dispatcher without a homeserver: argument errors come
// first, then the session's.
#include <gtest/gtest.h>

#include "saved/commands.h"
#include "support/dispatch_harness.h"

namespace mvx::saved {
namespace {

TEST(SavedCommands, ArgumentsThenSession) {
  testutil::DispatchHarness h{false};
  register_saved_commands(h.registry);

  auto no_create = h.call("ensure_saved_room", {{"session", "1"}});
  EXPECT_FALSE(no_create.ok);
  EXPECT_NE(no_create.error().find("create"), std::string::npos) << no_create.error();
  EXPECT_FALSE(h.call("ensure_saved_room", {{"create", "yes"}}).ok);
  EXPECT_EQ(h.call("ensure_saved_room", {{"create", false}}).error(), "не залогинен");

  auto no_event = h.call("saved_redact_guarded", {{"roomId", "!r:x"}});
  EXPECT_FALSE(no_event.ok);
  EXPECT_NE(no_event.error().find("eventId"), std::string::npos) << no_event.error();
  EXPECT_EQ(h.call("saved_redact_guarded", {{"roomId", "bad"}, {"eventId", "bad"}}).error(),
            "SAVED_UNKNOWN: не залогинен");
}

// Argument errors (the attribution's shape included) come before the transaction id and end
// in no verdict; past them, a forward without a client ends in one rejected verdict of kind
// "forward" and no DLP note.
TEST(SavedCommands, ForwardArgumentsThenOneVerdict) {
  testutil::DispatchHarness h{false};
  register_saved_commands(h.registry);
  const nlohmann::ordered_json base = {{"srcRoomId", "!s:hs"}, {"eventId", "$e"}, {"dstRoomId", "!d:hs"},
                                       {"txn", "f/1"},         {"saved", false},   {"signed", false}};
  struct Case {
    const char* drop;  // key left out, or null
    nlohmann::ordered_json attribution;
    const char* needle;
  };
  const Case refused[] = {
      {"dstRoomId", nullptr, "dstRoomId"},
      {"saved", nullptr, "saved"},
      {"signed", nullptr, "signed"},
      {nullptr, "chan", "struct ChannelAttribution"},
      {nullptr, {{"senderId", "!s:hs"}}, "missing field `displayName`"},
  };
  for (const auto& c : refused) {
    auto args = base;
    if (c.drop) args.erase(c.drop);
    if (!c.attribution.is_null()) args["channelAttribution"] = c.attribution;
    auto a = h.call("forward_event", args);
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.error().find(c.needle), std::string::npos) << a.error();
  }
  EXPECT_TRUE(h.shell.events().empty());

  auto args = base;
  args["channelAttribution"] = nullptr;  // null is no attribution
  auto a = h.call("forward_event", args);
  EXPECT_EQ(a.error(), "не залогинен");
  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "send-verdict");
  EXPECT_EQ(events[0].payload["txn"], "f/1");
  EXPECT_EQ(events[0].payload["roomId"], "!d:hs");
  EXPECT_EQ(events[0].payload["kind"], "forward");
  EXPECT_EQ(events[0].payload["outcome"], "rejected");
}

}  // namespace
}  // namespace mvx::saved
