#include <gtest/gtest.h>

#include "roomlist_fixture.h"
#include "sync/people.h"

namespace mvx::sync {
namespace {

using namespace testing;

class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_people_config(test_people());
    room_source_cache_clear();
  }
  void TearDown() override {
    reset_people_config();
    room_source_cache_clear();
  }
};

TEST_F(PeopleTest, HomeServerSuffixDropsEveryLeadingScheme) {
  set_people_config(test_people("https://https://http://hs.example:8448"));
  EXPECT_EQ(home_server_suffix(), ":hs.example:8448");
  set_people_config(test_people("http://hs.example"));
  EXPECT_EQ(home_server_suffix(), ":hs.example");
}

TEST_F(PeopleTest, SourceFromIdsFollowsTableOrderAndOwnServerOnly) {
  EXPECT_EQ(source_from_ids({uid("whatsapp_1"), uid("telegram_2")}), "telegram");
  EXPECT_EQ(source_from_ids({uid("alice"), uid("signal_9")}), "signal");
  EXPECT_EQ(source_from_ids({"@telegram_1:other.example", uid("alice")}), std::nullopt);
  EXPECT_EQ(source_from_ids({uid("email_x")}), "email");
  EXPECT_EQ(source_from_ids({}), std::nullopt);
  // The suffix must end the id: a server whose name merely contains ours does not count.
  EXPECT_EQ(source_from_ids({"@telegram_1:" + kServer + ".evil"}), std::nullopt);
}

TEST_F(PeopleTest, GhostBotAndDiscoveryRules) {
  EXPECT_TRUE(is_bridge_ghost("@@telegram_123:x"));
  EXPECT_TRUE(is_bridge_ghost("signal_abc"));
  EXPECT_FALSE(is_bridge_ghost("@Telegram_123:x"));
  EXPECT_FALSE(is_bridge_ghost("@alice:x"));

  EXPECT_TRUE(is_bot_account("@TelegramBot:" + kServer));
  EXPECT_FALSE(is_bot_account(uid("alice")));
  EXPECT_TRUE(is_non_human_member("@Registry:" + kServer));
  EXPECT_TRUE(is_non_human_member(uid("helperbot")));
  EXPECT_FALSE(is_non_human_member(uid("alice")));

  EXPECT_TRUE(hidden_from_people_discovery(uid("alice"), uid("helperbot")));
  EXPECT_FALSE(hidden_from_people_discovery("@AUDITOR:" + kServer, uid("helperbot")));
  EXPECT_FALSE(hidden_from_people_discovery(uid("alice"), uid("bob")));
}

TEST_F(PeopleTest, LowerTextCoversEveryScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"@ПОЧТА-Бот:X.Org", "@почта-бот:x.org"},
      {"ÀÉ×Ё", "àé×ё"},
      {"ŁÓDŹ-Ǆ", "łódź-ǆ"},                       // Latin Extended
      {"ԱՐԱՄ ᲛᲗᲐ", "արամ მთა"},                    // Armenian, Georgian Mtavruli
      {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret: four-byte letters
      {"İ", "i\u0307"},                            // longer than its upper case
      {"ΟΔΟΣ", "οδος"},                             // final sigma
      {"\xff@BOT\xc3", "\xff@bot\xc3"},          // bytes that are not UTF-8 stay
      {"@Bob_42:Example.ORG", "@bob_42:example.org"},  // plain ASCII
      {"@AZ[\\]`az{~\x7f", "@az[\\]`az{~\x7f"},           // only A..Z move
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_text(in), out) << in;
  // Ids are compared after folding, whatever the script.
  set_people_config([] {
    auto c = test_people();
    c.bot_account_ids = {"@ŁUKASZ-BOT:" + kServer};
    return c;
  }());
  EXPECT_TRUE(is_bot_account("@łukasz-bot:" + kServer));
  EXPECT_TRUE(is_bot_account("@ŁUKASZ-bot:" + kServer));
}

TEST_F(PeopleTest, CleanDisplayName) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  Анна  ", "Анна"},
      {"\u00a0\t ", std::nullopt},
      {"@alice:example.org", std::nullopt},
      {"  @alice:example.org ", std::nullopt},
      {"@alice", "@alice"},
      {"@alice:example.org:8448", "@alice:example.org:8448"},
      {"@:example.org", "@:example.org"},
      {"@alice:", "@alice:"},
      {"Bob: the builder", "Bob: the builder"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_name(c.in), c.out) << c.in.value_or("<none>");
}

TEST_F(PeopleTest, Localpart) {
  EXPECT_EQ(localpart("@alice:example.org"), "alice");
  EXPECT_EQ(localpart("@@bob"), "bob");
  EXPECT_EQ(localpart("@:example.org"), "");
  EXPECT_EQ(localpart("carol:a:b"), "carol");
  EXPECT_EQ(localpart(""), "");
}

TEST_F(PeopleTest, RoomSourceFromHeroesMembersAndCache) {
  Fixture f;
  RoomSpec heroes{.id = rid("heroes"), .joined = {uid("me"), uid("bob")}};
  heroes.heroes = json::array({{{"user_id", uid("whatsapp_1")}}, {{"user_id", uid("telegram_1")}}});
  RoomSpec named{.id = rid("named"), .joined = {uid("me"), uid("bob"), uid("signal_7")}, .name = "Группа"};
  named.heroes = json::array({{{"user_id", uid("bob")}}});
  RoomSpec unnamed{.id = rid("unnamed"), .joined = {uid("me"), uid("bob"), uid("signal_7")}};
  unnamed.heroes = json::array({{{"user_id", uid("bob")}}});
  RoomSpec plain{.id = rid("plain"), .joined = {uid("me"), uid("bob")}, .name = "Plain"};
  f.apply({heroes, named, unnamed, plain});

  EXPECT_EQ(room_source(f.room(rid("heroes"))), "telegram");
  EXPECT_EQ(room_source_deep(f.room(rid("heroes"))), "telegram");

  // Named room: the members decide, and the answer is cached for room_source.
  EXPECT_EQ(room_source(f.room(rid("named"))), std::nullopt);
  EXPECT_EQ(room_source_deep(f.room(rid("named"))), "signal");
  EXPECT_EQ(room_source(f.room(rid("named"))), "signal");

  // Unnamed room with ordinary heroes: no member read, nothing cached.
  EXPECT_EQ(room_source_deep(f.room(rid("unnamed"))), std::nullopt);

  // A cached none holds for 300 s, then the members are read again.
  room_source_cache_put(rid("named"), std::nullopt, std::chrono::steady_clock::now());
  EXPECT_EQ(room_source_deep(f.room(rid("named"))), std::nullopt);
  room_source_cache_put(rid("named"), std::nullopt, std::chrono::steady_clock::now() - std::chrono::seconds(301));
  EXPECT_EQ(room_source_deep(f.room(rid("named"))), "signal");

  EXPECT_EQ(room_source_deep(f.room(rid("plain"))), std::nullopt);
  EXPECT_EQ(room_source(f.room(rid("plain"))), std::nullopt);  // the stored none
}

TEST_F(PeopleTest, DmPeerUserId) {
  Fixture f;
  RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("bob")}};
  dm.heroes = json::array({{{"user_id", uid("bob")}}});
  RoomSpec named{.id = rid("named"), .joined = {uid("me"), uid("bob")}, .name = "Named"};
  named.heroes = json::array({{{"user_id", uid("bob")}}});
  RoomSpec direct{.id = rid("direct"), .joined = {uid("me"), uid("carol")}, .name = "Named"};
  direct.heroes = json::array({{{"user_id", uid("carol")}}});
  RoomSpec trio{.id = rid("trio"), .joined = {uid("me"), uid("bob"), uid("carol")}};
  RoomSpec liar{.id = rid("liar"), .joined = {uid("me"), uid("dave")}};
  liar.heroes = json::array({{{"user_id", uid("dave")}}});
  json direct_ad = json::array({{{"type", "m.direct"},
                                 {"content", {{uid("carol"), {rid("direct")}}, {uid("erin"), {rid("liar")}}}}}});
  f.apply({dm, named, direct, trio, liar}, direct_ad);

  EXPECT_EQ(dm_peer_user_id(f.room(rid("dm")), uid("me")), uid("bob"));
  EXPECT_EQ(dm_peer_user_id(f.room(rid("named")), uid("me")), std::nullopt);
  EXPECT_EQ(dm_peer_user_id(f.room(rid("direct")), uid("me")), uid("carol"));
  EXPECT_EQ(dm_peer_user_id(f.room(rid("trio")), uid("me")), std::nullopt);
  // An "m.direct" target that is not among the heroes is no candidate; the first hero is.
  EXPECT_EQ(dm_peer_user_id(f.room(rid("liar")), uid("me")), uid("dave"));
}

}  // namespace
}  // namespace mvx::sync
