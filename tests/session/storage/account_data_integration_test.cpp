// Global account data against the real test homeserver: the absent memo, the local copy,
// whole-content writes of the program's namespace and the per-type write lock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/matrix/integration_support.h"
#include "session/account_data.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace mvx::session {
namespace {

using json = nlohmann::ordered_json;
using matrix::tesths::test_ctx;

class AccountDataIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    signed_in = matrix::tesths::sign_in_new_user(*hs, tmp / "store", "acctdata");
    ASSERT_TRUE(signed_in.client && signed_in.client->logged_in());
    testing_support::install_client(h.state, signed_in.client);
    set_local_account_data_reader(nullptr);
    account_data_absent_reset();
  }
  void TearDown() override { set_local_account_data_reader(nullptr); }

  matrix::Client& client() { return *signed_in.client; }
  const std::string& user() const { return signed_in.user.user_id; }
  // Writes straight to the server, past the program (the memo does not hear of it).
  void put_behind_the_programs_back(const std::string& type, const matrix::Json& content) {
    auto r = client().request(test_ctx(), "PUT", {"_matrix", "client", "v3", "user", user(), "account_data", type}, {},
                              content);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  testutil::Answer get(const std::string& type, bool prefer_server) {
    return h.call("account_data_get", {{"eventType", type}, {"preferServer", prefer_server}});
  }
  // The content an account_data_get answered, parsed.
  static matrix::Json content_of(const testutil::Answer& a) {
    EXPECT_TRUE(a.ok) << a.error();
    EXPECT_TRUE(a.value.is_string());
    return a.value.is_string() ? matrix::Json::parse(a.value.get<std::string>()) : matrix::Json();
  }

  testutil::TempDir tmp;
  matrix::tesths::SignedIn signed_in;
  testutil::DispatchHarness h;
};

TEST_F(AccountDataIntegrationTest, AnAbsentTypeIsRememberedUntilAWriteResetsTheMemo) {
  const std::string type = "raveda.quorvel.test.absent";
  auto first = get(type, false);
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value, json("{}"));  // the string "{}", not null
  EXPECT_TRUE(account_data_absent_fresh({user(), type}, Clock::now()));

  // The server has it now, but within the memo's window the program does not ask again.
  put_behind_the_programs_back(type, {{"v", 1}});
  EXPECT_EQ(get(type, false).value, json("{}"));
  // The server-first read goes past the memo and leaves it alone.
  EXPECT_EQ(content_of(get(type, true)), (matrix::Json{{"v", 1}}));
  EXPECT_TRUE(account_data_absent_fresh({user(), type}, Clock::now()));

  // Any write through the program resets the memo; the next plain read asks the server.
  auto set = h.call("account_data_set",
                    {{"eventType", "raveda.quorvel.test.other"}, {"json", R"({"x": [1, "два"]})"}, {"owner", user()}});
  ASSERT_TRUE(set.ok) << set.error();
  EXPECT_TRUE(set.value.is_null());
  EXPECT_EQ(content_of(get(type, false)), (matrix::Json{{"v", 1}}));
  EXPECT_FALSE(account_data_absent_fresh({user(), type}, Clock::now()));
  EXPECT_EQ(content_of(get("raveda.quorvel.test.other", true)), matrix::Json::parse(R"({"x": [1, "два"]})"));
}

TEST_F(AccountDataIntegrationTest, SetReplacesTheWholeContentAndPassesTheServersRefusalOn) {
  const std::string type = "raveda.quorvel.test.whole";
  ASSERT_TRUE(h.call("account_data_set", {{"eventType", type}, {"json", R"({"a": 1, "b": 2})"}, {"owner", user()}}).ok);
  ASSERT_TRUE(h.call("account_data_set", {{"eventType", type}, {"json", R"({"c": 3})"}, {"owner", user()}}).ok);
  EXPECT_EQ(content_of(get(type, true)), (matrix::Json{{"c", 3}}));

  // An array is sent as it is; the homeserver refuses it and its words come back. A failed
  // write leaves the memo as it was.
  const std::string absent = "raveda.quorvel.test.still_absent";
  ASSERT_EQ(get(absent, false).value, json("{}"));
  auto refused = h.call("account_data_set", {{"eventType", type}, {"json", "[1, 2]"}, {"owner", user()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("(HTTP 400)"), std::string::npos) << refused.error();
  EXPECT_TRUE(account_data_absent_fresh({user(), absent}, Clock::now()));
  EXPECT_EQ(content_of(get(type, true)), (matrix::Json{{"c", 3}}));
}

TEST_F(AccountDataIntegrationTest, TheLocalCopyIsReadFirstAndBacksUpTheServerFirstRead) {
  const std::string type = "raveda.quorvel.test.local";
  set_local_account_data_reader([&](const Context&, matrix::Client&, std::string_view t) -> Result<AccountDataContent> {
    if (t == type) return AccountDataContent(R"({"local":true})");
    if (t == "raveda.quorvel.test.local_broken") return Error(ErrorKind::Db, "store unreadable");
    return AccountDataContent();
  });

  EXPECT_EQ(content_of(get(type, false)), (matrix::Json{{"local", true}}));
  EXPECT_FALSE(account_data_absent_fresh({user(), type}, Clock::now()));  // the server was not asked
  // The server lacks it: the server-first read falls back to the local copy.
  EXPECT_EQ(content_of(get(type, true)), (matrix::Json{{"local", true}}));
  put_behind_the_programs_back(type, {{"server", true}});
  EXPECT_EQ(content_of(get(type, true)), (matrix::Json{{"server", true}}));
  EXPECT_EQ(content_of(get(type, false)), (matrix::Json{{"local", true}}));

  // A failing local read is silent and leads to the server.
  EXPECT_EQ(get("raveda.quorvel.test.local_broken", false).value, json("{}"));
  EXPECT_TRUE(account_data_absent_fresh({user(), "raveda.quorvel.test.local_broken"}, Clock::now()));
}

TEST_F(AccountDataIntegrationTest, ThePerTypeWriteLockSerialisesReadModifyWrite) {
  const std::string type = "raveda.quorvel.call.dnd";
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto lock = account_data_write_lock(client(), type);
      auto guard = lock->lock(test_ctx());
      if (!guard) {
        failures[i] = guard.error().message;
        return;
      }
      auto current = read_global_account_data_for_write(test_ctx(), client(), type);
      if (!current) {
        failures[i] = current.error().message;
        return;
      }
      matrix::Json content = *current ? matrix::Json::parse(**current) : matrix::Json::object();
      if (!content.contains("exceptions")) content["exceptions"] = matrix::Json::array();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window a lost update needs
      content["exceptions"].push_back(fmt::format("@writer{}:x", i));
      auto put = client().request(test_ctx(), "PUT", {"_matrix", "client", "v3", "user", user(), "account_data", type},
                                  {}, content);
      if (!put) failures[i] = put.error().message;
      account_data_absent_reset();
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto final_content = read_global_account_data_for_write(test_ctx(), client(), type);
  ASSERT_TRUE(final_content.ok() && final_content->has_value());
  auto ids = json_string_array(matrix::Json::parse(**final_content)["exceptions"]);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kWriters; ++i) expected.push_back(fmt::format("@writer{}:x", i));
  EXPECT_EQ(ids, expected);  // no writer's change was lost
}

}  // namespace
}  // namespace mvx::session
