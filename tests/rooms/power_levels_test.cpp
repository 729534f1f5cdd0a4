// The power-level model and the checked update: patches keep what the model does not know,
// empty or failed reads never lead to a write, and lost races are retried once.
#include <gtest/gtest.h>

#include <algorithm>

#include "rooms/admin.h"
#include "rooms/power_levels.h"
#include "rooms/room_state.h"

namespace mvx::rooms {
namespace {

using nlohmann::json;

// What changed between two objects, as flattened JSON pointers.
std::vector<std::string> changed_paths(const json& before, const json& after) {
  std::vector<std::string> out;
  // json::diff returns a JSON Patch, so an added, a replaced and a removed value each appear by
  // their path. Raising ban from 50 to 100, for example, gives the single path /ban.
  for (const auto& op : json::diff(before, after)) out.push_back(op["path"].get<std::string>());
  return out;
}

// Pins, topic and avatar have no entry here, so switching them adds a path, while m.room.name at
// 50 is replaced. The values must differ from the levels the switches below write, because an
// equal value would leave the diff empty.
const json kServerContent = {
    {"ban", 50}, {"kick", 50}, {"invite", 0}, {"redact", 50}, {"events_default", 0},
    {"state_default", 50}, {"users_default", 0},
    {"events", {{"m.room.name", 50}, {"m.room.power_levels", 100}, {"org.example.custom", 75}}},
    {"users", {{"@a:hs", 100}, {"@b:hs", 0}}},
    {"notifications", {{"room", 50}}},
    {"org.example.extension", {{"keep", true}}},
};

// Checks through the diff against the fixture that a switch writes its own keys and nothing else,
// which also shows that unknown keys survive.
TEST(PowerLevelContent, EachPermissionSwitchChangesExactlyItsKeys) {
  struct Case {
    std::string key;
    int64_t level;
    // Must be listed in alphabetical order, since the found paths are sorted before the
    // comparison.
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"ban", 100, {"/ban"}},
      {"kick", 0, {"/kick"}},
      {"invite", 100, {"/invite"}},
      {"redact", 0, {"/redact"}},
      {"send", 100, {"/events_default"}},
      {"pin", 100, {"/events/m.room.pinned_events"}},
      {"name", 0, {"/events/m.room.name"}},
      {"topic", 100, {"/events/m.room.topic"}},
      {"avatar", 0, {"/events/m.room.avatar"}},
      {"info", 0, {"/events/m.room.avatar", "/events/m.room.name", "/events/m.room.topic"}},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so that the diff holds the effect of one switch and not of those
    // before it.
    auto pl = *PowerLevelContent::parse(kServerContent);
    ASSERT_TRUE(apply_permission_switch(pl, c.key, c.level)) << c.key;
    auto paths = changed_paths(kServerContent, pl.raw());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << c.key;
    EXPECT_EQ(pl.raw()["org.example.extension"], kServerContent["org.example.extension"]);
    EXPECT_EQ(pl.raw()["events"]["org.example.custom"], 75);
  }
  auto pl = *PowerLevelContent::parse(kServerContent);
  // Switch names are case-sensitive. An unknown one returns false and leaves the content as it
  // was.
  EXPECT_FALSE(apply_permission_switch(pl, "Ban", 100));
  EXPECT_EQ(pl.raw(), kServerContent);
}

// Getters fill in a default for a missing field, but raw() must not gain it: after the edits it
// still holds just users and extra.
TEST(PowerLevelContent, UserPatchesAndDefaults) {
  auto pl = *PowerLevelContent::parse(json{{"users", {{"@a:hs", 100}}}, {"extra", 1}});
  EXPECT_EQ(pl.ban(), 50);
  EXPECT_EQ(pl.invite(), 0);
  EXPECT_EQ(pl.user_level("@a:hs"), 100);
  EXPECT_EQ(pl.user_level("@zz:hs"), 0);
  // Text that is not a user id gets the default level, not an error.
  EXPECT_EQ(pl.user_level("not an id"), 0);
  pl.set_user("@c:hs", 50);
  pl.remove_user("@a:hs");
  // Removing a user without an entry changes nothing.
  pl.remove_user("@absent:hs");
  EXPECT_EQ(pl.raw(), (json{{"users", {{"@c:hs", 50}}}, {"extra", 1}}));
  // A known field of the wrong type fails the whole parse, as does content that is not an object.
  EXPECT_FALSE(PowerLevelContent::parse(json{{"ban", "high"}}).ok());
  EXPECT_FALSE(PowerLevelContent::parse(json::array()).ok());
}

TEST(PowerLevelModel, ManageLevelAdminsAndLevels) {
  auto pl = *PowerLevelContent::parse(json{{"kick", 50}, {"state_default", 100}, {"users", {{"@a:hs", 100}, {"@b:hs", 99}}}});
  // There is no m.room.power_levels entry, so changing the levels takes state_default, 100, which
  // outweighs kick at 50.
  EXPECT_EQ(manage_level_from_pl(pl), 100);
  auto with_entry = *PowerLevelContent::parse(json{{"kick", 50}, {"events", {{"m.room.power_levels", 0}}}});
  // An entry of 0 for m.room.power_levels does not pull the manage level below the 50 that kick
  // requires.
  EXPECT_EQ(manage_level_from_pl(with_entry), 50);
  EXPECT_EQ(manage_level_from_pl(*PowerLevelContent::parse(json{{"x", 1}})), 50);
  EXPECT_TRUE(member_is_admin({}, pl, 100, "@a:hs"));
  EXPECT_FALSE(member_is_admin({}, pl, 100, "@b:hs"));
  // A user in the first argument counts as admin whatever their level: @b:hs has 99, fails the
  // threshold of 100 on the line above and passes here.
  EXPECT_TRUE(member_is_admin({"@b:hs"}, pl, 100, "@b:hs"));
  // The range is symmetric and includes both ends; one step past either end is refused.
  EXPECT_TRUE(protocol_level(kMaxLevel).ok());
  EXPECT_TRUE(protocol_level(-kMaxLevel).ok());
  EXPECT_EQ(protocol_level(kMaxLevel + 1).error().message, kBadLevel);
  EXPECT_EQ(protocol_level(-kMaxLevel - 1).error().message, kBadLevel);
}

// An absent value, an empty object, an empty array and a string all give the same error, so a
// caller cannot take them for a room with default levels and write over the real ones.
TEST(PowerLevelModel, EmptyOrMissingReadsAreRefused) {
  for (const auto& c : {std::optional<json>(), std::optional<json>(json::object()), std::optional<json>(json::array()),
                        std::optional<json>(json("x"))}) {
    auto r = checked_power_levels(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kEmptyPowerLevels);
  }
  // Content that is there but does not parse gets a message of its own, with the parse error after
  // the prefix.
  auto bad = checked_power_levels(json{{"users", {{"@a:hs", "lots"}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("не удалось разобрать права комнаты: "));
}

// An in-memory room for the checked update, counting reads and writes so that tests can tell how
// many attempts were made. The functions from reader() and writer() capture this, so the room must
// outlive them.
struct FakeRoom {
  json content = kServerContent;
  int reads = 0;
  int writes = 0;
  bool fail_reads_after_write = false;
  std::optional<json> overwrite_after_write;  // someone else's write lands right after ours
  std::optional<std::string> read_error;

  PlRead reader() {
    return [this]() -> Result<PowerLevelContent> {
      ++reads;
      if (read_error) return make_error(*read_error);
      // Waits for the first write, so the initial read succeeds and the failure hits the
      // read-back.
      if (fail_reads_after_write && writes > 0) return make_error("read failed");
      // Goes through the real check, so setting content to an empty object is enough to produce
      // the empty-read error.
      return checked_power_levels(content);
    };
  }
  PlWrite writer() {
    return [this](const json& c) -> Status {
      ++writes;
      content = c;
      // The write still reports success; the lost race can be noticed only by reading the content
      // again.
      if (overwrite_after_write) content = *overwrite_after_write;
      return ok_status();
    };
  }
};

TEST(CheckedUpdate, ConfirmedChangeKeepsConcurrentKeys) {
  FakeRoom room;
  auto s = update_power_levels_checked_with(
      room.reader(), room.writer(), nullptr, [](PowerLevelContent& c) { c.set_user("@b:hs", 100); },
      [](const PowerLevelContent& c) { return c.user_level("@b:hs") >= 100; });
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(room.writes, 1);
  // One read to get the content to patch and one after the write to confirm it.
  EXPECT_EQ(room.reads, 2);
  EXPECT_EQ(room.content["users"]["@b:hs"], 100);
  EXPECT_EQ(room.content["org.example.extension"], kServerContent["org.example.extension"]);
}

TEST(CheckedUpdate, FailuresAndRaces) {
  auto change = [](PowerLevelContent& c) { c.set_user("@b:hs", 100); };
  auto confirm = [](const PowerLevelContent& c) { return c.user_level("@b:hs") >= 100; };
  {
    FakeRoom room;  // every write is replaced by someone else's
    // The fixture has @b:hs at 0, so confirm fails on the read-back. Two attempts of read, write
    // and read-back make the 2 writes and 4 reads expected below.
    room.overwrite_after_write = kServerContent;
    auto s = update_power_levels_checked_with(room.reader(), room.writer(), nullptr, change, confirm);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, kPlRaceLost);
    EXPECT_EQ(room.writes, 2);
    EXPECT_EQ(room.reads, 4);
  }
  {
    FakeRoom room;
    // With the read-back failed, nobody knows whether the change held. The update reports that and
    // does not write a second time.
    room.fail_reads_after_write = true;
    auto s = update_power_levels_checked_with(room.reader(), room.writer(), nullptr, change, confirm);
    EXPECT_EQ(s.error().message, kPlReadBackFailed);
    EXPECT_EQ(room.writes, 1);
  }
  {
    FakeRoom room;
    // The first read is already refused, so the change is never applied to empty content and
    // nothing is sent.
    room.content = json::object();
    auto s = update_power_levels_checked_with(room.reader(), room.writer(), nullptr, change, confirm);
    EXPECT_EQ(s.error().message, kEmptyPowerLevels);
    EXPECT_EQ(room.writes, 0);
  }
  {
    FakeRoom room;
    // The third argument checks the content that was read, before any write. Its error comes back
    // unchanged.
    auto s = update_power_levels_checked_with(
        room.reader(), room.writer(), [](const PowerLevelContent&) -> Status { return make_error("нельзя"); }, change,
        confirm);
    EXPECT_EQ(s.error().message, "нельзя");
    EXPECT_EQ(room.writes, 0);
  }
}

// ---- snapshot readers ----

json ev(const std::string& type, std::optional<std::string> key, json content, const std::string& sender = "@a:hs") {
  json e = {{"type", type}, {"content", std::move(content)}, {"sender", sender}, {"event_id", "$" + type}};
  // An empty string is a real state key, so it is written out; without a key the field is missing
  // altogether, as in an event that is not state.
  if (key) e["state_key"] = *key;
  return e;
}

TEST(StateSnapshot, Readers) {
  // Holds entries the readers must pass over: power levels under the key "other" placed before the
  // canonical ones, a member event without membership, and an element that is not an object.
  json snap = json::array({
      ev("m.room.create", "", {{"room_version", "12"}, {"additional_creators", {"@x:hs"}}}, "@a:hs"),
      ev("m.room.power_levels", "other", {{"ban", 1}}),
      ev("m.room.power_levels", "", {{"ban", 2}}),
      ev("m.room.member", "@a:hs", {{"membership", "join"}, {"displayname", "Анна"}}),
      ev("m.room.member", "@b:hs", {{"membership", "invite"}}),
      ev("m.room.member", "@c:hs", {{"displayname", "no membership"}}),
      json("not an object"),
  });
  ASSERT_NE(canonical_state(snap, "m.room.power_levels"), nullptr);
  // The value 2 proves that the event with the empty state key was chosen, not the first of its
  // type, which has 1.
  EXPECT_EQ((*canonical_state(snap, "m.room.power_levels"))["content"]["ban"], 2);
  auto rows = members_from_snapshot(snap);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display_name, "Анна");
  EXPECT_EQ(rows[1].membership, "invite");
  EXPECT_EQ(rows[1].display_name, "");
  // In room version 12 the additional creators count along with the sender of the create event,
  // who comes last.
  EXPECT_EQ(privileged_creators(snap), (std::vector<std::string>{"@x:hs", "@a:hs"}));

  // The same create event in version 11 gives no privileged creators, not even its sender.
  json v11 = json::array({ev("m.room.create", "", {{"room_version", "11"}, {"additional_creators", {"@x:hs"}}})});
  EXPECT_TRUE(privileged_creators(v11).empty());
  EXPECT_TRUE(privileged_creators(json::array()).empty());

  EXPECT_FALSE(is_ephemeral_call_room(snap));
  // Of the values tried, only an explicit false makes the room non-ephemeral; a string or null
  // counts as set. A create event without the key, as in snap, is not ephemeral either.
  for (auto [value, ephemeral] : std::vector<std::pair<json, bool>>{{false, false}, {true, true}, {"yes", true}, {nullptr, true}}) {
    json s = json::array({ev("m.room.create", "", {{"raveda.quorvel.call.ephemeral", value}})});
    EXPECT_EQ(is_ephemeral_call_room(s), ephemeral) << value.dump();
  }
}

TEST(StateSnapshot, BodyMustBeAnArray) {
  EXPECT_TRUE(parse_state_snapshot("[]").ok());
  // Valid JSON is not enough: an object is refused with the same kind of error as a body that does
  // not parse.
  auto obj = parse_state_snapshot("{}");
  ASSERT_FALSE(obj.ok());
  EXPECT_TRUE(obj.error().message.starts_with("не удалось разобрать состояние чата: "));
  EXPECT_FALSE(parse_state_snapshot("not json").ok());
}

}  // namespace
}  // namespace mvx::rooms
