// The homeserver setting as a server name: the homeserver is found through client discovery
// (/.well-known/matrix/client, served here by the auth stand-in), and what discovery answers is
// held to the same rule as the setting.
#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "platform/matrix/test_homeserver.h"
#include "rooms/direct_http.h"
#include "session/build_client.h"
#include "session/signin/phone.h"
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
  // A server name this process has not resolved yet, as at a start signed out.
  void use_fresh_setting(const std::string& value) {
    forget_discovered_homeserver();
    use_setting(value);
  }
  // Phone sign-in of `user` whose backend answers `answer` (its own tokens when null).
  testutil::Answer phone_sign_in(const std::string& user, const json& answer = nullptr) {
    const std::string phone = "+7997" + std::to_string(std::rand() % 10000000);
    json extra = json::object();
    if (!answer.is_null()) extra["answer"] = answer;
    EXPECT_TRUE(stack->add_phone_user(phone, user, "4242", extra).ok());
    auto start = call("phone_login_start", {{"phone", phone}});
    EXPECT_TRUE(start.ok) << start.error();
    if (!start.ok) return start;
    return call("phone_login_verify",
                {{"verificationRef", start.value["verificationRef"]}, {"code", "4242"}, {"deviceName", nullptr}});
  }
  // What the server-name host saw from us: the well-known file before the code was checked,
  // and no client-server request at all (the phone backend's own paths aside).
  void expect_only_discovery_at_the_server_name() {
    auto seen = stack->requests();
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    int well_known = -1, verify = -1, i = 0;
    for (const auto& r : *seen) {
      const std::string path = r.value("path", "");
      EXPECT_FALSE(path.starts_with("/_matrix")) << r.value("method", "") << " " << path;
      if (path == "/.well-known/matrix/client" && well_known < 0) well_known = i;
      if (path == "/v1/auth/phone/login/verify") verify = i;
      ++i;
    }
    EXPECT_GE(well_known, 0) << "no discovery";
    EXPECT_LT(well_known, verify) << "discovery came after the backend made the device";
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

// Before discovery found the homeserver of a server name, nothing that carries a credential
// has an address to go to.
TEST_F(HomeserverSetting, CredentialUsersGetAnErrorBeforeDiscovery) {
  use_fresh_setting(standin_name());
  auto known = known_homeserver_url();
  ASSERT_FALSE(known.ok());
  EXPECT_EQ(known.error().message, kHomeserverNotResolved);
  auto direct = rooms::direct_url({"profile", "@a:b"});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message, "homeserverUrl: " + std::string(kHomeserverNotResolved));
  EXPECT_EQ(known_homeserver_url().ok(), false) << "no guess either on a second look";
}

// A process that starts signed out: the phone sign-in resolves the server name before the
// backend checks the code, and the new access token goes to the homeserver discovery named.
TEST_F(HomeserverSetting, PhoneSignInWithAnAccessTokenGoesToTheDiscoveredHomeserver) {
  use_fresh_setting(standin_name());
  serve_well_known(stack->homeserver_url + "/");
  ASSERT_TRUE(stack->clear_requests().ok());
  const std::string user = testutil::unique_localpart("phnamed");
  auto signed_in = phone_sign_in(user);
  ASSERT_TRUE(signed_in.ok) << signed_in.error();
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  auto client = client_from(state());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->homeserver_url(), stack->homeserver_url);
  expect_only_discovery_at_the_server_name();
}

// The same with a login token, exchanged at the homeserver's login API: the private Synapse
// (the delegated one has no login API) is the one the well-known file names.
TEST_F(HomeserverSetting, PhoneSignInWithALoginTokenGoesToTheDiscoveredHomeserver) {
  auto hs = matrix::tesths::homeserver_from_env();
  ASSERT_TRUE(hs.ok()) << hs.error().message;
  auto owner = matrix::tesths::register_user(test_ctx(), *hs, "phtoken");
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  http::Client http;
  auto minted = http.post_json(test_ctx(), hs->base_url + "/_matrix/client/v1/login/get_token", json::object(),
                               owner->access_token);
  ASSERT_TRUE(minted.ok()) << minted.error().message;
  ASSERT_TRUE((*minted)["login_token"].is_string()) << minted->dump();

  use_fresh_setting(standin_name());
  serve_well_known(hs->base_url + "/");
  ASSERT_TRUE(stack->clear_requests().ok());
  auto signed_in = phone_sign_in(owner->localpart, {{"login_token", (*minted)["login_token"]}});
  ASSERT_TRUE(signed_in.ok) << signed_in.error();
  EXPECT_EQ(signed_in_user(), owner->user_id);
  auto client = client_from(state());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->homeserver_url(), hs->base_url);
  EXPECT_NE((*client)->device_id().value_or(""), owner->device_id) << "the login token makes a device of its own";
  expect_only_discovery_at_the_server_name();
}

// A sign-in that fails once the backend has made a device ends that device with its own
// token; where the homeserver cannot do that (the delegated one has no logout API), the
// answer says so.
TEST_F(HomeserverSetting, APhoneSignInThatFailsAfterTheDeviceWasMadeEndsIt) {
  auto hs = matrix::tesths::homeserver_from_env();
  ASSERT_TRUE(hs.ok()) << hs.error().message;
  auto other = matrix::tesths::register_user(test_ctx(), *hs, "phother");
  ASSERT_TRUE(other.ok()) << other.error().message;
  use_fresh_setting(standin_name());
  serve_well_known(hs->base_url + "/");
  // The backend claims another user than its token's: the sign-in is called off.
  auto refused = phone_sign_in(other->localpart, {{"access_token", other->access_token},
                                                  {"user_id", "@someone-else:" + hs->server_name},
                                                  {"device_id", other->device_id}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("другого пользователя"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find(signin::kDeviceLeft), std::string::npos) << refused.error();
  EXPECT_EQ(signed_in_user(), "");
  http::Client http;
  auto who = http.get_json(test_ctx(), hs->base_url + "/_matrix/client/v3/account/whoami", other->access_token);
  ASSERT_FALSE(who.ok()) << "the device is still live";
  EXPECT_EQ(who.error().http_status, 401) << who.error().message;

  use_fresh_setting(standin_name());
  serve_well_known(stack->homeserver_url + "/");
  const std::string user = testutil::unique_localpart("phleft");
  auto tokens = stack->control("POST", "token", {{"user", user}});
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  auto left = phone_sign_in(user, {{"access_token", (*tokens)["access_token"]},
                                   {"user_id", stack->user_id(user + "x")},
                                   {"device_id", "SOMEDEVICE"}});
  ASSERT_FALSE(left.ok);
  EXPECT_NE(left.error().find(signin::kDeviceLeft), std::string::npos) << left.error();
  EXPECT_EQ(signed_in_user(), "");
}

}  // namespace
}  // namespace mvx::session::signintest
