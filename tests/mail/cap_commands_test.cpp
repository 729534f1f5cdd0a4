// The byte-cap commands through the dispatcher: guards, the room check's thresholds, the
// statistics, settling a body and the cap upkeep.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mail/mail_cache.h"
#include "mail_command_fixture.h"

namespace mvx::mail {
namespace {

using namespace testing_support;
using json = nlohmann::ordered_json;

class CapCommandsTest : public MailCommandFixture {
 protected:
  // The cache holds `bytes` in one attachment row of rank `rank` (no file needed to count).
  void fill(int64_t bytes, int64_t rank = 1, const std::string& id = "fill") {
    seed(fmt::format("INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord) VALUES ('a','{}',0,'{}',{},{})",
                     id, (attach() / id).string(), bytes, rank));
  }
  std::string room(json args) {
    args["expectUser"] = kAlice;
    auto a = call("mail_cache_room_check", args);
    EXPECT_TRUE(a.ok) << a.error();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
};

TEST_F(CapCommandsTest, GuardsAnswerTheEmptyValueOfEachCommand) {
  const json room = {{"expectUser", kAlice}, {"capBytes", 1000}, {"needBytes", 1}};
  const json enforce = {{"expectUser", kAlice}, {"gen", 0}, {"capBytes", 1000}};
  const json settle = {{"accountId", "a"}, {"expectUser", kAlice}, {"id", "m"}, {"gen", 0}, {"capBytes", 1000}};
  const json stats = {{"expectUser", kAlice}};
  const json zeros = json::parse(
      R"({"bytes_db":0,"bytes_bodies":0,"bodies_pending":false,"bytes_attachments":0,"messages_count":0,"bodies_count":0,"attachments_count":0})");
  auto expect_empty = [&](const char* when) {
    EXPECT_EQ(call("mail_cache_room_check", room).value, "hold") << when;
    EXPECT_EQ(call("mail_cache_enforce_cap", enforce).value, nullptr) << when;
    EXPECT_EQ(call("mail_cache_settle_body", settle).value, "stale") << when;
    EXPECT_EQ(call("mail_cache_stats", stats).value, zeros) << when;
  };
  expect_empty("nobody signed in");
  sign_in();
  keychain_down = true;
  expect_empty("no key");
  keychain_down = false;
  json other = stats;
  other["expectUser"] = "@bob:example.org";
  EXPECT_EQ(call("mail_cache_stats", other).value, zeros);
  other["expectUser"] = "";
  EXPECT_EQ(call("mail_cache_stats", other).value, zeros);
  EXPECT_FALSE(std::filesystem::exists(db_path())) << "a guard opened the database";
  // Arguments are checked before anything else.
  auto bad = call("mail_cache_room_check", {{"expectUser", kAlice}, {"capBytes", "1000"}, {"needBytes", 1}});
  EXPECT_FALSE(bad.ok);
  auto missing = call("mail_cache_enforce_cap", {{"expectUser", kAlice}, {"capBytes", 1000}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("gen"), std::string::npos);
}

TEST_F(CapCommandsTest, RoomCheckThresholds) {
  sign_in();
  struct Case {
    const char* what;
    int64_t used;
    json args;
    const char* verdict;
  };
  const Case cases[] = {
      {"no cap", 5000000, {{"capBytes", 0}, {"needBytes", 1}}, "admit"},
      {"negative cap", 5000000, {{"capBytes", -5}, {"needBytes", 1}}, "admit"},
      {"item of 90 %", 0, {{"capBytes", 1000000}, {"needBytes", 900000}}, "deny"},
      {"item just below 90 %", 0, {{"capBytes", 1000000}, {"needBytes", 899999}}, "admit"},
      {"at 80 % with the item", 700000, {{"capBytes", 1000000}, {"needBytes", 99999}}, "admit"},
      {"past 80 %, below 90 %", 700001, {{"capBytes", 1000000}, {"needBytes", 99999}}, "admit"},
      {"past 80 %, refill", 700001, {{"capBytes", 1000000}, {"needBytes", 99999}, {"refill", true}}, "deny"},
      {"past 90 %", 800001, {{"capBytes", 1000000}, {"needBytes", 99999}}, "deny"},
      {"negative need counts 0", 800000, {{"capBytes", 1000000}, {"needBytes", -50}}, "admit"},
      {"null score and refill", 700001, {{"capBytes", 1000000}, {"needBytes", 99999}, {"candScore", nullptr}, {"refill", nullptr}},
       "admit"},
  };
  for (const auto& k : cases) {
    seed("DELETE FROM attachments");
    if (k.used > 0) fill(k.used);
    EXPECT_EQ(room(k.args), k.verdict) << k.what;
  }
}

TEST_F(CapCommandsTest, RoomCheckPastTheThresholdLooksAtWhatRanksBelow) {
  sign_in();
  // 700,001 bytes of rank 50: past the 80 % threshold for an item of 99,999 bytes.
  fill(700001, 50);
  const json refill = {{"capBytes", 1000000}, {"needBytes", 99999}, {"refill", true}};
  json above = refill;
  above["candScore"] = 51;
  EXPECT_EQ(room(above), "admit");  // the file ranks below the item: deleting it makes room
  json below = refill;
  below["candScore"] = 50;
  EXPECT_EQ(room(below), "deny");
  // A file that cannot be deleted is no room.
  h.state.mail_cache.add_stuck(attach() / "fill");
  EXPECT_EQ(room(above), "deny");
  h.state.mail_cache.clear_stuck();
  // A body evicted before, newer than the item, makes the 80 % threshold apply to any item.
  seed("INSERT INTO messages (account_id, id, sort_key, evicted_bytes) VALUES ('a','gone',60,10)");
  json plain = {{"capBytes", 1000000}, {"needBytes", 99999}, {"candScore", 10}};
  EXPECT_EQ(room(plain), "deny");
  plain["candScore"] = 60;  // not newer than the item
  EXPECT_EQ(room(plain), "admit");
  // A body whose size is not known yet: nothing is decided.
  seed("INSERT INTO messages (account_id, id, sort_key, full_json) VALUES ('a','legacy',1,'{}')");
  seed("UPDATE messages SET body_bytes = NULL WHERE id = 'legacy'");
  EXPECT_EQ(room(plain), "hold");
  // The command's upkeep sizes it; then the check decides again.
  EXPECT_EQ(call("mail_cache_enforce_cap", {{"expectUser", kAlice}, {"gen", epoch()}, {"capBytes", 0}}).value, nullptr);
  EXPECT_EQ(room(plain), "hold");  // a cap below 1 does nothing, not even the sizing
  EXPECT_EQ(call("mail_cache_enforce_cap", {{"expectUser", kAlice}, {"gen", epoch()}, {"capBytes", 10000000}}).value, nullptr);
  EXPECT_EQ(room(plain), "admit");
}

TEST_F(CapCommandsTest, StatsCountTheCache) {
  sign_in();
  // The file is measured before it is opened: the first call finds none.
  auto first = call("mail_cache_stats", {{"expectUser", kAlice}});
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value["bytes_db"], 0);
  auto empty = call("mail_cache_stats", {{"expectUser", kAlice}});
  EXPECT_GT(empty.value["bytes_db"].get<int64_t>(), 0);  // the empty database file
  EXPECT_EQ(empty.value["messages_count"], 0);
  seed("INSERT INTO messages (account_id, id, sort_key, full_json) VALUES ('a','m1',1,'12345'),('a','m2',2,'ab'),('a','m3',3,NULL)");
  fill(700);
  fill(300, 1, "second");
  auto s = call("mail_cache_stats", {{"expectUser", kAlice}});
  ASSERT_TRUE(s.ok) << s.error();
  s.value.erase("bytes_db");
  EXPECT_EQ(s.value.dump(),
            R"({"bytes_bodies":7,"bodies_pending":false,"bytes_attachments":1000,"messages_count":3,"bodies_count":2,"attachments_count":2})");
}

TEST_F(CapCommandsTest, SettleBodyAndEnforceCap) {
  sign_in();
  seed(fmt::format("INSERT INTO messages (account_id, id, sort_key, full_json) VALUES ('a','old',1,'{}'),('a','new',9,'{}')",
                   std::string(600, 'x'), std::string(600, 'y')));
  const json settle = {{"accountId", "a"}, {"expectUser", kAlice}, {"id", "new"}, {"gen", epoch()}, {"capBytes", 1000}};
  auto a = call("mail_cache_settle_body", settle);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "kept");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE id = 'old' AND full_json IS NULL AND evicted_bytes = 600"), 1);
  json absent = settle;
  absent["id"] = "nothing";
  EXPECT_EQ(call("mail_cache_settle_body", absent).value, "absent");
  json stale = settle;
  stale["gen"] = epoch() + 1;
  EXPECT_EQ(call("mail_cache_settle_body", stale).value, "stale");
  // The command's upkeep: over the cap, down to 90 % of it.
  EXPECT_EQ(call("mail_cache_enforce_cap", {{"expectUser", kAlice}, {"gen", epoch()}, {"capBytes", 500}}).value, nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE full_json IS NOT NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
}

}  // namespace
}  // namespace mvx::mail
