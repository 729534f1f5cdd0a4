// The key-value and account-data commands through the real dispatcher: gates and their order,
// answers, a wipe racing a write, and the refusals of account_data_set that need no server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "mail/mail_cache.h"
#include "platform/db/database.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "session/securekv.h"
#include "session/securekv_paths.h"
#include "session/session_types.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace mvx::session {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::fixed_key;
using testing_support::install_client;
using testing_support::offline_client;
using testing_support::test_ctx;

constexpr const char* kAlice = "@alice:example.org";

// Each test drives the real dispatcher through `h`, with the store key coming from a source the
// fixture controls. No client is installed until sign_in() runs, so a test begins without a
// session and can check that refusal first.
class StorageCommandsTest : public ::testing::Test {
 protected:
  // The source runs the hook before it looks at keychain_down, so a hook can change the
  // application's state while a command is still waiting for its key. The count goes up even when
  // the fetch then fails.
  void SetUp() override {
    key_calls = 0;
    set_store_key_source([this](const Context& ctx) -> Result<StoreKey> {
      ++key_calls;
      if (during_key_fetch) during_key_fetch(ctx);
      if (keychain_down) return Error(ErrorKind::Keychain, "keychain locked");
      return fixed_key();
    });
  }
  // The key source is set outside any AppState and its lambda captures `this`, so it must be
  // dropped before the fixture dies, or a later fetch would call into a destroyed object.
  void TearDown() override { set_store_key_source(nullptr); }

  // install_client writes the client slot directly instead of going through set_client, so the
  // side effects of set_client do not happen here. The ASSERT only leaves this helper; the calling
  // test carries on after a failure.
  void sign_in() {
    client = offline_client(store_dir / "matrix-store", kAlice);
    ASSERT_TRUE(client);
    install_client(h.state, client);
  }
  fs::path kv_path() const { return secure_kv_path(h.data_dir(), kAlice); }
  // Collected into a set, so row order does not matter. A null answer gives an empty set just as
  // an empty store does; a test that must tell them apart also looks at the file.
  std::set<std::pair<std::string, std::string>> loaded() {
    auto a = h.call("secure_kv_load_all", {{"owner", kAlice}});
    EXPECT_TRUE(a.ok) << a.error();
    std::set<std::pair<std::string, std::string>> out;
    if (a.value.is_array())
      for (const auto& row : a.value) out.emplace(row.at(0).get<std::string>(), row.at(1).get<std::string>());
    return out;
  }

  testutil::DispatchHarness h;
  testutil::TempDir store_dir;
  std::shared_ptr<matrix::Client> client;
  std::atomic<int> key_calls{0};
  std::atomic<bool> keychain_down{false};
  // Runs inside the key fetch, which places its effect between a command's start and its write.
  // Empty means no interference.
  std::function<void(const Context&)> during_key_fetch;
};

TEST_F(StorageCommandsTest, WriteGateChecksSessionThenOwnerThenKeychain) {
  struct Write {
    const char* cmd;
    json args;
  };
  // The empty key of secure_kv_set is invalid on purpose: if its length were checked before the
  // gate, the errors expected below would change.
  const std::vector<Write> writes = {
      {"secure_kv_set", {{"key", ""}, {"value", "v"}}},
      {"secure_kv_set_many", {{"pairs", json::array({json::array({"a", "1"})})}}},
      {"secure_kv_del", {{"key", "a"}}},
  };
  // A discarded value leaves `owner` out of the arguments altogether, while a JSON null is sent as
  // an explicit null, so both forms can be tested.
  auto with_owner = [](json args, json owner) {
    if (!owner.is_discarded()) args["owner"] = owner;
    return args;
  };
  const json missing = json(json::value_t::discarded);

  // The owner is the right one here, yet without a client the answer names the missing session,
  // which shows that the session is checked first.
  for (const auto& w : writes) {
    SCOPED_TRACE(w.cmd);
    auto a = h.call(w.cmd, with_owner(w.args, kAlice));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "secure-kv: нет сессии — значение не сохранено");
  }
  sign_in();
  for (const auto& w : writes) {
    // A missing, null or empty owner is refused just like a stranger's, and "@Alice" shows that
    // the comparison is case-sensitive.
    for (const json& owner : {missing, json(nullptr), json(""), json("@bob:example.org"), json("@Alice:example.org")}) {
      SCOPED_TRACE(fmt::format("{} owner {}", w.cmd, owner.is_discarded() ? "missing" : owner.dump()));
      auto a = h.call(w.cmd, with_owner(w.args, owner));
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error(), "secure-kv: владелец не совпадает с текущей сессией");
    }
  }
  EXPECT_EQ(key_calls.load(), 0);  // refused before the keychain is asked

  keychain_down = true;
  // Both copies are filled first, so that finding them empty after the loop proves the failed
  // fetch cleared them.
  h.state.secure_kv.set_key(fixed_key());
  h.state.mail_cache.set_key(fixed_key());
  for (const auto& w : writes) {
    SCOPED_TRACE(w.cmd);
    ::testing::internal::CaptureStderr();
    auto a = h.call(w.cmd, with_owner(w.args, kAlice));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "secure-kv: связка ключей недоступна — значение не сохранено");
    // Compared whole, so a refused write must log exactly this one line.
    EXPECT_EQ(err, "[storecrypto] mail-cache off (keychain недоступен): keychain locked\n");
  }
  // Both copies of the key are dropped with the keychain.
  EXPECT_FALSE(h.state.secure_kv.key_snapshot().has_value());
  EXPECT_FALSE(h.state.mail_cache.key_snapshot().has_value());
  EXPECT_TRUE(securekv::files_gone(kv_path()));

  // The key-length check comes after the gate.
  keychain_down = false;
  auto a = h.call("secure_kv_set", {{"key", ""}, {"value", "v"}, {"owner", kAlice}});
  EXPECT_EQ(a.error(), "secure-kv: недопустимая длина ключа");
  // The write was refused for its key length, but the gate had already passed and put the fetched
  // key back.
  EXPECT_EQ(h.state.secure_kv.key_snapshot(), fixed_key());
}

TEST_F(StorageCommandsTest, CommandsReadAndWriteTheSignedInUsersStore) {
  sign_in();
  // An empty list counts as applied, and deleting an unknown key succeeds with null; both get
  // through the gate without needing a store file.
  auto empty = h.call("secure_kv_set_many", {{"pairs", json::array()}, {"owner", kAlice}});
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(empty.value.dump(), R"({"applied":true,"rejected":[]})");
  auto del = h.call("secure_kv_del", {{"key", "nothing"}, {"owner", kAlice}});
  ASSERT_TRUE(del.ok) << del.error();
  EXPECT_TRUE(del.value.is_null());
  EXPECT_TRUE(securekv::files_gone(kv_path()));  // neither created the store

  EXPECT_TRUE(loaded().empty());  // a new user's store is created by the first load
  EXPECT_TRUE(fs::exists(kv_path()));

  auto many = h.call("secure_kv_set_many",
                     {{"pairs", json::array({json::array({"a", "1"}), json::array({"b", "2"})})}, {"owner", kAlice}});
  ASSERT_TRUE(many.ok) << many.error();
  EXPECT_EQ(many.value.dump(), R"({"applied":true,"rejected":[]})");
  auto set = h.call("secure_kv_set", {{"key", "c"}, {"value", "три"}, {"owner", kAlice}});
  ASSERT_TRUE(set.ok) << set.error();
  EXPECT_EQ(set.value, json(true));
  ASSERT_TRUE(h.call("secure_kv_del", {{"key", "a"}, {"owner", kAlice}}).ok);
  // a and b came from the list and c from the single write; deleting a leaves b and c.
  EXPECT_EQ(loaded(), (std::set<std::pair<std::string, std::string>>{{"b", "2"}, {"c", "три"}}));

  // The ceiling is 4 * 1024 * 1024 = 4194304 bytes, and this value is one byte longer.
  auto too_big = h.call("secure_kv_set", {{"key", "big"}, {"value", std::string(4194305, 'v')}, {"owner", kAlice}});
  EXPECT_EQ(too_big.error(), "secure-kv: значение 4194305 Б больше потолка 4194304 Б — не сохранено");
}

TEST_F(StorageCommandsTest, LoadAllAnswersNullUnlessTheOwnerIsSignedInWithAKey) {
  EXPECT_TRUE(h.call("secure_kv_load_all", {{"owner", kAlice}}).value.is_null());  // no client
  sign_in();
  // The owners that make a write fail only make a load answer null, with ok still true.
  for (const json& args : {json::object(), json{{"owner", nullptr}}, json{{"owner", ""}}, json{{"owner", "@bob:example.org"}}}) {
    SCOPED_TRACE(args.dump());
    auto a = h.call("secure_kv_load_all", args);
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_TRUE(a.value.is_null());
  }
  keychain_down = true;
  ::testing::internal::CaptureStderr();
  // A locked keychain is not an error for a load either: it answers null and creates no store.
  auto a = h.call("secure_kv_load_all", {{"owner", kAlice}});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(securekv::files_gone(kv_path()));
}

TEST_F(StorageCommandsTest, MalformedPairsFailBeforeAnythingIsWritten) {
  sign_in();
  // The first list opens with a valid pair, so it also shows that one bad pair rejects the whole
  // list. The others are a pair of three, a number as value, and no list at all.
  for (const json& pairs : {json::array({json::array({"a", "1"}), json::array({"b"})}),
                            json::array({json::array({"a", "1", "x"})}), json::array({json::array({"a", 1})}),
                            json("not a list")}) {
    SCOPED_TRACE(pairs.dump());
    auto a = h.call("secure_kv_set_many", {{"pairs", pairs}, {"owner", kAlice}});
    EXPECT_FALSE(a.ok);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // parser's detail free.
    EXPECT_EQ(a.error().rfind("invalid args `pairs` for command `secure_kv_set_many`: ", 0), 0u) << a.error();
  }
  // Arguments are parsed before the gate, so the keychain was not asked.
  EXPECT_EQ(key_calls.load(), 0);
  EXPECT_TRUE(securekv::files_gone(kv_path()));
}

TEST_F(StorageCommandsTest, AWipeWhileTheGateWaitsForTheKeychainIsNotUndoneByTheWrite) {
  sign_in();
  // Gives the wipe a real file and an old value to remove.
  ASSERT_TRUE(h.call("secure_kv_set", {{"key", "draft"}, {"value", "old"}, {"owner", kAlice}}).ok);
  ASSERT_TRUE(fs::exists(kv_path()));

  // The logout's wipe lands while the write is still in its gate.
  during_key_fetch = [this](const Context& ctx) { EXPECT_TRUE(h.state.secure_kv.wipe_current(ctx)); };
  // The overtaken write is dropped without an error: the call is ok, and false tells the caller
  // that nothing was stored.
  auto set = h.call("secure_kv_set", {{"key", "draft"}, {"value", "new"}, {"owner", kAlice}});
  ASSERT_TRUE(set.ok) << set.error();
  EXPECT_EQ(set.value, json(false));
  EXPECT_TRUE(securekv::files_gone(kv_path()));

  // The hook is still set, so this call and the delete below are each overtaken by a wipe of their
  // own. The delete answers null either way.
  auto many = h.call("secure_kv_set_many", {{"pairs", json::array({json::array({"a", "1"})})}, {"owner", kAlice}});
  ASSERT_TRUE(many.ok) << many.error();
  EXPECT_EQ(many.value.dump(), R"({"applied":false,"rejected":[]})");
  auto del = h.call("secure_kv_del", {{"key", "a"}, {"owner", kAlice}});
  ASSERT_TRUE(del.ok) << del.error();
  EXPECT_TRUE(del.value.is_null());
  EXPECT_TRUE(securekv::files_gone(kv_path()));

  // Must be cleared before loading, because the load fetches the key too and would trigger another
  // wipe.
  during_key_fetch = nullptr;
  EXPECT_TRUE(loaded().empty());  // neither the old value nor the overtaken ones survive
}

TEST_F(StorageCommandsTest, LoadAllMovesLegacyRowsOutOfTheUsersMailCache) {
  sign_in();
  const fs::path mail = mail_cache_path(h.data_dir(), kAlice);
  fs::create_directories(mail.parent_path());
  {
    // The old mail cache is encrypted with the same key the source hands out, so the load can open
    // it. The block closes this handle before the load starts.
    auto d = db::Database::open(test_ctx(), mail, {.key = fixed_key()});
    ASSERT_TRUE(d.ok()) << d.error().message;
    ASSERT_TRUE(d->exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL); "
                        "INSERT INTO kv VALUES ('draft:1', 'hi');")
                    .ok());
  }
  ::testing::internal::CaptureStdout();
  auto rows = loaded();
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, (std::set<std::pair<std::string, std::string>>{{"draft:1", "hi"}}));
  // The path is remembered as migrated once its rows have been moved.
  EXPECT_TRUE(h.state.secure_kv.migrated.lock()->contains(mail));
}

TEST_F(StorageCommandsTest, TheSessionCoreReachesTheStoreAndTheMemoThroughItsHooks) {
  sign_in();
  ASSERT_TRUE(h.call("secure_kv_set", {{"key", "a"}, {"value", "1"}, {"owner", kAlice}}).ok);
  auto hooks = neighbours::kv_hooks();
  const uint64_t before = h.state.secure_kv.current_epoch();
  EXPECT_TRUE(hooks.wipe_current(h.state));
  EXPECT_TRUE(securekv::files_gone(kv_path()));
  // Besides deleting the files, the wipe must let go of the open database handle.
  EXPECT_FALSE(h.state.secure_kv.db.lock(test_ctx())->get().has_value());
  hooks.bump_epoch(h.state);
  // The wipe and the explicit bump together account for the two steps, so an epoch of 5 before
  // would read 7 here.
  EXPECT_EQ(h.state.secure_kv.current_epoch(), before + 2);

  // Installing or removing a client resets the absent memo.
  note_account_data_absent({kAlice, "raveda.quorvel.x"}, true, account_data_gen(), Clock::now());
  // Checked as fresh first, so that the false after set_client proves a reset.
  ASSERT_TRUE(account_data_absent_fresh({kAlice, "raveda.quorvel.x"}, Clock::now()));
  set_client(h.state, nullptr);
  EXPECT_FALSE(account_data_absent_fresh({kAlice, "raveda.quorvel.x"}, Clock::now()));
}

// ---- account data, the refusals that come before any request ----

TEST_F(StorageCommandsTest, AccountDataCommandsRefuseBeforeAnyRequest) {
  auto get = h.call("account_data_get", {{"eventType", "m.direct"}, {"preferServer", false}});
  EXPECT_EQ(get.error(), "не залогинен");

  const std::string outside = "account_data_set: event_type вне namespace raveda.quorvel.* — ";
  // The prefix must match exactly, including case and the final dot, with no leading space. No
  // client is installed yet, so the namespace is checked before the session.
  for (const char* type : {"raveda.quorvel", "Raveda.quorvel.x", "RAVEDA.QUORVEL.x", "m.direct", "", " raveda.quorvel.x"}) {
    SCOPED_TRACE(type);
    auto a = h.call("account_data_set", {{"eventType", type}, {"json", "{}"}, {"owner", kAlice}});
    EXPECT_EQ(a.error(), outside + type);
  }
  auto no_session = h.call("account_data_set", {{"eventType", "raveda.quorvel.x"}, {"json", "{}"}, {"owner", kAlice}});
  EXPECT_EQ(no_session.error(), "account_data_set: нет сессии — не сохранено");

  sign_in();
  // Null stands for leaving the argument out here; it is not sent.
  for (const json& owner : {json(nullptr), json(""), json("@bob:example.org")}) {
    json args = {{"eventType", "raveda.quorvel.x"}, {"json", "{}"}};
    if (!owner.is_null()) args["owner"] = owner;
    auto a = h.call("account_data_set", args);
    EXPECT_EQ(a.error(), "account_data_set: владелец не совпадает с текущей сессией — не сохранено") << owner.dump();
  }
  // The text must be exactly one JSON document: empty, cut off, followed by more, and a broken
  // literal are all refused.
  for (const char* text : {"", "{", "{} {}", "[1] x", "nul"}) {
    SCOPED_TRACE(text);
    auto a = h.call("account_data_set", {{"eventType", "raveda.quorvel.x"}, {"json", text}, {"owner", kAlice}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error().rfind("[json.exception.parse_error", 0), 0u) << a.error();  // the parser's message alone
  }
  // A client without a server: the read fails with the read text and records nothing.
  const uint64_t gen = account_data_gen();
  auto failed = h.call("account_data_get", {{"eventType", "raveda.quorvel.unreachable"}, {"preferServer", false}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error().rfind("account_data raveda.quorvel.unreachable: чтение не удалось: ", 0), 0u) << failed.error();
  // A failed read is not proof that the data is absent, so it must not enter the memo.
  EXPECT_FALSE(account_data_absent_fresh({kAlice, "raveda.quorvel.unreachable"}, Clock::now()));
  EXPECT_EQ(account_data_gen(), gen);
}

// With an empty user id offline_client skips restoring a session, which leaves a built client that
// is not signed in.
TEST(AccountDataReads, AClientWithoutAUserAsksTheServerEveryTimeAndFails) {
  testutil::TempDir dir;
  auto client = offline_client(dir / "matrix-store", "");
  ASSERT_TRUE(client);
  // The memo is shared across the process, so entries left by earlier tests are cleared first.
  account_data_absent_reset();
  // The second pass must fail like the first; a remembered absence would have changed its answer.
  for (int i = 0; i < 2; ++i) {
    auto r = read_global_account_data(test_ctx(), *client, "raveda.quorvel.x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "account_data raveda.quorvel.x: чтение не удалось: matrix client: not signed in");
  }
  EXPECT_FALSE(account_data_absent_fresh({"", "raveda.quorvel.x"}, Clock::now()));
}

}  // namespace
}  // namespace mvx::session
