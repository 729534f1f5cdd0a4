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

TEST_F(MailPrefsIntegrationTest, FolderMetaIsStoredAsTheGivenText) {
  // Key order, a repeated key and a number past 64 bits survive: the text is not re-written.
  for (const char* text : {R"({"b":1,"a":2})", R"({"z":{"y":1,"x":[3,2]},"n":123456789012345678901234567890})"}) {
    auto set = h.call("set_folder_meta", {{"json", text}});
    ASSERT_TRUE(set.ok) << set.error();
    auto meta = h.call("get_folder_meta");
    ASSERT_TRUE(meta.ok) << meta.error();
    EXPECT_EQ(meta.value, text);
  }
  // Only one JSON object is accepted; the reader's text tells why, and nothing is written.
  for (const char* bad : {"[1,2]", "\"text\"", "7", "null", R"({"a":1} {"b":2})", "{a:1}"}) {
    auto refused = h.call("set_folder_meta", {{"json", bad}});
    ASSERT_FALSE(refused.ok) << bad;
    EXPECT_TRUE(refused.error().starts_with("[json.exception.")) << refused.error();
  }
  EXPECT_EQ(h.call("get_folder_meta").value, R"({"z":{"y":1,"x":[3,2]},"n":123456789012345678901234567890})");
}

}  // namespace
}  // namespace mvx::mail
