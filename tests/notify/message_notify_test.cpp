// Message notifications decided from synthetic rooms: what is dropped, mentions, bodies,
// titles and prefixes, edits.
#include <limits>

#include <gtest/gtest.h>

#include "notify/message_notify.h"
#include "sync/roomlist/roomlist_fixture.h"

namespace mvx::notify {
namespace {

using namespace mvx::sync::testing;
using nlohmann::json;

// A fixed clock, passed as now, makes ages exact. message() stamps kNow - 1000 by default, one
// second old and well inside the 60 seconds the tests pin.
constexpr uint64_t kNow = 1'700'000'000'000;

json message(const std::string& sender, json content, int64_t ts = kNow - 1000, const std::string& id = "$m1") {
  return {{"type", "m.room.message"}, {"sender", sender}, {"event_id", id}, {"origin_server_ts", ts},
          {"content", std::move(content)}};
}
json text(const std::string& body) { return {{"msgtype", "m.text"}, {"body", body}}; }

// The result of from_json is dereferenced at once, so raw has to be an event it accepts. Tests
// change the JSON before this step.
matrix::TimelineEvent te(json raw) { return matrix::TimelineEvent{*matrix::Event::from_json(std::move(raw)), {}, {}}; }

// Four rooms, each set up for one way of building the title and body: a named group, a direct
// chat, a room with almost no state, and a channel. gtest makes a new object for each test, so
// nothing stored in fx carries over.
class MessageNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    sync::set_people_config(test_people());
    RoomSpec group{.id = rid("group"), .joined = {uid("me"), uid("alice"), uid("carol")}, .name = "Команда"};
    group.extra_state = {member_ev(uid("alice"), "join", "Alice"), member_ev(uid("me"), "join", "Боб Иванов")};
    // Alice holds 100 and carol has no entry, while a room notification needs 50. The edit test
    // relies on this difference. The display name given to "me" above is what the mention test
    // looks for in message text.
    group.power_levels = json{{"users", {{uid("alice"), 100}}}, {"notifications", {{"room", 50}}}};
    RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("alice")}};
    dm.extra_state = {member_ev(uid("alice"), "join", "Alice")};
    // An empty object still counts as stored power levels. The bare room below sets none, and that
    // is the difference between the two.
    dm.power_levels = json::object();
    RoomSpec bare{.id = rid("bare"), .joined = {uid("me"), uid("alice")}};
    RoomSpec channel{.id = rid("chan"), .joined = {uid("alice"), uid("me")}, .name = "Новости"};
    channel.extra_state = {member_ev(uid("alice"), "join", "Alice")};
    // events_default of 50 is what sets the channel apart from the group: a member without a level
    // of their own cannot post. Alice can, at 100.
    channel.power_levels = json{{"users", {{uid("alice"), 100}}}, {"events_default", 50}};
    // Only m.direct makes the dm room a direct chat. The bare room has the same two members but is
    // not listed.
    json direct = json::array({{{"type", "m.direct"}, {"content", {{uid("alice"), {rid("dm")}}}}}});
    fx.apply({group, dm, bare, channel}, direct);
  }
  // The people config set in SetUp lives outside the fixture, so it is reset here to keep it from
  // reaching other tests.
  void TearDown() override { sync::reset_people_config(); }

  // Decides as the user "me". An empty optional means the message is dropped, so the tests can
  // check presence with EXPECT_TRUE and EXPECT_FALSE.
  std::optional<nlohmann::ordered_json> notify(const std::string& room, json raw, uint64_t now = kNow) {
    return message_notify_payload(fx.room(room), te(std::move(raw)), uid("me"), now);
  }

  Fixture fx{uid("me")};
};

TEST_F(MessageNotify, DropsOwnRedactedAndOldMessages) {
  EXPECT_FALSE(notify(rid("group"), message(uid("me"), text("я сам"))));
  // Empty content plus unsigned.redacted_because, as a redacted event looks. It is from alice and
  // one second old, so neither the sender nor the age can be the reason for the drop.
  json redacted = message(uid("alice"), json::object());
  redacted["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
  EXPECT_FALSE(notify(rid("group"), redacted));
  EXPECT_TRUE(notify(rid("group"), message(uid("alice"), text("x"), kNow - 60000)));
  // The limit is inclusive: an age of 60000 ms still notifies, 60001 does not.
  EXPECT_FALSE(notify(rid("group"), message(uid("alice"), text("x"), kNow - 60001)));
  EXPECT_TRUE(notify(rid("group"), message(uid("alice"), text("x"), kNow + 5000)));  // ahead of the clock: age 0
}

// The age is now minus the timestamp, held between 0 and the int64 maximum. With -1 it is kNow +
// 1, which fits; with -2^63 the true difference is 2^63 + kNow, which does not, so the maximum
// comes back. A timestamp ahead of now gives 0.
TEST(NotifyAge, SaturatesAtTheEndsOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(notify_age_ms(kNow, static_cast<int64_t>(kNow) - 5), 5);
  EXPECT_EQ(notify_age_ms(kNow, kMin), kMax);
  EXPECT_EQ(notify_age_ms(kNow, -1), static_cast<int64_t>(kNow) + 1);
  EXPECT_EQ(notify_age_ms(kNow, kMax), 0);
  EXPECT_EQ(notify_age_ms(std::numeric_limits<uint64_t>::max(), kMin), kMax);
  // Here now alone is already beyond int64, so even a timestamp of 0 has to saturate.
  EXPECT_EQ(notify_age_ms(std::numeric_limits<uint64_t>::max(), 0), kMax);
  EXPECT_EQ(notify_age_ms(0, kMax), 0);
}

TEST_F(MessageNotify, EventsAtTheEndsOfTheTimeRange) {
  // -2^63 is far in the past: too old to notify; 2^63 - 1 is ahead of the clock.
  json past = message(uid("alice"), text("x"));
  // Wrapped round, this age would come out as a large negative number, pass the 60-second limit
  // and notify for an ancient event.
  past["origin_server_ts"] = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(notify(rid("group"), past));
  json ahead = message(uid("alice"), text("x"));
  ahead["origin_server_ts"] = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(notify(rid("group"), ahead));
}

TEST_F(MessageNotify, GroupMessageCarriesSenderPrefixAndDirectDoesNot) {
  auto g = notify(rid("group"), message(uid("alice"), {{"msgtype", "m.image"}, {"body", "a.png"}}));
  ASSERT_TRUE(g);
  // Comparing the dumps of ordered JSON pins the order of the keys and rules out extra ones, not
  // just the values.
  EXPECT_EQ(g->dump(), nlohmann::ordered_json({{"roomId", rid("group")}, {"eventId", "$m1"}, {"title", "Команда"},
                                               {"body", "Alice: 📷 Фото"}, {"isMention", false}})
                           .dump());
  auto d = notify(rid("dm"), message(uid("alice"), {{"msgtype", "m.image"}, {"body", "a.png"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["body"], "📷 Фото");
  auto lines = notify(rid("dm"), message(uid("alice"), text("раз\nдва\r\nтри")));
  // Each "\n" becomes one space and "\r" stays, so "два\r\nтри" turns into "два\r три".
  EXPECT_EQ((*lines)["body"], "раз два\r три");
}

TEST_F(MessageNotify, BodyTextByMsgtype) {
  // The event's own body, "raw", must not show for these types. Notices and emotes get the same
  // general text as an unknown type. The direct chat keeps the sender prefix out of the
  // comparison.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m.audio", "🎤 Аудио"}, {"m.file", "📎 Файл"}, {"m.video", "🎥 Видео"},
      {"m.notice", "Новое сообщение"}, {"m.emote", "Новое сообщение"}, {"org.custom", "Новое сообщение"}};
  for (const auto& [type, body] : cases) {
    auto p = notify(rid("dm"), message(uid("alice"), {{"msgtype", type}, {"body", "raw"}}));
    ASSERT_TRUE(p) << type;
    EXPECT_EQ((*p)["body"], body) << type;
  }
}

TEST_F(MessageNotify, MentionsWithoutMentionsObjectMatchWholeWords) {
  // Case is ignored for the localpart and for the display name, Cyrillic included. "me_x" fails
  // because the underscore counts as part of the word, and "иванов" because the whole display name
  // is needed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"привет @me!", true}, {"Me, глянь", true}, {"mee", false}, {"me_x", false}, {"xme", false},
      {"при " + uid("me") + " вет", true}, {"Боб Иванов, ответь", true}, {"боб иванов?", true},
      {"иванов", false}};
  for (const auto& [body, mention] : cases) {
    auto p = notify(rid("group"), message(uid("alice"), text(body)));
    ASSERT_TRUE(p) << body;
    EXPECT_EQ((*p)["isMention"], mention) << body;
  }
  // m.mentions decides alone, even when present but empty.
  json empty_mentions = text("me, me, me");
  // The body would match "me" three times, so a result of false shows that the text is not
  // searched once the key is there.
  empty_mentions["m.mentions"] = json::object();
  EXPECT_EQ((*notify(rid("group"), message(uid("alice"), empty_mentions)))["isMention"], false);
  json room_mention = text("всем");
  room_mention["m.mentions"] = {{"room", true}};
  // Carol lacks the level for room notifications, yet a new message of hers counts as a mention.
  // The level is asked for only in the edit case.
  EXPECT_EQ((*notify(rid("group"), message(uid("carol"), room_mention)))["isMention"], true);
}

TEST_F(MessageNotify, EditsNotifyOnlyWhenTheyMentionTheUser) {
  // Builds an edit whose outer body, "* новое", differs from the one in m.new_content, so the test
  // can tell which of them was used.
  auto edit = [](json mentions, std::string msgtype = "m.text") {
    json c = {{"msgtype", msgtype}, {"body", "* новое"},
              {"m.new_content", {{"msgtype", msgtype}, {"body", "новое\nтело"}}},
              {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$orig"}}}};
    // A null argument leaves the key out altogether, which is not the same as an empty m.mentions.
    if (!mentions.is_null()) c["m.mentions"] = std::move(mentions);
    return c;
  };
  EXPECT_FALSE(notify(rid("group"), message(uid("alice"), edit(nullptr))));
  // The mention alone is not enough: the same edit passes below as m.text and is dropped as
  // m.notice.
  EXPECT_FALSE(notify(rid("group"), message(uid("alice"), edit({{"user_ids", {uid("me")}}}, "m.notice"))));
  auto p = notify(rid("group"), message(uid("alice"), edit({{"user_ids", {uid("me")}}}), kNow, "$edit"));
  ASSERT_TRUE(p);
  // The payload names the message that was edited, not "$edit", and takes its text from
  // m.new_content.
  EXPECT_EQ((*p)["eventId"], "$orig");
  EXPECT_EQ((*p)["body"], "Alice: новое тело");
  EXPECT_EQ((*p)["isMention"], true);
  // @room in an edit needs the sender's level for room notifications.
  EXPECT_FALSE(notify(rid("group"), message(uid("carol"), edit({{"room", true}}))));
  EXPECT_TRUE(notify(rid("group"), message(uid("alice"), edit({{"room", true}}))));
  // A reply is a new message.
  json reply = text("ответ");
  // m.relates_to is present but has no rel_type of "m.replace", so the mention rule for edits does
  // not apply.
  reply["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$x"}}}};
  EXPECT_TRUE(notify(rid("group"), message(uid("carol"), reply)));
}

TEST_F(MessageNotify, TitlesOfChannelsAndUnknownRooms) {
  auto unsigned_pub = notify(rid("chan"), message(uid("alice"), text("выпуск")));
  ASSERT_TRUE(unsigned_pub);
  EXPECT_EQ((*unsigned_pub)["title"], "Новости");
  EXPECT_EQ((*unsigned_pub)["body"], "выпуск");
  json signed_content = text("выпуск");
  // This flag in the content is the only difference from the post above, and it brings the
  // sender's name back into the body.
  signed_content["raveda.quorvel.signed"] = true;
  auto signed_pub = notify(rid("chan"), message(uid("alice"), signed_content));
  EXPECT_EQ((*signed_pub)["body"], "Alice: выпуск");
  // No power levels in the store and no name: "Чат", no prefix.
  auto bare = notify(rid("bare"), message(uid("alice"), text("эй")));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["title"], "Чат");
  EXPECT_EQ((*bare)["body"], "эй");
}

// The characters on both sides of a match are judged as whole code points. Looking at single
// bytes, the last byte of "ж" would not be seen as a letter and "жbob" would match.
TEST(LocalpartMentionMatch, WordBoundariesAreUnicode) {
  // An empty localpart would be found at every position of a text, so it has to count as no match.
  EXPECT_FALSE(localpart_mention_match("anything", ""));
  EXPECT_TRUE(localpart_mention_match("@bob!", "bob"));
  EXPECT_TRUE(localpart_mention_match("bobby bob", "bob"));  // the second occurrence counts
  EXPECT_FALSE(localpart_mention_match("жbob", "bob"));      // a Cyrillic letter is a word character
  EXPECT_FALSE(localpart_mention_match("bob٣", "bob"));      // so is an Arabic-Indic digit
  EXPECT_TRUE(localpart_mention_match("«bob»", "bob"));
}

}  // namespace
}  // namespace mvx::notify
