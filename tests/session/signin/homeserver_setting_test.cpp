// The homeserver setting as a server name: the homeserver is found through client discovery
// (/.well-known/matrix/client, served here by the auth stand-in), and what discovery answers is
// held to the same rule as the setting.
#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "session/build_client.h"
#include "session/signin/support/signin_fixture.h"

namespace mvx::session::signintest {
namespace {

using nlohmann::json;

class HomeserverSetting : public SigninTest {
 protected:
  // The stand-in's host and port, as a server name ("127.0.0.1:PORT").
  std::string standin_name(const std::string& host = "127.0.0.1") {
    auto u = http::parse_url(stack->standin_url);
    EXPECT_TRUE(u.ok());
    return host + ":" + u->port.value_or("");
  }
  void use_setting(const std::string& value) {
    auto s = settings::current();
    s.homeserver_url = value;
    settings::set_current(s);
  }
  void serve_well_known(const std::string& base_url) {
    ASSERT_TRUE(stack->add_fault({{"path", "/.well-known/matrix/client"},
                                  {"method", "GET"},
                                  {"status", 200},
                                  {"body", {{"m.homeserver", {{"base_url", base_url}}}}}})
                    .ok());
  }
};

TEST_F(HomeserverSetting, AServerNameIsResolvedThroughDiscovery) {
  use_setting(standin_name());
  serve_well_known(stack->homeserver_url + "/");
  const std::string user = testutil::unique_localpart("named");
  device_grant_sign_in(user);
  auto client = client_from(state());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->homeserver_url(), stack->homeserver_url);
  EXPECT_EQ(configured_server_name(), standin_name());
  auto me = call("whoami");
  ASSERT_TRUE(me.ok) << me.error();
  EXPECT_EQ(me.value["userId"], stack->user_id(user));
}

// Requests made beside the Matrix client (profile, presence, room state, room apps) go to the
// discovered homeserver as well: the server-name host is asked for the well-known file only.
TEST_F(HomeserverSetting, DirectRequestsGoToTheDiscoveredHomeserver) {
  use_setting(standin_name());
  serve_well_known(stack->homeserver_url + "/");
  ASSERT_TRUE(stack->clear_requests().ok());
  device_grant_sign_in(testutil::unique_localpart("direct"));
  ASSERT_TRUE(client_from(state()).ok());

  auto bio = call("set_my_bio", {{"text", "Прямой запрос"}});
  EXPECT_TRUE(bio.ok) << bio.error();
  auto presence = call("set_my_presence", {{"presence", "online"}, {"statusMsg", "на месте"}});
  ASSERT_TRUE(presence.ok) << presence.error();
  EXPECT_EQ(presence.value, true);
  auto room = call("create_group", {{"name", "Прямые запросы"}, {"userIds", nlohmann::json::array()}});
  ASSERT_TRUE(room.ok) << room.error();
  auto check = call("legacy_admin_check", {{"roomId", room.value}});
  EXPECT_TRUE(check.ok) << check.error();
  auto view = call("room_apps_view", {{"roomId", room.value}});
  ASSERT_TRUE(view.ok) << view.error();
  EXPECT_TRUE(view.value.contains("apps")) << view.value.dump();
  auto read_back = call("my_bio");
  ASSERT_TRUE(read_back.ok) << read_back.error();
  EXPECT_EQ(read_back.value, "Прямой запрос");

  auto seen = stack->requests();
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  for (const auto& r : *seen) {
    const std::string path = r.value("path", "");
    EXPECT_FALSE(path.starts_with("/_matrix")) << r.value("method", "") << " " << path;
  }
}

TEST_F(HomeserverSetting, InvalidNamesAndRefusedDiscoveryAnswersStopTheBuild) {
  use_setting("not a server name");
  auto bad = call("qr_begin");
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("invalid server name"), std::string::npos) << bad.error();

  // A base URL whose prefix looks like loopback but whose host is another (user info).
  auto hs = http::parse_url(stack->homeserver_url);
  ASSERT_TRUE(hs.ok());
  use_setting(standin_name("localhost"));
  serve_well_known("http://localhost:80@" + hs->host + ":" + hs->port.value_or(""));
  auto refused = call("qr_begin");
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  EXPECT_EQ(nonce(), 0u);
}

}  // namespace
}  // namespace mvx::session::signintest
