// Reading a room's state kept as the text sync received: every reader answers what it answers
// over the events' trees, and none leaves a tree in the event (the room list reads names and
// members of every room on each listing; a kept tree holds several times the event's text).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/matrix/sync/room_info.h"

namespace mvx::matrix::sync::state_reads {
namespace {

constexpr const char* kMe = "@me:x";

// State events as the server's text: keys not in the order a tree writes them, so a kept tree
// shows in the event's text. The duplicate "displayname" and the odd contents are read as the
// tree reads them: the last key counts, a member of something that is no object is absent.
const std::vector<std::string> kStateTexts = {
    R"({"type":"m.room.name","state_key":"","sender":"@a:x","content":{"name":"  Team  "},"event_id":"$n"})",
    R"({"type":"m.room.canonical_alias","state_key":"","sender":"@a:x","content":{"alias":"#team:x"},"event_id":"$c"})",
    R"({"type":"m.room.avatar","state_key":"","sender":"@a:x","content":{"url":"mxc://x/av"},"event_id":"$v"})",
    R"({"type":"m.room.topic","state_key":"","sender":"@a:x","content":"not an object","event_id":"$t"})",
    R"({"type":"m.room.create","state_key":"","sender":"@a:x","content":{"type":"m.space","room_version":"11"},"event_id":"$cr"})",
    R"({"type":"m.room.member","state_key":"@me:x","sender":"@b:x","content":{"membership":"invite"},"event_id":"$m0"})",
    R"({"type":"m.room.member","state_key":"@a:x","sender":"@a:x","content":{"membership":"join","displayname":"Old","displayname":"Ann","avatar_url":"mxc://x/a"},"event_id":"$m1"})",
    R"({"type":"m.room.member","state_key":"@b:x","sender":"@b:x","content":{"membership":"join","displayname":"Ann"},"event_id":"$m2"})",
    R"({"type":"m.room.member","state_key":"@c:x","sender":"@c:x","content":{"membership":7},"event_id":"$m3"})",
    R"({"type":"m.room.member","state_key":"@d:x","sender":"@a:x","content":{"membership":"invite"},"event_id":"$m4"})",
};

RoomInfo room_of(bool as_text) {
  RoomInfo info;
  info.room_id = "!r:x";
  info.stripped_state = true;  // the counts come from the member events, not the server's
  for (const std::string& text : kStateTexts) {
    const Json tree = parse_json_text(text);
    const std::string type = *string_member(tree, "type");
    const auto key = string_member(tree, "state_key");
    Event ev = as_text ? Event::from_checked_text(type, key, text) : *Event::from_json(tree);
    info.state[type][key.value_or("")] = std::make_shared<const Event>(std::move(ev));
  }
  return info;
}

std::string text_of(const Event& ev) {
  std::string out;
  ev.append_json_text(out);
  return out;
}

std::string opt(const std::optional<std::string>& v) { return v.value_or("(none)"); }

std::string names(const std::vector<RoomMember>& members) {
  std::string out;
  for (const auto& m : members) out += m.user_id + "=" + m.membership + "/" + m.display_name.value_or("-") + "/" +
                                       m.avatar_url.value_or("-") + " ";
  return out;
}

TEST(RoomStateReads, TextEventsAnswerAsTheirTreesAndKeepNoTree) {
  struct Read {
    const char* what;
    std::function<std::string(const RoomInfo&)> read;
    std::string want;
  };
  const Read reads[] = {
      {"explicit name", [](const RoomInfo& r) { return opt(r.explicit_name()); }, "  Team  "},
      {"canonical alias", [](const RoomInfo& r) { return opt(r.canonical_alias()); }, "#team:x"},
      {"avatar", [](const RoomInfo& r) { return opt(r.avatar_url()); }, "mxc://x/av"},
      {"topic of a content that is no object", [](const RoomInfo& r) { return opt(r.topic()); }, "(none)"},
      {"room type", [](const RoomInfo& r) { return opt(r.room_type()); }, "m.space"},
      {"room version", [](const RoomInfo& r) { return r.room_version(); }, "11"},
      {"a member, the last duplicate name", [](const RoomInfo& r) { return names({*r.member("@a:x")}); },
       "@a:x=join/Ann/mxc://x/a "},
      {"a membership that is no string", [](const RoomInfo& r) { return names({*r.member("@c:x")}); }, "@c:x=/-/- "},
      {"joined members", [](const RoomInfo& r) { return names(r.members_with("join")); },
       "@a:x=join/Ann/mxc://x/a @b:x=join/Ann/- "},
      {"joined ids", [](const RoomInfo& r) { return fmt::format("{}", fmt::join(r.member_ids_with("join"), ",")); },
       "@a:x,@b:x"},
      {"counts", [](const RoomInfo& r) { return fmt::format("{}+{}", r.joined_members_count(), r.invited_members_count()); },
       "2+2"},
      {"inviter", [](const RoomInfo& r) { return opt(r.inviter(kMe)); }, "@b:x"},
      {"a shared display name is told apart", [](const RoomInfo& r) { return r.member_display_name("@b:x"); },
       "Ann (@b:x)"},
      {"heroes", [](const RoomInfo& r) {
         std::string out;
         for (const auto& h : r.computed_heroes(kMe)) out += h.user_id + "/" + h.display_name.value_or("-") + " ";
         return out;
       }, "@a:x/Ann @b:x/Ann @d:x/- "},
      {"summary", [](const RoomInfo& r) {
         const auto s = r.summary(kMe);
         return fmt::format("{}|{}|{}|{}|{}", s->display_name.text, opt(s->explicit_name), opt(s->avatar_url),
                            s->is_space(), fmt::join(s->joined_member_ids, ","));
       }, "Team|  Team  |mxc://x/av|true|@a:x,@b:x"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    const RoomInfo trees = room_of(false);
    const RoomInfo texts = room_of(true);
    EXPECT_EQ(r.read(trees), r.want);
    EXPECT_EQ(r.read(texts), r.want);
    size_t i = 0;
    for (const auto& [type, by_key] : texts.state)
      for (const auto& [key, ev] : by_key) {
        SCOPED_TRACE(type + " " + key);
        EXPECT_NE(std::find(kStateTexts.begin(), kStateTexts.end(), text_of(*ev)), kStateTexts.end())
            << "the event now holds a tree: " << text_of(*ev);
        ++i;
      }
    EXPECT_EQ(i, kStateTexts.size());
  }
}

}  // namespace
}  // namespace mvx::matrix::sync::state_reads
