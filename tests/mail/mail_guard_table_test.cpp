// Every list, store, body and calendar command under each of its guards: nobody signed in,
// another user signed in, an empty expected user, no store key, a stale `gen` and a removed
// account. A failed guard answers the command's empty value (the strict reads fail with their
// texts) and leaves the cache exactly as it was; the same call with the guards passing does
// act, so each row's arguments are known to reach the store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail/mail_cache.h"
#include "mail_command_fixture.h"

namespace mvx::mail {
namespace {

using testing_support::kAlice;
using testing_support::test_ctx;
using json = nlohmann::ordered_json;

// Runs the commands of one table first with a guard failing and then with the guards passing. A
// row of the table holds the command name, a builder for its arguments and a check for the refused
// answer. For a refusal the fixture takes a text snapshot of the seeded tables, arranges the
// guard, calls the command, checks the answer, restores the session and compares a second
// snapshot. The snapshots need a working key, so they are taken before the guard is arranged and
// after it is undone. The second test proves that the same arguments change the cache or read
// something from it.
constexpr const char* kBob = "@bob:example.org";

// The first four apply to every row. StaleGen is tried on writes, and RemovedAccount on writes
// that are also per_account.
enum class Guard { Nobody, OtherUser, EmptyExpect, NoKey, StaleGen, RemovedAccount };

const char* name_of(Guard g) {
  switch (g) {
    case Guard::Nobody: return "nobody signed in";
    case Guard::OtherUser: return "another user signed in";
    case Guard::EmptyExpect: return "empty expectUser";
    case Guard::NoKey: return "no store key";
    case Guard::StaleGen: return "stale gen";
    case Guard::RemovedAccount: return "removed account";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new guard is left out.
  return "?";
}

// What a command answers when a guard fails.
using Check = std::function<void(const testutil::Answer&, Guard)>;

Check answers(json empty) {
  // The expected value is captured by copy because the check outlives this call. A failed ASSERT
  // leaves the lambda alone, so the test still goes on to restore the fixture.
  return [empty](const testutil::Answer& a, Guard g) {
    ASSERT_TRUE(a.ok) << name_of(g) << ": " << a.error();
    // Compares the dumped text of ordered JSON, so the order of the fields counts as well as their
    // values.
    EXPECT_EQ(a.value.dump(), empty.dump()) << name_of(g);
  };
}

// The strict reads fail with the scope texts.
Check fails_strictly() {
  return [](const testutil::Answer& a, Guard g) {
    ASSERT_FALSE(a.ok) << name_of(g) << " answered " << a.value.dump();
    // An empty expected user gets the same text as a wrong one: it is treated as a mismatch and
    // not as "no expectation".
    switch (g) {
      case Guard::Nobody: EXPECT_EQ(a.error(), "нет сессии"); break;
      case Guard::OtherUser:
      case Guard::EmptyExpect:
        EXPECT_EQ(a.error(), "OWNER_MISMATCH: область почты принадлежит другому пользователю") << name_of(g);
        break;
      case Guard::NoKey: EXPECT_EQ(a.error(), "кэш почты недоступен (нет ключа)"); break;
      // Strict rows are not writes, so the gen and account guards are never tried on them.
      // Arriving here means the table has a wrong entry.
      default: ADD_FAILURE() << "strict reads take no gen or account guard";
    }
  };
}

Check upsert_v2_reason() {
  return [](const testutil::Answer& a, Guard g) {
    ASSERT_TRUE(a.ok) << name_of(g) << ": " << a.error();
    EXPECT_EQ(a.value["saved"], false) << name_of(g);
    // A missing key answers "off" and a removed account "removed". The other guards, a wrong or
    // absent user and an old gen, share "stale".
    const char* want = g == Guard::NoKey ? "off" : g == Guard::RemovedAccount ? "removed" : "stale";
    EXPECT_EQ(a.value["reason"], want) << name_of(g);
  };
}

Check prefetch_empty() {
  return [](const testutil::Answer& a, Guard g) {
    ASSERT_TRUE(a.ok) << name_of(g) << ": " << a.error();
    // The answer is an object, so its two lists are checked by name and other fields are left
    // open.
    EXPECT_EQ(a.value["bodies"], json::array()) << name_of(g);
    EXPECT_EQ(a.value["atts"], json::array()) << name_of(g);
  };
}

struct Row {
  const char* command;
  bool writes;        // takes `gen` and must leave the cache alone when stale
  bool per_account;   // refuses the rows of a removed account
  bool strict;        // a strict read: fails instead of answering empty
  // Called anew for each guard, because the user and gen to pass are known only after the guard
  // has been arranged.
  std::function<json(const std::string& expect, uint64_t gen)> args;
  Check on_guard;
};

// The arguments of a command that names the account "acc".
json acc(json j, const std::string& expect) {
  j["accountId"] = "acc";
  j["expectUser"] = expect;
  return j;
}

// For a write the arguments must differ from what reseed() stores, or the second test sees no
// change: new1 and ev2 are new ids, walked goes from 2 to 7, i2 has no body yet and 'sent' is not
// covered. The erase uses a startedAt far above the seeded synced_at of 1, so the inbox rows do
// not count as fresh.
std::vector<Row> rows() {
  const json page = {{"folder", "inbox"}, {"items", {{{"id", "new1"}, {"sort_key", 9}}}}};
  return {
      {"mail_cache_upsert_list", true, true, false,
       [=](auto& e, uint64_t g) { return acc({{"gen", g}, {"itemsJson", page.dump()}}, e); }, answers(nullptr)},
      {"mail_cache_upsert_list_v2", true, true, false,
       [=](auto& e, uint64_t g) { return acc({{"gen", g}, {"itemsJson", page.dump()}}, e); }, upsert_v2_reason()},
      {"mail_cache_patch_rows", true, true, false,
       [](auto& e, uint64_t g) {
         return acc({{"gen", g}, {"idsJson", R"(["i1"])"}, {"patchJson", R"({"kind":"read","value":true})"}}, e);
       },
       answers({{"applied", false}, {"affected", 0}, {"folder", "*"}})},
      // Removing rows of an account that is being removed is no harm: only the user, key and
      // epoch guards refuse it.
      {"mail_cache_remove_local", true, false, false,
       [](auto& e, uint64_t g) { return acc({{"gen", g}, {"idsJson", R"(["i1"])"}}, e); }, answers(false)},
      {"mail_cache_set_folder_sync", true, true, false,
       [](auto& e, uint64_t g) { return acc({{"folder", "inbox"}, {"gen", g}, {"patchJson", R"({"walked":7})"}}, e); },
       answers(false)},
      {"mail_cache_erase_folder", true, true, false,
       [](auto& e, uint64_t g) { return acc({{"folder", "inbox"}, {"startedAt", int64_t{1} << 52}, {"gen", g}}, e); },
       answers({{"applied", false}, {"erased", 0}, {"kept_fresh", 0}})},
      {"mail_cache_mark_folder_covered", true, true, false,
       [](auto& e, uint64_t g) { return acc({{"folder", "sent"}, {"gen", g}}, e); }, answers(nullptr)},
      {"mail_cache_upsert_full", true, true, false,
       [](auto& e, uint64_t g) { return acc({{"id", "i2"}, {"gen", g}, {"fullJson", R"({"body":"b"})"}}, e); },
       answers(nullptr)},
      {"calendar_cache_replace", true, false, false,
       [](auto& e, uint64_t g) {
         // Calendar events carry no account here, which is why the row is not per_account.
         return json{{"expectUser", e}, {"gen", g}, {"eventsJson", R"([{"id":"ev2"}])"}};
       },
       answers(0)},
      {"mail_cache_get_list", false, false, false,
       [](auto& e, uint64_t) { return json{{"expectUser", e}, {"folder", "inbox"}, {"limit", 10}, {"offset", 0}}; },
       answers(json::array())},
      {"mail_cache_feed_window", false, false, false,
       [](auto& e, uint64_t) { return json{{"expectUser", e}, {"folder", "inbox"}, {"accountIds", {"acc"}}, {"limit", 10}}; },
       answers({{"ok", false}, {"rows", json::array()}})},
      {"mail_cache_get_thread", false, false, false,
       [](auto& e, uint64_t) { return acc({{"conversationId", "c1"}}, e); }, answers(json::array())},
      {"mail_cache_folder_covered", false, false, false,
       [](auto& e, uint64_t) { return acc({{"folder", "inbox"}}, e); }, answers(false)},
      {"mail_cache_prefetch_candidates", false, false, false,
       [](auto& e, uint64_t) {
         return acc({{"folder", "inbox"}, {"bodyLimit", 10}, {"attLimit", 10}, {"maxAttBytes", 1 << 20}, {"attOffset", 0}},
                    e);
       },
       prefetch_empty()},
      {"mail_cache_get_full", false, false, false,
       [](auto& e, uint64_t) { return acc({{"id", "i1"}}, e); }, answers(nullptr)},
      {"calendar_cache_load", false, false, false,
       [](auto& e, uint64_t) { return json{{"expectUser", e}, {"limit", 10}}; }, answers(json::array())},
      {"mail_cache_known_ids", false, false, true,
       [](auto& e, uint64_t) { return acc({{"folder", "inbox"}, {"offset", 0}, {"n", 10}}, e); }, fails_strictly()},
      {"mail_cache_reconcile_candidates", false, false, true,
       [](auto& e, uint64_t) {
         // i9 is not seeded, so the inbox rows i1 and i2 both count as unseen, and the floor of 0
         // lies below their sort_key values 1 and 2.
         return acc({{"folder", "inbox"}, {"seenIdsJson", R"(["i9"])"}, {"floorOrd", 0}, {"limit", 10}}, e);
       },
       fails_strictly()},
      {"mail_cache_folder_sync_many", false, false, true,
       [](auto& e, uint64_t) { return json{{"expectUser", e}, {"folder", "inbox"}, {"accountIds", {"acc"}}}; },
       fails_strictly()},
  };
}

class MailGuardTable : public testing_support::MailCommandFixture {
 protected:
  void SetUp() override {
    MailCommandFixture::SetUp();
    sign_in();
    // Kept aside because arranging a guard replaces the installed client, and restore() has to put
    // this one back.
    alice_client = client;
    reseed();
  }

  void reseed() {
    // Clears the same five tables that snapshot() reads, then gives the reads something to find:
    // i1 with a body, i2 without one as a prefetch candidate, both in conversation c1, and a1 in
    // another folder.
    seed("DELETE FROM messages; DELETE FROM attachments; DELETE FROM folder_coverage; DELETE FROM folder_sync; "
         "DELETE FROM calendar_events;"
         "INSERT INTO messages (account_id, id, folder, sort_key, conversation_id, synced_at, full_json, fetched_full) "
         "VALUES ('acc', 'i1', 'inbox', 1, 'c1', 1, '{\"body\":\"a\"}', 1), "
         "('acc', 'i2', 'inbox', 2, 'c1', 1, NULL, 0), ('acc', 'a1', 'archive', 3, NULL, 1, NULL, 0);"
         "INSERT INTO folder_coverage (account_id, folder, covered_at) VALUES ('acc', 'inbox', 1);"
         "INSERT INTO folder_sync (account_id, folder, walked) VALUES ('acc', 'inbox', 2);"
         "INSERT INTO calendar_events (id, start, json) VALUES ('ev1', '2026-01-01', '{\"id\":\"ev1\"}')");
  }

  // Every row of every table, as text: what a failed guard must leave untouched.
  std::string snapshot() {
    // Fetches the key again before opening, so the rows can be read after the NoKey guard too.
    EXPECT_TRUE(ensure_mail_key(test_ctx(), h.state));
    auto access = DbAccess::take(test_ctx(), h.state.mail_cache, Lane::Read);
    EXPECT_TRUE(access.ok());
    if (!access.ok()) return {};
    auto conn = access->ensure(test_ctx(), db_path());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    std::string out;
    for (const char* table : {"messages", "attachments", "folder_coverage", "folder_sync", "calendar_events"}) {
      // A fixed order makes the texts comparable: the same rows give the same string.
      auto st = (*conn)->prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      EXPECT_TRUE(st.ok());
      if (!st.ok()) continue;
      out += table;
      out += ":";
      while (true) {
        auto step = st->step();
        if (!step.ok() || *step != db::Step::Row) break;
        // NULL gets a sign of its own, so a column changing between NULL and an empty string shows
        // up as a difference.
        for (int i = 0; i < st->column_count(); ++i) out += (st->column_is_null(i) ? "∅" : st->column_text(i)) + "|";
        out += "\n";
      }
    }
    return out;
  }

  // Puts the cache into the guard's situation and answers the expected user and gen to pass.
  std::pair<std::string, uint64_t> arrange(Guard g) {
    // Each case breaks one condition and leaves the others passing, so a refusal can be put down
    // to the guard under test.
    switch (g) {
      case Guard::Nobody: session::testing_support::install_client(h.state, nullptr, 2); break;
      case Guard::OtherUser:
        // Made on first use and then reused by later rows.
        if (!bob_client) bob_client = session::testing_support::offline_client(store_dir.path() / "bob-store", kBob);
        session::testing_support::install_client(h.state, bob_client, 2);
        break;
      case Guard::EmptyExpect: return {"", epoch()};
      case Guard::NoKey: keychain_down = true; break;
      // One ahead of the current epoch. Any gen that is not the current one serves here, and this
      // one cannot match it.
      case Guard::StaleGen: return {kAlice, epoch() + 1};
      // Passing on the value mark_removed returns keeps the gen check from refusing first; the
      // table expects "removed" here and not "stale".
      case Guard::RemovedAccount: return {kAlice, h.state.mail_cache.mark_removed("acc")};
    }
    // The epoch is read after the change above, so the gen matches the cache as the command will
    // find it.
    return {kAlice, epoch()};
  }
  // Undoes the arrangements without asking which one was made, so it can follow any guard. The
  // removed mark on "acc" must go, or later writes to that account would be refused.
  void restore() {
    keychain_down = false;
    session::testing_support::install_client(h.state, alice_client, 1);
    h.state.mail_cache.forget_removed_accounts({"acc"}, epoch());
  }

  std::shared_ptr<matrix::Client> alice_client, bob_client;
};

TEST_F(MailGuardTable, EveryCommandAnswersItsEmptyValueAndTouchesNothing) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    reseed();
    std::vector<Guard> guards = {Guard::Nobody, Guard::OtherUser, Guard::EmptyExpect, Guard::NoKey};
    if (row.writes) guards.push_back(Guard::StaleGen);
    // Removing rows locally and replacing the calendar are left out, as both are allowed while an
    // account is being removed.
    if (row.writes && row.per_account) guards.push_back(Guard::RemovedAccount);
    for (Guard g : guards) {
      const std::string before = snapshot();
      auto [expect, gen] = arrange(g);
      auto answer = call(row.command, row.args(expect, gen));
      row.on_guard(answer, g);
      // Has to come before the second snapshot, which needs the key and Alice's session to open
      // the database.
      restore();
      EXPECT_EQ(snapshot(), before) << name_of(g) << " changed the cache";
    }
  }
}

TEST_F(MailGuardTable, TheSameCallsActWhenTheGuardsPass) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    // The writes before this row have changed the tables, so each row starts from the seed again.
    reseed();
    const std::string before = snapshot();
    auto answer = call(row.command, row.args(kAlice, epoch()));
    ASSERT_TRUE(answer.ok) << answer.error();
    if (row.writes) {
      EXPECT_NE(snapshot(), before) << "the write stored nothing";
      continue;
    }
    // A read answers something other than its empty value on the seeded cache.
    const std::string got = answer.value.dump();
    EXPECT_NE(got, "[]");
    EXPECT_NE(got, "null");
    EXPECT_NE(got, "false");
    EXPECT_NE(got, R"({"ok":false,"rows":[]})");
    // This answer is an object even when it holds nothing, so the comparisons above cannot tell.
    // The seeded i2, which has no body, must appear among the bodies.
    if (row.command == std::string("mail_cache_prefetch_candidates")) {
      EXPECT_NE(answer.value["bodies"], json::array());
    }
  }
}

}  // namespace
}  // namespace mvx::mail
