// Row patches, local removal, folder walk state and erase, bodies and the calendar, through
// the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mail/mail_cache.h"
#include "mail_command_fixture.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using testing_support::kAlice;
using testing_support::touch;
using json = nlohmann::ordered_json;

// Sends cache commands by name and checks both the answer and the tables behind it. SetUp gives
// acc two rows in inbox, one in archive and one without a folder, while the account "other" has a
// row that shares the id i1, so a change that leaks across accounts shows. patch and remove send
// the current epoch unless a test passes another one. A second fixture further down seeds its own
// rows for choosing which bodies and attachments to fetch ahead.
class MailStoreTest : public testing_support::MailCommandFixture {
 protected:
  void SetUp() override {
    MailCommandFixture::SetUp();
    sign_in();
    // The sync time of 1 matters to the erase tests: an erase that started at 0 sees these rows as
    // newer than itself, and one that starts now does not. The keys 1 and 2 in inbox serve the
    // lowest-key and floor checks.
    seed("INSERT INTO messages (account_id, id, folder, sort_key, synced_at) VALUES "
         "('acc', 'i1', 'inbox', 1, 1), ('acc', 'i2', 'inbox', 2, 1), ('acc', 'a1', 'archive', 3, 1), "
         "('acc', 'n1', NULL, 4, 1), ('other', 'i1', 'inbox', 5, 1);"
         "INSERT INTO folder_coverage (account_id, folder) VALUES ('acc', 'inbox'), ('acc', 'archive')");
  }
  testutil::Answer patch(const json& ids, const json& p, std::optional<uint64_t> gen = {}, const std::string& account = "acc") {
    return call("mail_cache_patch_rows", {{"accountId", account}, {"expectUser", kAlice}, {"gen", gen.value_or(epoch())},
                                          {"idsJson", ids.dump()}, {"patchJson", p.dump()}});
  }
  // A row goes only if it passes both filters: it must be in folder, when one is given, and must
  // not be in exceptFolder. Null switches a filter off.
  testutil::Answer remove(const json& ids, const json& folder, const json& except, std::optional<uint64_t> gen = {}) {
    return call("mail_cache_remove_local", {{"accountId", "acc"}, {"expectUser", kAlice}, {"gen", gen.value_or(epoch())},
                                            {"idsJson", ids.dump()}, {"folder", folder}, {"exceptFolder", except}});
  }
  testutil::Answer walk(const json& p, std::string folder = "inbox") {
    return call("mail_cache_set_folder_sync", {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", folder},
                                               {"gen", epoch()}, {"patchJson", p.dump()}});
  }
  json walk_state(bool min_ord = false) {
    // acc is asked for twice and "none" has no rows, so each answer also shows that repeats
    // collapse and that an unknown account still gets an entry.
    auto a = call("mail_cache_folder_sync_many",
                  {{"expectUser", kAlice}, {"folder", "inbox"}, {"accountIds", {"acc", "acc", "none"}}, {"withMinOrd", min_ord}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.value;
  }
};

TEST_F(MailStoreTest, PatchesChangeTheAccountsRowsOnce) {
  // Two of the four ids count: the repeated i1 is taken once and "missing" matches no row. Both
  // rows are in inbox, so the answer can name that folder.
  auto read = patch({"i1", "i2", "i1", "missing"}, {{"kind", "read"}, {"value", true}});
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_EQ(read.value.dump(), R"({"applied":true,"affected":2,"folder":"inbox"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE is_read = 1"), 2);
  // i1 is in inbox and a1 in archive, so no single folder describes the change and the answer is
  // "*".
  EXPECT_EQ(patch({"i1", "a1"}, {{"kind", "flagged"}, {"value", true}}).value["folder"], "*");
  EXPECT_EQ(patch({"n1"}, {{"kind", "hide"}}).value["folder"], "*");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'n1' AND hidden_at IS NOT NULL"), 1);
  auto moved = patch({"i1", "n1"}, {{"kind", "move"}, {"folder", "archive"}});
  // A move answers "*" even though both rows end in archive.
  EXPECT_EQ(moved.value.dump(), R"({"applied":true,"affected":2,"folder":"*"})");
  // a1 was there already, and i1 and n1 have joined it. n1 was hidden a few lines up, so the count
  // of 3 also proves that a move clears the hide.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'acc' AND folder = 'archive' AND hidden_at IS NULL"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM folder_coverage"), 2);  // moves leave the marks alone
  EXPECT_EQ(scalar("SELECT folder = 'inbox' FROM messages WHERE account_id = 'other'"), 1);
}

TEST_F(MailStoreTest, RefusedPatches) {
  // A patch refused by a guard is not an error. It gets this answer, which has the shape of a
  // successful one, so callers have to look at "applied".
  const std::string neutral = R"({"applied":false,"affected":0,"folder":"*"})";
  EXPECT_EQ(patch({"i1"}, {{"kind", "read"}, {"value", true}}, epoch() + 1).value.dump(), neutral);
  h.state.mail_cache.mark_removed("gone");
  EXPECT_EQ(patch({"i1"}, {{"kind", "unhide"}}, epoch(), "gone").value.dump(), neutral);
  EXPECT_EQ(patch(json::array(), {{"kind", "unhide"}}).value.dump(), neutral);
  EXPECT_EQ(patch({"i1"}, {{"kind", "move"}, {"folder", ""}}).error(), "patch_rows: перенос без папки");
  // Patches are read strictly: "hide" takes no value, and a surplus one makes the command fail.
  EXPECT_FALSE(patch({"i1"}, {{"kind", "hide"}, {"value", true}}).ok);
  auto other = call("mail_cache_patch_rows", {{"accountId", "acc"}, {"expectUser", ""}, {"gen", epoch()},
                                              {"idsJson", "not json"}, {"patchJson", "{}"}});
  EXPECT_EQ(other.value.dump(), neutral);  // the guard answers before the payloads are read
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE is_read = 1 OR hidden_at IS NOT NULL"), 0);
}

TEST_F(MailStoreTest, LocalRemovalFiltersAndDropsEmptiedCoverage) {
  // A row cannot be in inbox and outside it at once, so nothing matches, yet the answer is true
  // because the command was carried out.
  EXPECT_EQ(remove({"i1", "i2", "a1"}, "inbox", "inbox").value, true);  // both filters: nothing goes
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'acc'"), 4);
  // i1 is spared by exceptFolder, while a1 and n1 go. n1 has a NULL folder, and a plain SQL "not
  // equal" is not true for NULL, so the filter has to let such rows through explicitly.
  EXPECT_EQ(remove({"i1", "a1", "n1"}, nullptr, "inbox").value, true);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'acc'"), 2);
  // a1 was the only archive row. A folder that a removal empties loses its coverage mark, so it
  // does not go on counting as loaded.
  EXPECT_EQ(scalar("SELECT count(*) FROM folder_coverage WHERE folder = 'archive'"), 0);
  // False means that the call was refused, here for its epoch. The call below removes the same
  // ids.
  EXPECT_EQ(remove({"i1", "i2"}, "inbox", nullptr, epoch() + 1).value, false);
  // An empty exceptFolder works like null: both inbox rows go, and the inbox mark goes with them.
  EXPECT_EQ(remove({"i1", "i2"}, "inbox", "").value, true);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'acc'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM folder_coverage"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'other'"), 1);
}

TEST_F(MailStoreTest, WalkStateFollowsThePatches) {
  // A patch without fields changes nothing and says so with false.
  EXPECT_EQ(walk(json::object()).value, false);
  // A negative count is accepted but stored as 0, as the next check shows.
  EXPECT_EQ(walk({{"walked", -5}}).value, true);
  // covered comes from the mark that SetUp inserted, not from the walk. min_ord is null because it
  // was not asked for.
  EXPECT_EQ(walk_state()["acc"].dump(),
            R"({"walked":0,"total":null,"complete":false,"covered":true,"has_rows":true,"min_ord":null})");
  EXPECT_EQ(walk({{"walked", 40}, {"total", 40}, {"complete", true}}).value, true);
  // walked_at_least can only raise the count, so 10 leaves the stored 40 alone. Plain "walked"
  // sets the number itself.
  EXPECT_EQ(walk({{"walked_at_least", 10}}).value, true);  // never backwards
  json s = walk_state(true);
  EXPECT_EQ(s["acc"]["walked"], 40);
  EXPECT_EQ(s["acc"]["complete"], true);
  // The lowest key among acc's inbox rows is 1, that of i1.
  EXPECT_EQ(s["acc"]["min_ord"], 1);
  EXPECT_EQ(s["none"]["covered"], false);
  EXPECT_EQ(s.size(), 2u);
  // With 40 walked out of 41 the folder is no longer complete, even though the patch does not
  // mention "complete".
  EXPECT_EQ(walk({{"total", 41}}).value, true);  // the folder grew: not complete any more
  EXPECT_EQ(walk_state()["acc"]["complete"], false);
  // An unknown field fails the whole patch, so a misspelt name is not silently dropped.
  EXPECT_FALSE(walk({{"walked", 1}, {"pages", 2}}).ok);
  auto empty_folder = call("mail_cache_folder_sync_many",
                           {{"expectUser", kAlice}, {"folder", ""}, {"accountIds", {"acc"}}, {"withMinOrd", false}});
  EXPECT_EQ(empty_folder.error(), "состояние папки: пустая папка");
  EXPECT_TRUE(call("mail_cache_folder_sync_many", {{"expectUser", ""}, {"folder", "inbox"}, {"accountIds", {"acc"}}})
                  .error()
                  .starts_with("OWNER_MISMATCH: "));
}

TEST_F(MailStoreTest, EraseLeavesFilesOutsideTheAttachmentFolder) {
  const fs::path outside = attach().parent_path() / "precious.txt";
  touch(outside, "not the cache's");
  const fs::path own = attach() / "i1-0.pdf";
  touch(own);
  // The first path begins with the attachment folder but leaves it through "..", so comparing the
  // start of the text would let the erase delete a foreign file. The second lies plainly outside,
  // and the third is a real cache file.
  seed("INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('acc', 'i1', 0, '" +
       (attach() / ".." / "precious.txt").string() + "'), ('acc', 'i2', 0, '" + outside.string() + "'), ('acc', 'i2', 1, '" +
       own.string() + "')");
  auto erased = call("mail_cache_erase_folder", {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", "inbox"},
                                                 {"startedAt", now_ms()}, {"gen", epoch()}});
  ASSERT_TRUE(erased.ok) << erased.error();
  EXPECT_EQ(erased.value["erased"], 2);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(own));
  // All three records go, including the two whose files were left on disk.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0);
}

TEST_F(MailStoreTest, EraseEmptiesTheFolderAndOutdatesOlderWalks) {
  const fs::path file = attach() / "i1-0.pdf";
  touch(file);
  seed("INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('acc', 'i1', 0, '" + file.string() + "')");
  // One second before the erase, so this start is earlier than the erase's own stamp beyond doubt.
  const int64_t walk_started = now_ms() - 1000;
  auto kept = call("mail_cache_erase_folder", {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", "inbox"},
                                               {"startedAt", 0}, {"gen", epoch()}});
  EXPECT_EQ(kept.value.dump(), R"({"applied":false,"erased":0,"kept_fresh":2})");  // rows synced since 0
  auto erased = call("mail_cache_erase_folder", {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", "inbox"},
                                                 {"startedAt", now_ms()}, {"gen", epoch()}});
  ASSERT_TRUE(erased.ok) << erased.error();
  // Started now, the same erase finds both rows older than itself and removes them, together with
  // their attachment records and the file.
  EXPECT_EQ(erased.value.dump(), R"({"applied":true,"erased":2,"kept_fresh":0})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0);
  // An emptied folder counts as fully known: 0 of 0 walked, complete and still covered. It is not
  // the same as a folder that was never loaded.
  EXPECT_EQ(walk_state()["acc"].dump(),
            R"({"walked":0,"total":0,"complete":true,"covered":true,"has_rows":false,"min_ord":null})");
  // A walk that began before the erase cannot mark the emptied folder walked.
  EXPECT_EQ(walk({{"walked", 30}, {"complete", true}, {"started_at", walk_started}}).value, false);
  EXPECT_EQ(walk_state()["acc"]["walked"], 0);
  // False here does not mean that nothing was stored. The older walk's total of 50 is kept, and
  // only its progress is thrown away.
  EXPECT_EQ(walk({{"walked", 30}, {"total", 50}, {"started_at", walk_started}}).value, false);
  EXPECT_EQ(walk_state()["acc"]["total"], 50);
  EXPECT_EQ(walk_state()["acc"]["walked"], 0);
  // A walk that begins after the erase counts. Its start is taken as min(started_at, now), so
  // it must fall in a later millisecond than the erase's own stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(walk({{"walked", 30}, {"started_at", now_ms() + 10}}).value, true);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'other'"), 1);
}

TEST_F(MailStoreTest, CoverageMarks) {
  auto covered = [&](const char* folder) {
    return call("mail_cache_folder_covered", {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", folder}}).value;
  };
  EXPECT_EQ(covered("sent"), false);
  // The mark command answers null whether it stored the mark or was refused for its epoch, so the
  // test has to ask "covered" after each call.
  auto mark = [&](const char* folder, uint64_t gen) {
    return call("mail_cache_mark_folder_covered",
                {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", folder}, {"gen", gen}});
  };
  EXPECT_TRUE(mark("sent", epoch() + 1).value.is_null());
  EXPECT_EQ(covered("sent"), false);
  EXPECT_TRUE(mark("sent", epoch()).value.is_null());
  EXPECT_EQ(covered("sent"), true);
}

TEST_F(MailStoreTest, ReconcileNamesCachedRowsTheListingLacks) {
  auto rec = [&](const json& seen, int64_t floor, bool below) {
    auto a = call("mail_cache_reconcile_candidates",
                  {{"accountId", "acc"}, {"expectUser", kAlice}, {"folder", "inbox"}, {"seenIdsJson", seen.dump()},
                   {"floorOrd", floor}, {"limit", 10}, {"includeBelow", below}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.value;
  };
  // i2 was seen, and the repeat makes no difference. i1 was not, and its key 1 is above the floor
  // of 0, so it is a candidate.
  EXPECT_EQ(rec({"i2", "i2"}, 0, false), json::array({"i1"}));
  // A key equal to the floor does not count as above it, so i1 drops out at floor 1. includeBelow
  // in the next call brings it back.
  EXPECT_EQ(rec({"i2"}, 1, false), json::array());
  EXPECT_EQ(rec({"i2"}, 1, true), json::array({"i1"}));
  // An empty listing names no candidates. Otherwise a listing that came back with nothing would
  // put every cached row up for removal.
  EXPECT_EQ(rec(json::array(), 0, true), json::array());
}

TEST_F(MailStoreTest, BodiesAreStoredAndReadWithTheirOpenedTime) {
  auto store = [&](const char* id, const std::string& body, bool background, std::optional<uint64_t> gen = {}) {
    return call("mail_cache_upsert_full", {{"accountId", "acc"}, {"expectUser", kAlice}, {"id", id},
                                           {"gen", gen.value_or(epoch())}, {"fullJson", body}, {"background", background}});
  };
  auto read = [&](const char* id, bool background) {
    return call("mail_cache_get_full", {{"accountId", "acc"}, {"expectUser", kAlice}, {"id", id}, {"background", background}});
  };
  ASSERT_TRUE(store("i1", R"({"body":"привет"})", true).ok);
  // The JSON around the word takes 11 bytes and the six Cyrillic letters take two each: 11 + 12 =
  // 23. Counting characters would give 17.
  EXPECT_EQ(scalar("SELECT body_bytes FROM messages WHERE account_id = 'acc' AND id = 'i1'"), 23);  // bytes of the UTF-8 text
  // A body stored in the background leaves a negative time, and a background read does not touch
  // it. Only the foreground read further down sets a positive one.
  EXPECT_EQ(scalar("SELECT opened_at FROM messages WHERE account_id = 'acc' AND id = 'i1'"), -999);
  EXPECT_EQ(read("i1", true).value, R"({"body":"привет"})");
  EXPECT_EQ(scalar("SELECT opened_at FROM messages WHERE account_id = 'acc' AND id = 'i1'"), -999);
  EXPECT_EQ(read("i1", false).value, R"({"body":"привет"})");
  EXPECT_GT(scalar("SELECT opened_at FROM messages WHERE account_id = 'acc' AND id = 'i1'"), 0);
  ASSERT_TRUE(store("new", "{}", false).ok);  // a body without a list row creates the row
  EXPECT_EQ(scalar("SELECT fetched_full FROM messages WHERE id = 'new'"), 1);
  // i2 has a list row but no body, and the answer is null, not an error.
  EXPECT_TRUE(read("i2", false).value.is_null());
  EXPECT_TRUE(store("stale", "{}", false, epoch() + 1).value.is_null());
  // The null above looks the same as for a stored body, so only the missing row proves the
  // refusal.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = 'stale'"), 0);
}

TEST_F(MailStoreTest, CalendarReplaceCountsEachEventOnce) {
  auto replace = [&](const json& events, std::optional<uint64_t> gen = {}) {
    auto a = call("calendar_cache_replace",
                  {{"expectUser", kAlice}, {"gen", gen.value_or(epoch())}, {"eventsJson", events.dump()}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.value;
  };
  auto load = [&](int64_t limit) { return call("calendar_cache_load", {{"expectUser", kAlice}, {"limit", limit}}).value; };
  json many = json::array();
  for (int i = 0; i < 600; ++i) many.push_back({{"id", "e" + std::to_string(i)}});
  // At most 500 events are kept, and the answer is the number stored, not the number sent.
  EXPECT_EQ(replace(many), 500);
  const std::string big(70000, 'x');
  // Three of the seven entries are left out without an error: an id that is a number, an empty id
  // and an event of over 70,000 bytes. The last "a" replaces the first, which leaves a, b and c.
  EXPECT_EQ(replace({{{"id", "a"}, {"start", "2026-03-02T09:00:00Z"}},
                     {{"id", 5}},
                     {{"id", ""}},
                     {{"id", "huge"}, {"pad", big}},
                     {{"id", "b"}, {"start", "2026-03-02T10:00:00+03:00"}},
                     {{"id", "c"}},
                     {{"id", "a"}, {"start", "2026-03-01T10:00:00Z"}}}),
            3);  // "a" twice counts once
  // In time order: b (07:00Z on March 2) after the replaced a (March 1), c without a start last.
  EXPECT_EQ(load(10), json::array({R"({"id":"a","start":"2026-03-01T10:00:00Z"})",
                                   R"({"id":"b","start":"2026-03-02T10:00:00+03:00"})", R"({"id":"c"})"}));
  EXPECT_EQ(load(1).size(), 1u);
  // A negative limit means no limit, while 0 means no events.
  EXPECT_EQ(load(-1).size(), 3u);
  EXPECT_EQ(load(0), json::array());
  // 60,000-byte events: the 35th would pass 2 MiB; a repeated id does not count twice.
  json heavy = json::array();
  // With its id and punctuation an event comes to about 59,990 bytes. 34 of them take about
  // 2,039,700 bytes and 35 about 2,099,700, which is past 2,097,152. If "dup" were charged twice,
  // only 33 distinct events would fit.
  const std::string pad(60000 - 30, 'y');
  heavy.push_back({{"id", "dup"}, {"pad", pad}});
  heavy.push_back({{"id", "dup"}, {"pad", pad}});
  for (int i = 0; i < 40; ++i) heavy.push_back({{"id", "h" + std::to_string(i)}, {"pad", pad}});
  const int64_t stored = replace(heavy).get<int64_t>();
  EXPECT_EQ(stored, 34);
  EXPECT_EQ(replace(json::array(), epoch() + 1), 0);
  // The refused replace answered 0, yet the 34 events stored before it are still there.
  EXPECT_EQ(load(-1).size(), 34u);
  EXPECT_EQ(call("calendar_cache_load", {{"expectUser", "@bob:example.org"}, {"limit", 5}}).value, json::array());
}

}  // namespace
}  // namespace mvx::mail

namespace mvx::mail {
namespace {

// Seeds three rows without a body and four whose body is stored. Of those four only "one-left"
// still has an attachment to fetch: the others have theirs cached, embedded in the message, or
// described by text that is not JSON.
class MailPrefetchTest : public testing_support::MailCommandFixture {
 protected:
  void SetUp() override {
    MailCommandFixture::SetUp();
    sign_in();
    // The first attachment has no index and is the one stored under idx 0. That leaves the one of
    // 5,000 bytes with index 7, which a limit of 100 bytes rules out.
    const std::string two = R"({"attachments":[{"size":10},{"size":5000,"index":7}]})";
    seed("INSERT INTO messages (account_id, id, folder, sort_key, fetched_full, evicted_bytes) VALUES "
         "('acc', 'nobody1', 'inbox', 10, 0, 321), ('acc', 'nobody2', 'inbox', 20, 0, NULL), "
         "('acc', 'old', 'inbox', 1, 0, NULL);"
         "INSERT INTO messages (account_id, id, folder, sort_key, fetched_full, has_attachments, full_json) VALUES "
         "('acc', 'one-left', 'inbox', 30, 1, 1, '" + two + "'), "
         "('acc', 'all-cached', 'inbox', 40, 1, 1, '{\"attachments\":[{\"size\":1}]}'), "
         "('acc', 'embedded', 'inbox', 50, 1, 1, '{\"attachments\":[{\"size\":1,\"embedded\":true}]}'), "
         "('acc', 'broken', 'inbox', 60, 1, 1, 'not json');"
         "INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('acc', 'one-left', 0, '/a'), "
         "('acc', 'all-cached', 0, '/b')");
  }
  json candidates(int64_t body_limit, int64_t att_limit, int64_t max_bytes, json min_ord = nullptr) {
    auto a = call("mail_cache_prefetch_candidates",
                  {{"accountId", "acc"}, {"expectUser", testing_support::kAlice}, {"folder", "inbox"},
                   {"bodyLimit", body_limit}, {"attLimit", att_limit}, {"maxAttBytes", max_bytes}, {"attOffset", 0},
                   {"bodyMinOrd", min_ord}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.value;
  }
};

TEST_F(MailPrefetchTest, BodiesNewestFirstAndAttachmentsStillMissing) {
  // The body limit of 2 cuts off "old", which has the lowest key. A maximum of 0 sets no size
  // limit, or the attachment of 5,000 bytes would not be offered.
  const json c = candidates(2, 5, 0);
  // known_bytes comes from evicted_bytes, so a body that was dropped earlier tells its size before
  // it is fetched again. It is null where no size was recorded.
  EXPECT_EQ(c["bodies"].dump(),
            R"([{"id":"nobody2","sort_key":20,"known_bytes":null},{"id":"nobody1","sort_key":10,"known_bytes":321}])");
  ASSERT_EQ(c["atts"].size(), 1u);
  EXPECT_EQ(c["atts"][0]["id"], "one-left");
  // The answer lists the stored indexes and passes the attachment list on as text, so the caller
  // works out for itself what is missing.
  EXPECT_EQ(c["atts"][0]["cached"], json::array({0}));
  EXPECT_EQ(c["atts"][0]["atts"], R"([{"size":10},{"size":5000,"index":7}])");
  EXPECT_EQ(c["att_window"], 20);
  EXPECT_EQ(c["att_end"], true);
  // Too big for the limit: nothing left worth fetching.
  EXPECT_EQ(candidates(0, 5, 100)["atts"], json::array());
  // The lowest allowed key of 15 leaves only nobody2 with 20, although the limit has room for all
  // three.
  EXPECT_EQ(candidates(5, 0, 0, 15)["bodies"].size(), 1u);
  EXPECT_EQ(candidates(0, 0, 0).dump(), R"({"bodies":[],"atts":[],"att_window":0,"att_end":true})");
}

TEST_F(MailPrefetchTest, PreferencesNeedASession) {
  // Emptying the client slot ends the session that SetUp opened. All four commands then answer
  // with the same error, the setters even with valid arguments.
  h.state.client_slot.lock()->reset();
  for (const char* cmd : {"get_mail_push_enabled", "get_folder_meta"}) EXPECT_EQ(call(cmd).error(), "не залогинен") << cmd;
  EXPECT_EQ(call("set_mail_push_enabled", {{"enabled", false}}).error(), "не залогинен");
  EXPECT_EQ(call("set_folder_meta", {{"json", "{}"}}).error(), "не залогинен");
}

}  // namespace
}  // namespace mvx::mail
