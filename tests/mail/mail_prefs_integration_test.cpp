// The mail preferences against the real test homeserver: push on by default, switched off and
// read back; folder metadata written whole and read back, and refused when it is not JSON.
#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "session/account_data.h"
#include "session/storage/storage_test_support.h"
#include "support/dispatch_harness.h"

namespace mvx::mail {
namespace {

using json = nlohmann::ordered_json;

class MailPrefsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    signed_in = matrix::tesths::sign_in_new_user(*hs, tmp.path() / "store", "mailprefs");
    ASSERT_TRUE(signed_in.client && signed_in.client->logged_in());
    session::testing_support::install_client(h.state, signed_in.client);
    session::set_local_account_data_reader(nullptr);
    session::account_data_absent_reset();
  }

  testutil::TempDir tmp;
  matrix::tesths::SignedIn signed_in;
  testutil::DispatchHarness h;
};

TEST_F(MailPrefsIntegrationTest, PushSwitchAndFolderMetaRoundTrip) {
  auto first = h.call("get_mail_push_enabled");
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value, true);
  EXPECT_EQ(h.call("get_folder_meta").value, "{}");
  ASSERT_TRUE(h.call("set_mail_push_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(h.call("get_mail_push_enabled").value, false);
  auto set = h.call("set_folder_meta", {{"json", R"({"inbox":{"color":"red"}})"}});
  ASSERT_TRUE(set.ok) << set.error();
  auto meta = h.call("get_folder_meta");
  ASSERT_TRUE(meta.ok) << meta.error();
  EXPECT_EQ(json::parse(meta.value.get<std::string>()), json::parse(R"({"inbox":{"color":"red"}})"));
  EXPECT_FALSE(h.call("set_folder_meta", {{"json", "{not json"}}).ok);
  EXPECT_EQ(json::parse(h.call("get_folder_meta").value.get<std::string>())["inbox"]["color"], "red");
}

}  // namespace
}  // namespace mvx::mail
