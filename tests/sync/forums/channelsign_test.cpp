// Channel publication rules: the signed mark, publication vs personal message, forward
// attribution checks and the forwarded-from labels.
#include "sync/channelsign.h"

#include <gtest/gtest.h>

namespace mvx::sync::channelsign {
namespace {

using matrix::sync::PowerLevels;

TEST(ChannelSign, SignedMarkIsSetOnObjectsOnlyAndReadAsBooleanTrue) {
  auto marked = with_signed_mark(Json{{"body", "hi"}});
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(marked->dump(), R"({"body":"hi","raveda.quorvel.signed":true})");
  // A mark that is already present is overwritten, so content arriving with false still leaves as
  // signed.
  auto replaced = with_signed_mark(Json{{"raveda.quorvel.signed", false}});
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ((*replaced)["raveda.quorvel.signed"], true);
  // Only an object can hold the mark, so arrays, scalars and null are refused with an error
  // instead of being converted.
  for (Json bad : {Json("text"), Json::array(), Json(1), Json(nullptr)}) {
    auto r = with_signed_mark(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kNotObjectError);
  }

  // A null pointer is valid input and reads as unsigned.
  EXPECT_FALSE(is_signed_content(static_cast<const Json*>(nullptr)));
  // Only the boolean true counts: neither the text "true" nor the number 1 is converted, and an
  // array containing true is not an object with the mark.
  const Json cases[] = {Json{{"raveda.quorvel.signed", "true"}}, Json{{"raveda.quorvel.signed", 1}},
                        Json{{"body", "x"}}, Json::array({true})};
  for (const Json& c : cases) EXPECT_FALSE(is_signed_content(&c)) << c.dump();
  const Json yes{{"raveda.quorvel.signed", true}};
  EXPECT_TRUE(is_signed_content(&yes));
}

PowerLevels levels(int64_t users_default, int64_t events_default, std::map<std::string, int64_t> events,
                   std::map<std::string, int64_t> users = {}) {
  PowerLevels pl;
  pl.users_default = users_default;
  pl.events_default = events_default;
  pl.events = std::move(events);
  pl.users = std::move(users);
  return pl;
}

// Mind the direction of the result: false means a publication and true a personal message. nullopt
// means that it cannot be decided, because the power levels are missing or the sender is not a
// valid user id.
TEST(ChannelSign, PublicationNeedsMembersMutedAndSenderAbleToPostBothKinds) {
  const PowerLevels open = levels(0, 0, {});
  // Both message types need 50 while members have 0, so members are muted. The admin's 50 just
  // reaches the level and the moderator's 49 does not.
  const PowerLevels channel = levels(0, 0, {{"m.room.message", 50}, {"m.room.encrypted", 50}},
                                     {{"@admin:x", 50}, {"@mod:x", 49}});
  // Encrypted messages have no entry here and fall back to events_default 0, which any member
  // reaches. The room is therefore not a channel, even for an admin at 100.
  const PowerLevels plain_only = levels(0, 0, {{"m.room.message", 50}}, {{"@admin:x", 100}});
  PowerLevels creator_channel = channel;
  creator_channel.privileged_creators = {"@creator:x"};
  // The explicit level 0 would be too low to post, so the expected publication shows that being
  // listed as a privileged creator outweighs the users entry.
  creator_channel.users["@creator:x"] = 0;

  struct Case {
    const PowerLevels* pl;
    const char* sender;
    std::optional<bool> want;
  } cases[] = {
      {&open, "@anyone:x", true},            // not a channel
      {&channel, "@admin:x", false},         // publication
      {&channel, "@mod:x", true},            // below the level
      {&channel, "@stranger:x", true},       // users_default
      {&plain_only, "@admin:x", true},       // members may still post encrypted messages
      {&creator_channel, "@creator:x", false},
      {&channel, "admin:x", std::nullopt},   // not a user id
      {&channel, "@admin", std::nullopt},
      {nullptr, "@admin:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_publication_of(c.pl, c.sender), c.want) << c.sender;
}

TEST(ChannelSign, AttributionMustNameTheSourceRoomWithANonBlankName) {
  // No attribution is a valid request and gives an ok result holding nothing, distinct from the
  // error for a wrong one.
  auto none = checked_channel_attribution(std::nullopt, "!a:x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto good = checked_channel_attribution(ChannelAttribution{"!a:x", "  News \n"}, "!a:x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)->display_name, "  News \n");  // passed on as it came

  // Another room, a name of white space only and an id that differs just in letter case all get
  // the same error; ids are compared exactly.
  for (const ChannelAttribution& bad : {ChannelAttribution{"!b:x", "News"}, ChannelAttribution{"!a:x", " \n\t "},
                                        ChannelAttribution{"!A:x", "News"}}) {
    auto r = checked_channel_attribution(bad, "!a:x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kForeignAttributionError);
  }
}

// The argument may be an object with named fields or an array in the order sender id, display
// name. A missing field, a value of the wrong type or a short array is an error, with no default
// filled in.
TEST(ChannelSign, AttributionArgumentReadsObjectOrPair) {
  auto obj = parse_channel_attribution(Json{{"senderId", "!a:x"}, {"displayName", "N"}});
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*obj, (ChannelAttribution{"!a:x", "N"}));
  auto arr = parse_channel_attribution(Json::array({"!a:x", "N"}));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, (ChannelAttribution{"!a:x", "N"}));
  auto missing = parse_channel_attribution(Json{{"senderId", "!a:x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `displayName`");
  EXPECT_FALSE(parse_channel_attribution(Json{{"senderId", 1}, {"displayName", "N"}}).ok());
  EXPECT_FALSE(parse_channel_attribution(Json::array({"!a:x"})).ok());
}

// Control characters and Unicode spaces become plain spaces, runs shrink to one and the ends are
// trimmed, so the newline and tab inside "Big\n\tNews" leave a single space. Letters outside ASCII
// pass unchanged.
TEST(ChannelSign, LabelsCleanControlsAndWhiteSpaceAndEscapeHtml) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"  Big\n\tNews  ", "Big News"},
      {"a\u2028b", "a b"},
      {"a\u2029\u00a0\u3000b", "a b"},
      {"x\x01y\x7fz", "x y z"},
      {"\u041a\u0430\u043d\u0430\u043b", "\u041a\u0430\u043d\u0430\u043b"},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_label_text(c.in), c.text) << c.in;

  EXPECT_EQ(forward_label_html("Tom & \"Jerry\" <b>"), "Tom &amp; &quot;Jerry&quot; &lt;b&gt;");
  // Text that already looks escaped is escaped again, "&amp;" becoming "&amp;amp;", so the reader
  // sees exactly the characters of the original label.
  EXPECT_EQ(forward_label_html("it's &amp;"), "it&#39;s &amp;amp;");
}

}  // namespace
}  // namespace mvx::sync::channelsign
