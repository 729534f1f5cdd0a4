// The list rows through the dispatcher: storing pages (the previous state, hides, removed
// accounts, stale epochs), folder pages, the feed across accounts, known ids and threads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail/mail_cache.h"
#include "mail/mail_patch.h"
#include "mail/mail_rows.h"
#include "mail_command_fixture.h"

namespace mvx::mail {
namespace {

using testing_support::kAlice;
using testing_support::test_ctx;
using json = nlohmann::ordered_json;

// Stores pages of message rows by sending named commands as JSON, then checks the answers of the
// list, feed, known-id and thread commands. Most cases write with upsert and read back through
// list, while scalar looks at the table directly and seed puts in rows or values that a page would
// not give. SetUp signs in after the base fixture is set up. The commands carry kAlice as the
// expected user and, by default, the current epoch, so a guard refuses one where a test passes
// something else or changes the state behind it.
class MailRowsTest : public testing_support::MailCommandFixture {
 protected:
  void SetUp() override {
    MailCommandFixture::SetUp();
    sign_in();
  }
  // The page goes in as text, because itemsJson is a string argument that holds JSON. The epoch is
  // read at the moment of the call unless gen is given, and cmd lets the same arguments go to the
  // older command.
  testutil::Answer upsert(const json& page, const std::string& account = "acc", std::optional<uint64_t> gen = {},
                          const char* cmd = "mail_cache_upsert_list_v2") {
    return call(cmd, {{"accountId", account}, {"expectUser", kAlice}, {"gen", gen.value_or(epoch())}, {"itemsJson", page.dump()}});
  }
  // With the default null account the rows of acc are still listed, so most tests name no account.
  // Pass one where the same folder may hold rows of several accounts.
  json list(const std::string& folder, const json& account = nullptr) {
    auto a = call("mail_cache_get_list",
                  {{"accountId", account}, {"expectUser", kAlice}, {"folder", folder}, {"limit", 100}, {"offset", 0}});
    // gtest's ASSERT macros need a function returning void, so a failed call is only recorded here
    // and the test goes on with whatever value came back.
    EXPECT_TRUE(a.ok) << a.error();
    return a.value;
  }
  static std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  }
};

// The answers are compared as dumped text. ordered_json keeps keys in insertion order, so the
// order of the fields is checked along with their values.
TEST_F(MailRowsTest, PageIsStoredAndListedWithDefaults) {
  auto a = upsert({{"folder", "inbox"},
                   {"items",
                    {{{"id", "bare"}},
                     {{"id", "full"}, {"subject", "S"}, {"from", {{"name", "Ann"}}}, {"preview", "P"}, {"ts", "2024"},
                      {"is_read", true}, {"sort_key", 20}, {"conversation_id", "c1"}, {"extra", 1}}}}});
  ASSERT_TRUE(a.ok) << a.error();
  // Neither id was cached before, so there is no earlier key to report and prev_max_ord is null,
  // while prev_known is still true.
  EXPECT_EQ(a.value.dump(), R"({"saved":true,"reason":"ok","prev_max_ord":null,"prev_known":true,"moved":false})");
  const json rows = list("inbox");
  ASSERT_EQ(rows.size(), 2u);
  // "full" was sent second but comes first, because its key 20 sorts ahead of a row without a key.
  // The sender's missing email becomes an empty text, and neither sort_key nor the unknown field
  // "extra" shows up in a list row.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"full","subject":"S","from":{"name":"Ann","email":""},"preview":"P","ts":"2024","is_read":true,)"
            R"("has_attachments":false,"flagged":false,"account_id":"acc","conversation_id":"c1"})");
  // An item with nothing but an id is enough. Missing texts become empty and missing flags false,
  // but ts and conversation_id stay null, so a reader can tell that they are absent.
  EXPECT_EQ(rows[1].dump(),
            R"({"id":"bare","subject":"","from":{"name":"","email":""},"preview":"","ts":null,"is_read":false,)"
            R"("has_attachments":false,"flagged":false,"account_id":"acc","conversation_id":null})");
}

TEST_F(MailRowsTest, PreviousStateTellsTheHighestKeyAndMoves) {
  ASSERT_TRUE(upsert({{"folder", "a"}, {"items", {{{"id", "m1"}, {"sort_key", 5}}, {{"id", "m2"}, {"sort_key", 9}}}}}).ok);
  // This row is written directly to have a key but a NULL folder. Its 50 is higher than the keys 5
  // and 9 stored above.
  seed("INSERT INTO messages (account_id, id, folder, sort_key) VALUES ('acc', 'nofolder', NULL, 50)");
  // The previous state covers the ids of the page only: m1 had 5 and nofolder had 50, so the
  // maximum is 50. m1 was in folder a and is now listed in b, which makes moved true.
  auto moved = upsert({{"folder", "b"}, {"items", {{{"id", "m1"}}, {{"id", "nofolder"}}}}});
  EXPECT_EQ(moved.value["prev_max_ord"], 50);
  EXPECT_EQ(moved.value["moved"], true);
  // m1 already sits in b after the call before, so listing it there again is no move.
  auto again = upsert({{"folder", "b"}, {"items", {{{"id", "m1"}}}}});
  EXPECT_EQ(again.value["moved"], false);
  // An item's own account groups it and stores it there.
  auto other = upsert({{"folder", "b"}, {"items", {{{"id", "m2"}, {"account_id", "acc2"}}}}});
  EXPECT_EQ(other.value["prev_max_ord"], nullptr);  // m2 of acc2 was not cached
  EXPECT_EQ(ids_of(list("b", "acc2")), std::vector<std::string>{"m2"});
  // 401 ids of one account take two look-ups; the maximum spans both.
  json items = json::array();
  // The keys run from 0 to 400 and the highest belongs to the last id, the one left for the second
  // look-up. An answer built from the first 400 ids alone would be 399.
  for (int i = 0; i < 401; ++i) items.push_back({{"id", "n" + std::to_string(i)}, {"sort_key", i}});
  // The first store only fills the cache. The same page has to be sent again for its rows to count
  // as previous state.
  ASSERT_TRUE(upsert({{"folder", "big"}, {"items", items}}).ok);
  EXPECT_EQ(upsert({{"folder", "big"}, {"items", items}}).value["prev_max_ord"], 400);
}

TEST_F(MailRowsTest, GuardsAndReasons) {
  const json page = {{"folder", "inbox"}, {"items", {{{"id", "m1"}}}}};
  // A page without items is answered with a reason of its own and is not an error.
  EXPECT_EQ(upsert({{"folder", "inbox"}, {"items", json::array()}}).value["reason"], "empty");
  EXPECT_EQ(upsert(page, "acc", epoch() + 1).value["reason"], "stale");
  // A wrong user gets the same reason as an outdated epoch, so a caller cannot tell the two apart
  // from the answer.
  auto wrong = call("mail_cache_upsert_list_v2",
                    {{"accountId", "acc"}, {"expectUser", "@bob:example.org"}, {"gen", epoch()}, {"itemsJson", page.dump()}});
  EXPECT_EQ(wrong.value["reason"], "stale");
  // With the keychain unavailable the answer is "off". The flag has to be reset at once, or the
  // checks below would get this answer too.
  keychain_down = true;
  EXPECT_EQ(upsert(page).value["reason"], "off");
  keychain_down = false;
  h.state.mail_cache.mark_removed("gone");
  EXPECT_EQ(upsert(page, "gone").value["reason"], "removed");
  // Leaving is_read out means false, but an explicit null is refused. The whole command then
  // fails, with an error that names the field.
  auto bad = upsert({{"folder", "inbox"}, {"items", {{{"id", "m1"}, {"is_read", nullptr}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("is_read"), std::string::npos);
  // The older command answers null whatever the outcome, and stores like the other.
  auto legacy = upsert(page, "acc", std::nullopt, "mail_cache_upsert_list");
  EXPECT_TRUE(legacy.ok && legacy.value.is_null());
  // This epoch is outdated, which the newer command would report as "stale". Here it looks just
  // like the successful call before it.
  EXPECT_TRUE(upsert(page, "acc", epoch() + 5, "mail_cache_upsert_list").value.is_null());
  // The calls before the older command were all refused or failed, so this m1 is the row that the
  // older command stored.
  EXPECT_EQ(ids_of(list("inbox")), std::vector<std::string>{"m1"});
}

// The page's text is read in place; a caller that sends no text, or another type, is told so
// in the same words as for any other text argument, by both commands.
TEST_F(MailRowsTest, ItemsArgumentErrors) {
  // The text is a valid page, so in the array case below only the type around it is wrong.
  const std::string page = json{{"folder", "inbox"}, {"items", {{{"id", "m1"}}}}}.dump();
  struct Case {
    json items;
    std::string error;
  };
  // Each {} stands for the command's name, which is filled in below. The last case is for a key
  // that is left out, and its item value is not used.
  const std::vector<Case> cases = {
      {nullptr, "invalid args `itemsJson` for command `{}`: invalid type: null, expected a string"},
      {7, "invalid args `itemsJson` for command `{}`: invalid type: number, expected a string"},
      {json::array({page}), "invalid args `itemsJson` for command `{}`: invalid type: array, expected a string"},
      {json(), "invalid args `itemsJson` for command `{}`: command {} missing required key itemsJson"},
  };
  for (const char* cmd : {"mail_cache_upsert_list_v2", "mail_cache_upsert_list"}) {
    for (const auto& c : cases) {
      json args = {{"accountId", "acc"}, {"expectUser", kAlice}, {"gen", epoch()}};
      // Only the missing-key message ends with the argument's name, so that ending decides whether
      // the key is sent at all. The other cases end with "expected a string".
      if (!c.error.ends_with("itemsJson")) args["itemsJson"] = c.items;
      auto a = call(cmd, args);
      ASSERT_FALSE(a.ok) << cmd;
      std::string want = c.error;
      // The name is put in until no {} is left, since the missing-key message holds it twice. The
      // loop ends because the command names contain no {} themselves.
      for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, cmd);
      EXPECT_EQ(a.error(), want) << cmd;
    }
  }
  EXPECT_TRUE(list("inbox").empty());
}

// The limit is 120,000 ms. A hide 60,000 ms old still holds and one 121,000 ms old has run out, so
// only "old" is listed.
TEST_F(MailRowsTest, HidesHoldForTwoMinutes) {
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "young"}}, {{"id", "old"}}}}}).ok);
  // Time passing during the test only makes both hides older. "old" stays expired, and "young" has
  // a minute to spare before it would expire as well.
  const int64_t now = now_ms();
  seed("UPDATE messages SET hidden_at = " + std::to_string(now - 60000) + " WHERE id = 'young';"
       "UPDATE messages SET hidden_at = " + std::to_string(now - 121000) + " WHERE id = 'old'");
  EXPECT_EQ(ids_of(list("inbox")), std::vector<std::string>{"old"});
  // Listing the rows again must not bring back a message that was just hidden. The store keeps the
  // hide that still holds and clears the expired one, as the two counts below show.
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "young"}}, {{"id", "old"}}}}}).ok);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'young' AND hidden_at IS NOT NULL"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'old' AND hidden_at IS NOT NULL"), 0);
}

TEST_F(MailRowsTest, RelistedRowTakesEachChangeAndItsSyncTime) {
  const json base = {{"id", "m1"},      {"subject", "S"},      {"from", {{"name", "Ann"}, {"email", "a@x"}}},
                     {"preview", "P"},  {"ts", "2024"},        {"is_read", false},
                     {"sort_key", 5},   {"conversation_id", "c1"}};
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {base}}}).ok);
  // The same row listed again: nothing changes but the time it was last seen.
  seed("UPDATE messages SET synced_at = 1");
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {base}}}).ok);
  // The time was set to 1 above, so a greater value proves that an unchanged row was still written
  // to. Without that reset the two stores could fall in the same millisecond and prove nothing.
  EXPECT_GT(scalar("SELECT synced_at FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'm1' AND subject = 'S' AND sort_key = 5"), 1);

  struct Case {
    const char* key;
    json value;
    const char* check;  // a condition the stored row meets afterwards
  };
  // Each case replaces one field of the base item. A new "from" replaces the old one as a whole,
  // so Bo without an email clears a@x. A null preview becomes an empty text, while a null ts or
  // sort_key is stored as NULL.
  const Case cases[] = {
      {"subject", "T", "subject = 'T'"},
      {"from", {{"name", "Bo"}}, "from_name = 'Bo' AND from_email = ''"},
      {"preview", nullptr, "preview = ''"},
      {"ts", nullptr, "ts IS NULL"},
      {"is_read", true, "is_read = 1"},
      {"flagged", true, "flagged = 1"},
      {"has_attachments", true, "has_attachments = 1"},
      {"sort_key", nullptr, "sort_key IS NULL"},
      {"sort_key", 6, "sort_key = 6"},
      {"conversation_id", "c2", "conversation_id = 'c2'"},
  };
  // Every round ends by listing the base item again, so each case starts from the same stored row
  // and also shows that its change can be undone by a later listing.
  for (const auto& c : cases) {
    json item = base;
    item[c.key] = c.value;
    ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {item}}}).ok) << c.key;
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM messages WHERE id = 'm1' AND ") + c.check), 1) << c.key;
    ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {base}}}).ok) << c.key;
    EXPECT_EQ(ids_of(list("inbox")), std::vector<std::string>{"m1"}) << c.key;
  }
  // A move to another folder is a change too.
  ASSERT_TRUE(upsert({{"folder", "archive"}, {"items", {base}}}).ok);
  // A row has one folder, so listing it in archive takes it out of inbox without any separate
  // removal.
  EXPECT_TRUE(list("inbox").empty());
  EXPECT_EQ(ids_of(list("archive")), std::vector<std::string>{"m1"});
}

// New rows go in at once; a row listed twice in one page, new or cached, ends as its last
// listing, and a page mixing new and cached rows stores both kinds.
TEST_F(MailRowsTest, NewAndRepeatedRowsOfOnePage) {
  // This row has to be in the cache first, so that the page below holds an id that is already
  // stored as well as one that is not.
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "old"}, {"subject", "A"}}}}}).ok);
  // "new" is not cached when the page arrives, so its second listing has to change the row that
  // the first one has just inserted. "old" is updated twice in the same way.
  auto a = upsert({{"folder", "inbox"},
                   {"items",
                    {{{"id", "new"}, {"subject", "first"}, {"sort_key", 1}},
                     {{"id", "old"}, {"subject", "B"}},
                     {{"id", "new"}, {"subject", "second"}, {"sort_key", 2}},
                     {{"id", "old"}, {"subject", "C"}}}}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["saved"], true);
  // Four items with two distinct ids leave two rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'new' AND subject = 'second' AND sort_key = 2"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'old' AND subject = 'C'"), 1);
  // The same ids under another account are other rows.
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "new"}, {"account_id", "acc2"}}}}}).ok);
  // Rows are told apart by account and id together, so "new" now exists once under acc and once
  // under acc2.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'new'"), 2);
}

TEST_F(MailRowsTest, FeedMixesAccountsInOneOrder) {
  // a3 has no key, to show where such rows go in the feed. a1 shares key 3 with b1 of the next
  // account, to show that a tie has a fixed order.
  ASSERT_TRUE(upsert({{"folder", "inbox"},
                      {"items", {{{"id", "a1"}, {"sort_key", 3}}, {{"id", "a2"}, {"sort_key", 1}}, {{"id", "a3"}}}}},
                     "a")
                  .ok);
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "b1"}, {"sort_key", 3}}, {{"id", "b2"}, {"sort_key", 2}}}}}, "b").ok);
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "c1"}, {"sort_key", 9}}}}}, "c").ok);
  auto feed = [&](json accounts, int64_t limit) {
    return call("mail_cache_feed_window",
                {{"expectUser", kAlice}, {"folder", "inbox"}, {"accountIds", accounts}, {"limit", limit}})
        .value;
  };
  const json w = feed({"a", "b"}, 10);
  EXPECT_EQ(w["ok"], true);
  // The highest key comes first across both accounts: 3, 3, 2, 1, then the row without a key. c1
  // has key 9 but is absent, because account c was not asked for.
  EXPECT_EQ(ids_of(w["rows"]), (std::vector<std::string>{"a1", "b1", "b2", "a2", "a3"}));
  // Feed rows carry two extra fields: the folder, and the sort key under the name received_at_ms.
  EXPECT_EQ(w["rows"][0]["received_at_ms"], 3);
  EXPECT_EQ(w["rows"][0]["folder"], "inbox");
  // The limit counts the merged rows. Applied to each account it would give four here.
  EXPECT_EQ(ids_of(feed({"a", "b"}, 2)["rows"]), (std::vector<std::string>{"a1", "b1"}));
  // Asking for no accounts is a valid question with an empty answer, unlike the limit of 0 below.
  EXPECT_EQ(feed(json::array(), 10).dump(), R"({"ok":true,"rows":[]})");
  testing::internal::CaptureStderr();
  // The feed command does not fail on a bad limit. It answers ok false with no rows, and the cause
  // goes to stderr only, which is why the output is captured first.
  EXPECT_EQ(feed({"a"}, 0).dump(), R"({"ok":false,"rows":[]})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[mailcache] окно ленты: окно ленты: пустая папка или лимит"),
            std::string::npos);
  // More accounts than one statement binds: the chunks merge into the same order.
  json many = json::array({"c"});
  // The 450 accounts in between have no rows. They keep c and a, the only two with any, in
  // different chunks, so the answer is right only if the chunks are merged by key and then cut to
  // 2.
  for (int i = 0; i < 450; ++i) many.push_back("x" + std::to_string(i));
  many.push_back("a");
  EXPECT_EQ(ids_of(feed(many, 2)["rows"]), (std::vector<std::string>{"c1", "a1"}));
  // An empty expected user gets the same neutral answer as a bad limit.
  EXPECT_EQ(call("mail_cache_feed_window", {{"expectUser", ""}, {"folder", "inbox"}, {"accountIds", {"a"}}, {"limit", 5}})
                .value.dump(),
            R"({"ok":false,"rows":[]})");
}

TEST_F(MailRowsTest, KnownIdsPageAndGuard) {
  json items = json::array();
  // The keys rise with the number, so m599 is the first id in the order used for reading.
  for (int i = 0; i < 600; ++i) items.push_back({{"id", fmt::format("m{:03}", i)}, {"sort_key", i}});
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", items}}).ok);
  auto known = [&](int64_t offset, int64_t n, const char* user = kAlice) {
    return call("mail_cache_known_ids",
                {{"accountId", "acc"}, {"expectUser", user}, {"folder", "inbox"}, {"offset", offset}, {"n", n}});
  };
  // n is capped at 500 even though 600 rows are cached.
  EXPECT_EQ(known(0, 10000).value.size(), 500u);
  // A negative offset starts at the first row.
  EXPECT_EQ(known(-3, 1).value, json::array({"m599"}));
  EXPECT_EQ(known(0, 0).value, json::array());
  // Here a wrong user is an error, so that an empty list can only mean that no ids are known. The
  // list command further down answers the same user with an empty list.
  auto other = known(0, 1, "@bob:example.org");
  ASSERT_FALSE(other.ok);
  EXPECT_TRUE(other.error().starts_with("OWNER_MISMATCH"));
  EXPECT_EQ(call("mail_cache_get_list", {{"expectUser", "@bob:example.org"}, {"folder", "inbox"}, {"limit", 5}, {"offset", 0}})
                .value,
            json::array());
}

TEST_F(MailRowsTest, ThreadReadsInboxAndSentOldestFirst) {
  ASSERT_TRUE(upsert({{"folder", "inbox"}, {"items", {{{"id", "i2"}, {"conversation_id", "c"}, {"sort_key", 2}},
                                                      {{"id", "i0"}, {"conversation_id", "c"}}}}})
                  .ok);
  ASSERT_TRUE(upsert({{"folder", "sent"}, {"items", {{{"id", "s1"}, {"conversation_id", "c"}, {"sort_key", 1}}}}}).ok);
  // Key 0 would put t1 in front of the thread if trash were read as well.
  ASSERT_TRUE(upsert({{"folder", "trash"}, {"items", {{{"id", "t1"}, {"conversation_id", "c"}, {"sort_key", 0}}}}}).ok);
  auto thread = call("mail_cache_get_thread", {{"accountId", "acc"}, {"expectUser", kAlice}, {"conversationId", "c"}});
  ASSERT_TRUE(thread.ok) << thread.error();
  // Keys rise here, the reverse of the feed, with s1 at 1 before i2 at 2. A row without a key
  // still goes last.
  EXPECT_EQ(ids_of(thread.value), (std::vector<std::string>{"s1", "i2", "i0"}));
  EXPECT_EQ(thread.value[0]["folder"], "sent");
  EXPECT_FALSE(thread.value[0].contains("received_at_ms"));
  EXPECT_EQ(call("mail_cache_get_thread", {{"accountId", "acc"}, {"expectUser", kAlice}, {"conversationId", ""}}).value,
            json::array());
}

TEST_F(MailRowsTest, RowOfTheWrongShapeFailsTheWholeRead) {
  // A good row next to the bad one: the read fails, no row is skipped or coerced.
  struct Case {
    const char* column;
    const char* value;
    bool list_reads = true;    // the list does not read sort_key
    bool thread_finds = true;  // the thread matches conversation_id by text
  };
  // The text columns have text affinity, so a number stored there becomes text; a blob stays.
  const Case cases[] = {{"is_read", "'yes'"},         {"flagged", "1.5"},
                        {"has_attachments", "x'01'"}, {"ts", "x'32303234'"},
                        {"subject", "x'41'"},         {"from_name", "x'41'"},
                        {"id", "x'62'"},              {"sort_key", "'later'", false},
                        {"conversation_id", "x'63'", true, false}};
  for (const auto& c : cases) {
    // Each case starts from an empty table, since the bad row of the round before would make this
    // one fail too.
    seed("DELETE FROM messages");
    seed("INSERT INTO messages (account_id, id, folder, conversation_id, sort_key) VALUES ('acc', 'good', 'inbox', 'c', 2)");
    seed("INSERT INTO messages (account_id, id, folder, conversation_id, sort_key) VALUES ('acc', 'bad', 'inbox', 'c', 1)");
    seed(fmt::format("UPDATE messages SET {} = {} WHERE id = 'bad'", c.column, c.value));
    auto listed = call("mail_cache_get_list",
                       {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", "inbox"}, {"limit", 10}, {"offset", 0}});
    // The list fails for every column except sort_key, which it orders by but does not return.
    EXPECT_EQ(listed.ok, !c.list_reads) << c.column;
    if (c.list_reads) {
      EXPECT_NE(listed.error().find("invalid column type"), std::string::npos) << listed.error();
    }
    auto thread = call("mail_cache_get_thread", {{"accountId", "acc"}, {"expectUser", kAlice}, {"conversationId", "c"}});
    // With a spoiled conversation_id the bad row no longer matches "c", so the thread holds only
    // the good row and succeeds.
    EXPECT_EQ(thread.ok, !c.thread_finds) << c.column;
    testing::internal::CaptureStderr();
    auto feed = call("mail_cache_feed_window",
                     {{"expectUser", kAlice}, {"folder", "inbox"}, {"accountIds", {"acc"}}, {"limit", 10}});
    const std::string err = testing::internal::GetCapturedStderr();
    // The feed fails in all nine cases, as it returns the sort key and also reads conversation_id.
    // As with a bad limit, the caller sees only ok false and the cause is in stderr.
    EXPECT_EQ(feed.value.dump(), R"({"ok":false,"rows":[]})") << c.column;
    EXPECT_NE(err.find("[mailcache] окно ленты: invalid column type"), std::string::npos) << err;
  }
  // NULLs are not of a wrong type: flags read false, texts empty or null.
  seed("DELETE FROM messages WHERE id <> 'good'");
  seed("INSERT INTO messages (account_id, id, folder, is_read, ts, subject, sort_key) "
       "VALUES ('acc', 'nulls', 'inbox', NULL, NULL, NULL, NULL)");
  // Both rows are read, and the one with a NULL key follows the one with key 2.
  EXPECT_EQ(ids_of(list("inbox", "acc")), (std::vector<std::string>{"good", "nulls"}));
}

TEST_F(MailRowsTest, FolderOfRowsIgnoresRowsWithoutAFolder) {
  seed("INSERT INTO messages (account_id, id, folder) VALUES ('acc', 'i1', 'inbox'), ('acc', 'i2', 'inbox'), "
       "('acc', 'e1', ''), ('acc', 'n1', NULL), ('acc', 'a1', 'archive'), ('other', 'o1', 'spam')");
  struct Case {
    std::vector<std::string> ids;
    const char* folder;
  };
  // An empty or NULL folder does not count, so i1 with e1 is still inbox. "*" is the answer when
  // two folders remain, as with i1 and a1, or when none does. o1 has a folder but belongs to
  // another account, so for acc it is as good as missing.
  const Case cases[] = {
      {{"i1", "i2"}, "inbox"}, {{"i1", "e1"}, "inbox"}, {{"i1", "n1", "e1"}, "inbox"}, {{"e1"}, "*"},
      {{"e1", "n1"}, "*"},     {{"i1", "a1"}, "*"},     {{}, "*"},                      {{"missing", "o1"}, "*"},
  };
  // folder_of_rows is not a command, so the test takes access to the database itself, in the read
  // lane, and keeps it for as long as the connection is used.
  auto access = DbAccess::take(test_ctx(), h.state.mail_cache, Lane::Read);
  ASSERT_TRUE(access.ok());
  auto conn = access->ensure(test_ctx(), db_path());
  ASSERT_TRUE(conn.ok());
  for (const auto& c : cases)
    EXPECT_EQ(folder_of_rows(**conn, "acc", c.ids), c.folder) << testing::PrintToString(c.ids);
  // One folder across chunks of ids, with the empty-folder row in the second chunk.
  std::vector<std::string> many(400, "i1");
  // The second chunk holds e1 alone and so finds no folder. That must not turn the inbox of the
  // first chunk into "*".
  many.push_back("e1");
  EXPECT_EQ(folder_of_rows(**conn, "acc", many), "inbox");
}

}  // namespace
}  // namespace mvx::mail
