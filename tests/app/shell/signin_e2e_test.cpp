// The run command's main road in the real window: against the auth stand-in and the Synapse
// that delegates to it, the page signs in with the device code (the user approves on the
// stand-in's approval page, as a browser would post it) and then lists the room that a second
// user made, with its preview, refreshed on "synced"; opens that room, which pages back to its
// start and shows the other user's next message live. Runs under with-delegated-stack.sh and
// with-keyring.sh (the keychain is the Secret Service of the test's session bus).
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "platform/http/http.h"
#include "session/signin/support/standin.h"

namespace {

using namespace mvx::testutil::e2e;
using mvx::Context;
using mvx::Millis;

Context ctx() { return Context::background().with_timeout(Millis(30000)); }

mvx::Result<json> post_json(const std::string& url, const json& body, const std::string& token = {},
                            const std::string& method = "POST") {
  mvx::http::Client http;
  mvx::http::Request req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.bearer = token;
  req.body = body.dump();
  auto resp = MVX_TRY(http.send(ctx(), req));
  return resp.json();
}

bool lists_room(const json& l, const std::string& room_id, const std::string& name) {
  if (!is_call(l, "list_rooms", true) || !l.value("ok", false) || !l["value"].is_array()) return false;
  for (const json& row : l["value"])
    if (row.value("id", "") == room_id && row.value("name", "") == name) return true;
  return false;
}

TEST(SigninE2E, DeviceCodeSignInThenTheRoomListShowsARoomOfAnotherUser) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under with-demo-stack.sh";
  auto stack = mvx::testutil::DelegatedStack::from_env();
  ASSERT_TRUE(stack.ok()) << stack.error().message;
  const std::string me = mvx::testutil::unique_localpart("e2e");
  const std::string maker = mvx::testutil::unique_localpart("maker");
  const std::string room_name = "Комната " + maker;

  // The user exists on the homeserver (as after an earlier sign-in elsewhere); the other user
  // makes a room with them in it and says something.
  ASSERT_TRUE(post_json(stack->homeserver_url + "/_synapse/mas/provision_user", {{"localpart", me}}, stack->secret).ok());
  auto tokens = stack->control("POST", "token", {{"user", maker}});
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  const std::string maker_token = (*tokens)["access_token"];
  const std::string api = stack->homeserver_url + "/_matrix/client/v3";
  auto room = post_json(api + "/createRoom",
                        {{"name", room_name}, {"preset", "private_chat"}, {"is_direct", true},
                         {"invite", {stack->user_id(me)}}},
                        maker_token);
  ASSERT_TRUE(room.ok()) << room.error().message;
  const std::string room_id = (*room)["room_id"];
  ASSERT_TRUE(post_json(api + "/rooms/" + room_id + "/send/m.room.message/e2e1", {{"msgtype", "m.text"}, {"body", "привет из e2e"}},
                        maker_token, "PUT")
                  .ok());

  mvx::testutil::TempDir home;
  std::filesystem::create_directories(home / "config" / "raveda.quorvel.call.desktop");
  mvx::testutil::write_file(home / "config" / "raveda.quorvel.call.desktop" / "settings.json",
                            json{{"homeserverUrl", stack->homeserver_url}, {"authOrigin", stack->standin_url}}.dump());
  App app(home, {}, /*inherit_bus=*/true);
  ASSERT_TRUE(app.started());

  auto restored = app.wait_for([](const json& l) { return is_call(l, "ensure_session", true); }, 30s);
  ASSERT_TRUE(restored) << app.report_text();
  EXPECT_EQ((*restored)["value"], false) << *restored;

  // The page starts the device-code sign-in and shows the code.
  ASSERT_EQ(app.open_link("morvex://signin/device"), 0);
  auto begun = app.wait_for([](const json& l) { return is_call(l, "qr_begin", true); }, 20s);
  ASSERT_TRUE(begun) << app.report_text();
  ASSERT_EQ((*begun)["ok"], true) << *begun;
  const std::string user_code = (*begun)["value"]["userCode"];
  EXPECT_FALSE(user_code.empty());
  EXPECT_TRUE((*begun)["value"]["qrSvg"].get<std::string>().starts_with("<")) << "the QR image";

  // The user approves on the stand-in's approval page.
  mvx::http::Client http;
  mvx::http::Request form;
  form.method = "POST";
  form.url = stack->standin_url + "/device";
  form.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  form.body = "user_code=" + user_code + "&user=" + me + "&action=allow";
  auto approved = http.send(ctx(), form);
  ASSERT_TRUE(approved.ok()) << approved.error().message;
  EXPECT_NE(approved->body.find("Вход подтверждён"), std::string::npos) << approved->body;

  auto polled = app.wait_for([](const json& l) { return is_call(l, "qr_poll", true) && l["value"] == "ok"; }, 30s);
  ASSERT_TRUE(polled) << app.report_text();
  auto synced = app.wait_for([](const json& l) { return is_call(l, "start_sync", true); }, 20s);
  ASSERT_TRUE(synced) << app.report_text();
  EXPECT_EQ((*synced)["ok"], true) << *synced;

  // The direct invitation is joined by policy; the list shows the room once sync brought it.
  auto listed = app.wait_for([&](const json& l) { return lists_room(l, room_id, room_name); }, 90s);
  ASSERT_TRUE(listed) << app.report_text();
  auto preview = app.wait_for(
      [&](const json& l) {
        if (!is_call(l, "room_previews", true) || !l.value("ok", false)) return false;
        for (const json& p : l["value"])
          if (p.value("id", "") == room_id && p.value("preview", "").find("привет из e2e") != std::string::npos) return true;
        return false;
      },
      60s);
  EXPECT_TRUE(preview) << app.report_text();

  // The page opens the room from its list (the link that names it) and shows it live.
  ASSERT_EQ(app.open_link("morvex://room/" + room_id), 0);
  auto opened = app.wait_for([](const json& l) { return is_call(l, "room_timeline_subscribe", true); }, 30s);
  ASSERT_TRUE(opened) << app.report_text();
  ASSERT_EQ((*opened)["ok"], true) << *opened;
  EXPECT_NE((*opened)["value"].dump().find("привет из e2e"), std::string::npos) << *opened;
  // Its short history leaves the view unfilled, so the page scrolls back to the room's start.
  auto paged = app.wait_for(
      [](const json& l) {
        return is_call(l, "room_timeline_paginate_back", true) && l.value("ok", false) && l["value"]["hitStart"] == true;
      },
      30s);
  EXPECT_TRUE(paged) << app.report_text();
  // The other user writes; the whole list comes to the main window as a snapshot.
  ASSERT_TRUE(post_json(api + "/rooms/" + room_id + "/send/m.room.message/e2e2", {{"msgtype", "m.text"}, {"body", "вживую"}},
                        maker_token, "PUT")
                  .ok());
  auto live = app.wait_for(
      [](const json& l) {
        return l.value("kind", "") == "event" && l.value("event", "") == "timeline-snapshot" &&
               l.value("window", "") == "main" && l["payload"].dump().find("вживую") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(live) << app.report_text();
}

}  // namespace
