/*
 * Checks that the three pieces from event_pieces join into the same bytes as a compact dump of the
 * whole event object, and that a sink set on HeadlessShell receives later events in place of the
 * stored list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answer_line.h"
#include "platform/shell/headless_shell.h"

namespace mvx::headless {
namespace {

using json = nlohmann::ordered_json;

// The line as the driver wrote it before: one value of the whole event, dumped compactly.
std::string as_value_line(const shell::EmittedEvent& ev) {
  json out = {{"event", ev.event}, {"payload", ev.payload}};
  // The key is left out for an empty target, matching the bare "}" that event_pieces then uses as
  // its tail.
  if (!ev.target.empty()) out["target"] = ev.target;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(HeadlessEvents, LinesAreWrittenAsTheWholeEventValueWould) {
  // "b" comes before "a" so that a change to a key-sorting JSON type would show.
  const json payloads[] = {nullptr, json::object(), json{{"roomId", "!a:x"}, {"b", 1}, {"a", {1.5, "ü"}}},
                           std::string("bad \xff utf-8"), "line\nbreak \"q\" \\"};
  // The quotes in a target and a name must come out escaped in the tail and the head.
  for (const std::string target : {"", "main", "call-\"1\""})
    for (const std::string name : {"channel-state-changed", "odd \"name\""})
      for (const auto& p : payloads) {
        const shell::EmittedEvent ev{target, name, p};
        SCOPED_TRACE(as_value_line(ev));
        const auto pieces = event_pieces(ev);
        EXPECT_EQ(pieces.head + pieces.payload + pieces.tail, as_value_line(ev));
      }
}

TEST(HeadlessEvents, WithASinkEventsGoToItInOrderAndAreNotKept) {
  shell::HeadlessShell shell;
  shell.emit("before", json{{"n", 0}});
  std::vector<std::string> seen;
  // An empty target leaves a leading slash, so emit gives "/tick..." and emit_to gives
  // "main/one[]".
  shell.set_event_sink([&](const shell::EmittedEvent& ev) { seen.push_back(ev.target + "/" + ev.event + ev.payload.dump()); });
  for (int i = 1; i <= 3; ++i) shell.emit("tick", json{{"n", i}});
  shell.emit_to("main", "one", json::array());
  EXPECT_EQ(seen, (std::vector<std::string>{"/tick{\"n\":1}", "/tick{\"n\":2}", "/tick{\"n\":3}", "main/one[]"}));
  // Only the event from before the sink is kept.
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].event, "before");
  // The ticks were already emitted, so a zero timeout is enough to show that wait_event does not
  // find events the sink took.
  EXPECT_FALSE(shell.wait_event("tick", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace mvx::headless
