// The run command's main road in the real window: against the auth stand-in and the Synapse
// that delegates to it, the page signs in with the device code (the user approves on the
// stand-in's approval page, as a browser would post it) and then lists the room that a second
// user made, with its preview, refreshed on "synced"; opens that room, which pages back to its
// start and shows the other user's next message live; then the user writes in the page's
// composer (typed into the window with xdotool) and sends a file picked in the system's file
// dialog, and the other user receives both. Signed in, the page restarts the application and
// the user quits it from the window's menu; started again with the same HOME and bus it is a
// returning user's: the session comes back from the keychain, an encrypted direct room of an
// independent client is shown decrypted, and the page's "Выйти из аккаунта" ends the session.
// Runs under with-delegated-stack.sh and with-keyring.sh (the keychain is the Secret Service of
// the test's session bus).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "e2e_support.h"
#include "platform/http/http.h"
#include "platform/keychain/keychain.h"
#include "platform/matrix/e2ee/js_peer.h"
#include "session/signin/support/standin.h"
#include "support/wait_until.h"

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

// The room's newest events as `token`'s user reads them.
std::vector<json> recent_events(const std::string& api, const std::string& room_id, const std::string& token) {
  mvx::http::Client http;
  mvx::http::Request req;
  req.url = api + "/rooms/" + room_id + "/messages?dir=b&limit=30";
  req.bearer = token;
  auto resp = http.send(ctx(), req);
  if (!resp.ok()) return {};
  auto j = resp->json();
  if (!j.ok() || !j->contains("chunk") || !(*j)["chunk"].is_array()) return {};
  return (*j)["chunk"].get<std::vector<json>>();
}

// Waits for an event of the room whose content matches, as the other user reads the room:
// on a loaded two-core machine the send, the homeserver and the window share the cores.
std::optional<json> received(const std::string& api, const std::string& room_id, const std::string& token,
                             const std::function<bool(const json& content)>& match) {
  std::optional<json> found;
  mvx::testutil::wait_until([&] {
    for (const json& ev : recent_events(api, room_id, token))
      if (ev.contains("content") && ev["content"].is_object() && match(ev["content"])) {
        found = ev;
        return true;
      }
    return false;
  }, 90s, 200ms);
  return found;
}

// A snapshot of the open room whose newest message, as the page lists it, matches.
bool newest_shown(const json& l, const std::function<bool(const json& message)>& match) {
  if (l.value("event", "") != "timeline-snapshot" || !l.contains("payload") || !l["payload"].contains("messages")) return false;
  const json& messages = l["payload"]["messages"];
  return messages.is_array() && !messages.empty() && match(messages.back());
}

bool received(const std::string& api, const std::string& room_id, const std::string& token, const std::string& body) {
  return received(api, room_id, token, [&](const json& c) { return c.value("body", "") == body; }).has_value();
}

bool lists_room(const json& l, const std::string& room_id, const std::string& name) {
  if (!is_call(l, "list_rooms", true) || !l.value("ok", false) || !l["value"].is_array()) return false;
  for (const json& row : l["value"])
    if (row.value("id", "") == room_id && row.value("name", "") == name) return true;
  return false;
}

// The first report line after the first `skip` that matches (a restarted image writes on into
// the same report).
std::optional<json> wait_after(const App& app, size_t skip, const std::function<bool(const json&)>& pred,
                               std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto lines = read_report(app.report());
    for (size_t i = skip; i < lines.size(); ++i)
      if (pred(lines[i])) return lines[i];
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// A returning user: the application started again with the same HOME and session bus restores
// the session from the keychain and lists the room without signing in; an encrypted direct
// room that an independent client (matrix-js-sdk) makes is shown decrypted; then "Выйти из
// аккаунта" on the page ends the session: the stored session and the client store are gone, the
// homeserver refuses its token, and the page offers the sign-in again.
void returning_user(const mvx::testutil::DelegatedStack& stack, const mvx::testutil::TempDir& home,
                    const std::string& me, const std::string& maker, const std::string& room_id,
                    const std::string& room_name) {
  std::filesystem::remove(home / "report.ndjson");
  App app(home, {}, /*inherit_bus=*/true);
  ASSERT_TRUE(app.started());
  auto restored = app.wait_for([](const json& l) { return is_call(l, "ensure_session", true); }, 60s);
  ASSERT_TRUE(restored) << app.report_text();
  EXPECT_EQ((*restored)["value"], true) << *restored;
  ASSERT_TRUE(app.wait_for([&](const json& l) { return lists_room(l, room_id, room_name); }, 90s)) << app.report_text();
  auto who = app.wait_for([](const json& l) { return is_call(l, "whoami", true) && l.value("ok", false); }, 20s);
  ASSERT_TRUE(who) << app.report_text();
  EXPECT_EQ((*who)["value"]["userId"], stack.user_id(me));
  EXPECT_FALSE(app.wait_for([](const json& l) { return is_call(l, "qr_begin", true); }, 0ms)) << "no sign-in was asked for";

  // The other user, on a device of the independent client, makes an encrypted direct room
  // with us and writes in it once our application has joined it.
  auto tokens = stack.control("POST", "token", {{"user", maker}});
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  using mvx::matrix::e2ee::interop::JsPeer;
  auto peer = JsPeer::start(Context::background().with_timeout(Millis(180000)), stack.homeserver_url, "dm-peer");
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  auto logged_in = (*peer)->call(ctx(), "login", {{"access_token", (*tokens)["access_token"]}});
  ASSERT_TRUE(logged_in.ok()) << logged_in.error().message << "\n" << (*peer)->stderr_tail();
  const std::string secret_name = "Шифр " + maker;
  auto dm = (*peer)->call(ctx(), "create_room",
                          {{"encrypted", true}, {"is_direct", true}, {"name", secret_name}, {"invite", {stack.user_id(me)}}});
  ASSERT_TRUE(dm.ok()) << dm.error().message << "\n" << (*peer)->stderr_tail();
  const std::string dm_id = (*dm)["room_id"];
  ASSERT_TRUE(app.wait_for([&](const json& l) { return lists_room(l, dm_id, secret_name); }, 90s)) << app.report_text();
  auto said = (*peer)->call(ctx(), "send_text", {{"room", dm_id}, {"body", "тайное слово"}});
  ASSERT_TRUE(said.ok()) << said.error().message << "\n" << (*peer)->stderr_tail();
  ASSERT_EQ(app.open_link("morvex://room/" + dm_id), 0);
  auto shown = app.wait_for(
      [&](const json& l) {
        const bool answer = is_call(l, "room_timeline_subscribe", true) && l.value("ok", false);
        const bool snapshot = l.value("event", "") == "timeline-snapshot" && l.contains("payload") &&
                              l["payload"].value("roomId", "") == dm_id;
        if (!answer && !snapshot) return false;
        const json& messages = answer ? l["value"] : l["payload"]["messages"];
        if (!messages.is_array()) return false;
        for (const json& m : messages)
          if (m.value("body", "") == "тайное слово" && !m.value("mine", true)) return true;
        return false;
      },
      90s);
  ASSERT_TRUE(shown) << "the encrypted message is not shown decrypted; report:\n" << app.report_text();

  // "Выйти из аккаунта" on the page. The access token the application holds now is the one
  // that must stop working.
  auto keychain = mvx::keychain::make_secret_service_keychain("raveda.quorvel.call.desktop");
  auto before = keychain->get(ctx(), "session-v1");
  ASSERT_TRUE(before.ok() && before->has_value()) << "no stored session before the sign-out";
  // The OAuth form of the stored session: {"client_id", "issuer", "token_endpoint", "user": {…}}.
  const json stored = json::parse(**before, nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored.contains("user") && stored["user"].contains("access_token"))
      << "the stored session is not an OAuth session with an access token";
  const json& held = stored["user"];
  const auto whoami_status = [&](const std::string& token) {
    mvx::http::Client http;
    mvx::http::Request req;
    req.url = stack.homeserver_url + "/_matrix/client/v3/account/whoami";
    req.bearer = token;
    req.fail_on_status = false;
    auto resp = http.send(ctx(), req);
    return resp.ok() ? resp->status : -1;
  };
  EXPECT_EQ(whoami_status(held["access_token"]), 200);
  const size_t seen = read_report(app.report()).size();
  ASSERT_EQ(app.open_link("morvex://selfcheck/signout"), 0);
  auto clicked = app.wait_for([](const json& l) { return is_selfcheck(l, [](const json& p) { return p.value("check", "") == "signout"; }); }, 30s);
  ASSERT_TRUE(clicked) << app.report_text();
  EXPECT_EQ((*clicked)["payload"]["shown"], true) << "the page shows \"Выйти из аккаунта\" while signed in";
  auto out = app.wait_for([](const json& l) { return is_call(l, "logout", true); }, 60s);
  ASSERT_TRUE(out) << app.report_text();
  EXPECT_EQ((*out)["value"], true) << *out;
  auto item = keychain->get(ctx(), "session-v1");
  ASSERT_TRUE(item.ok()) << item.error().message;
  EXPECT_TRUE(!item->has_value() || (*item)->empty()) << "the stored session is still there";
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "raveda.quorvel.call.desktop" / "matrix-store"));
  // The session is over on the homeserver too: its token is refused.
  EXPECT_EQ(whoami_status(held["access_token"]), 401) << "the signed-out session still works on the homeserver";
  // The page is on its sign-in screen: the device-code link starts a sign-in again.
  ASSERT_EQ(app.open_link("morvex://signin/device"), 0);
  EXPECT_TRUE(wait_after(app, seen, [](const json& l) { return is_call(l, "qr_begin", true) && l.value("ok", false); }, 30s))
      << app.report_text();
}

TEST(SigninE2E, DeviceCodeSignInThenTheRoomListShowsARoomOfAnotherUser) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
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
  auto first = std::make_unique<App>(home, std::vector<std::string>{}, /*inherit_bus=*/true);
  App& app = *first;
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

  // The composer has the focus once the room is open: the user types and presses Enter.
  ASSERT_TRUE(app.focus_main_window());
  ASSERT_EQ(app.xdotool({"type", "--delay", "30", "hello from the page"}), 0);
  ASSERT_EQ(app.xdotool({"key", "Return"}), 0);
  auto sent = app.wait_for([](const json& l) { return is_call(l, "send_message", true); }, 30s);
  ASSERT_TRUE(sent) << app.report_text();
  EXPECT_EQ((*sent)["ok"], true) << *sent;
  EXPECT_TRUE(received(api, room_id, maker_token, "hello from the page"));
  // Our message comes back into the open room as ours.
  auto mine = app.wait_for(
      [](const json& l) {
        if (l.value("event", "") != "timeline-snapshot" || !l.contains("payload")) return false;
        for (const json& m : l["payload"]["messages"])
          if (m.value("body", "") == "hello from the page" && m.value("mine", false)) return true;
        return false;
      },
      30s);
  EXPECT_TRUE(mine) << app.report_text();

  // A file: the button after the text field opens the system's file dialog, where the user
  // types the file's path; the page gets a token for it and sends it.
  const auto file = home / "report-e2e.txt";
  mvx::testutil::write_file(file, "the attached file\n");
  ASSERT_EQ(app.xdotool({"key", "Tab", "space"}), 0);
  ASSERT_TRUE(app.focus_dialog("the file dialog (\"Файл для отправки\")"));
  // Keys that reach the chooser before its widgets are realized are lost, and it completes the
  // typed name as it goes (an Enter may only take the completion): the path is typed into the
  // location field again, and Enter pressed again, until the page has its answer.
  auto answered = [](const json& l) { return is_call(l, "plugin:dialog|open", true); };
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (!app.wait_for(answered, 0ms) && std::chrono::steady_clock::now() < give_up) {
    // A chooser that closed has given its answer, which is on its way to the page.
    if (!app.focus_dialog("the file dialog", 5s)) continue;
    ASSERT_EQ(app.xdotool({"key", "ctrl+l", "ctrl+a"}), 0);
    ASSERT_EQ(app.xdotool({"type", "--delay", "30", file.string()}), 0);
    for (int i = 0; i < 2 && !app.wait_for(answered, 2s); ++i) ASSERT_EQ(app.xdotool({"key", "Return"}), 0);
  }
  auto attached = app.wait_for([](const json& l) { return is_call(l, "send_file_path", true); }, 30s);
  if (!attached) app.screenshot("/tmp/e2e-attach.png");
  ASSERT_TRUE(attached) << app.report_text();
  EXPECT_EQ((*attached)["ok"], true) << *attached;
  EXPECT_TRUE(received(api, room_id, maker_token, "report-e2e.txt"));

  // From the text field (the focus is back there), Shift+Tab reaches the 👍 of the newest
  // message once the page lists the file, as sent, last: Space reacts; Shift+Tab again is its
  // "Ответить" (the list drawn again with the reaction keeps the focus on the 👍): Space, and
  // the next message answers it.
  auto is_file = [](const json& m) {
    return m.value("fileName", "") == "report-e2e.txt" && m.value("id", "").starts_with("$");
  };
  ASSERT_TRUE(app.wait_for([&](const json& l) { return newest_shown(l, is_file); }, 60s)) << app.report_text();
  ASSERT_TRUE(app.focus_main_window());
  ASSERT_EQ(app.xdotool({"key", "shift+Tab", "space"}), 0);
  auto reacted = app.wait_for([](const json& l) { return is_call(l, "send_reaction", true); }, 30s);
  ASSERT_TRUE(reacted) << app.report_text();
  EXPECT_EQ((*reacted)["ok"], true) << *reacted;
  auto liked = app.wait_for([&](const json& l) {
    // The report writes values under "key" redacted, the reaction's among them: our own
    // reaction on the file is what shows that the 👍 was taken.
    return newest_shown(l, [&](const json& m) {
      if (!is_file(m) || !m.contains("reactions") || !m["reactions"].is_array()) return false;
      for (const auto& r : m["reactions"])
        if (r.is_object() && r.value("mine", false) && r.value("count", 0) >= 1) return true;
      return false;
    });
  }, 60s);
  ASSERT_TRUE(liked) << app.report_text();
  // The click puts the focus in the text field before the page takes the next keys.
  ASSERT_EQ(app.xdotool({"key", "shift+Tab", "space"}), 0);
  ASSERT_EQ(app.xdotool({"type", "--delay", "30", "a reply from the page"}), 0);
  ASSERT_EQ(app.xdotool({"key", "Return"}), 0);
  auto replied = app.wait_for([](const json& l) { return is_call(l, "send_reply", true); }, 30s);
  if (!replied) app.screenshot("/tmp/e2e-reply.png");
  ASSERT_TRUE(replied) << app.report_text();
  EXPECT_EQ((*replied)["ok"], true) << *replied;
  auto reply = received(api, room_id, maker_token, [](const json& c) {
    return c.value("body", "").find("a reply from the page") != std::string::npos && c.contains("m.relates_to") &&
           c["m.relates_to"].contains("m.in_reply_to");
  });
  EXPECT_TRUE(reply) << "the other user receives it as a reply";
  // The reaction and the reply are both on the file, the newest message when they were made.
  auto file_event = received(api, room_id, maker_token, [](const json& c) { return c.value("body", "") == "report-e2e.txt"; });
  ASSERT_TRUE(file_event);
  const std::string file_id = (*file_event)["event_id"];
  EXPECT_TRUE(received(api, room_id, maker_token, [&](const json& c) {
    return c.contains("m.relates_to") && c["m.relates_to"].value("rel_type", "") == "m.annotation" &&
           c["m.relates_to"].value("event_id", "") == file_id && c["m.relates_to"].value("key", "") == "👍";
  }));
  if (reply) {
    EXPECT_EQ((*reply)["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], file_id);
  }

  // The session is in the keychain (the Secret Service of the test's bus), the client store
  // in the data folder.
  auto keychain = mvx::keychain::make_secret_service_keychain("raveda.quorvel.call.desktop");
  const auto stored_session = [&] {
    auto item = keychain->get(ctx(), "session-v1");
    EXPECT_TRUE(item.ok()) << item.error().message;
    return item.ok() && item->has_value() ? **item : std::string();
  };
  EXPECT_NE(stored_session().find(stack->user_id(me)), std::string::npos) << "the stored session names the user";
  const auto store_dir = home / "data" / "raveda.quorvel.call.desktop" / "matrix-store";
  EXPECT_TRUE(std::filesystem::is_directory(store_dir));

  // A restart asked for by the page while signed in: the new image restores the session and
  // lists the room without a sign-in.
  size_t seen = read_report(app.report()).size();
  ASSERT_EQ(app.open_link("morvex://selfcheck/restart"), 0);
  auto restart = app.wait_for([](const json& l) { return is_call(l, "plugin:process|restart", true); }, 30s);
  ASSERT_TRUE(restart) << app.report_text();
  EXPECT_EQ((*restart)["ok"], true) << *restart;
  auto back = wait_after(app, seen, [](const json& l) { return is_call(l, "ensure_session", true); }, 90s);
  ASSERT_TRUE(back) << app.report_text();
  EXPECT_EQ((*back)["value"], true) << *back;
  EXPECT_TRUE(wait_after(app, seen, [&](const json& l) { return lists_room(l, room_id, room_name); }, 90s))
      << app.report_text();

  // Quit through the window's menu (F10 opens it; its last item is "Завершить"): status 0.
  // Keys that come before the menu has opened are lost on a loaded machine: the menu is closed
  // and opened again until the application has ended.
  int quit = -1;
  for (int attempt = 0; attempt < 3 && quit < 0; ++attempt) {
    ASSERT_TRUE(app.focus_main_window());
    ASSERT_EQ(app.xdotool({"key", "F10"}), 0);
    std::this_thread::sleep_for(500ms);
    (void)app.xdotool({"key", "Up", "Return"});  // fails once the display is gone
    quit = app.wait_exit(15s);
    if (quit < 0) (void)app.xdotool({"key", "Escape", "Escape"});
  }
  if (quit < 0) app.screenshot("/tmp/e2e-quit.png");
  EXPECT_EQ(quit, 0) << "the application did not quit through its menu";
  first.reset();

  returning_user(*stack, home, me, maker, room_id, room_name);
}



// The page's sign-in by phone: the user types the number, then the code sent to it, into the
// window; the session starts and syncs.
TEST(SigninE2E, PhoneSignInFromThePage) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under with-demo-stack.sh";
  auto stack = mvx::testutil::DelegatedStack::from_env();
  ASSERT_TRUE(stack.ok()) << stack.error().message;
  const std::string me = mvx::testutil::unique_localpart("phone");
  ASSERT_TRUE(post_json(stack->homeserver_url + "/_synapse/mas/provision_user", {{"localpart", me}}, stack->secret).ok());
  const std::string number = "+79001234567";
  ASSERT_TRUE(stack->control("POST", "phone/users", {{"phone", number}, {"user", me}, {"code", "4321"}}).ok());

  mvx::testutil::TempDir home;
  std::filesystem::create_directories(home / "config" / "raveda.quorvel.call.desktop");
  mvx::testutil::write_file(home / "config" / "raveda.quorvel.call.desktop" / "settings.json",
                            json{{"homeserverUrl", stack->homeserver_url},
                                 {"authOrigin", stack->standin_url},
                                 {"mailOrigin", stack->standin_url}}  // the phone-login backend
                                .dump());
  App app(home, {}, /*inherit_bus=*/true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_for([](const json& l) { return is_call(l, "ensure_session", true); }, 30s)) << app.report_text();

  ASSERT_EQ(app.open_link("morvex://signin/phone"), 0);
  // The link reaches the page, which shows the phone form and focuses the number field.
  ASSERT_TRUE(app.wait_for([](const json& l) {
    return l.value("kind", "") == "event" && l.value("event", "") == "deep-link" &&
           l.value("payload", json()).dump().find("morvex://signin/phone") != std::string::npos;
  }, 30s)) << app.report_text();
  ASSERT_TRUE(app.focus_main_window());
  ASSERT_EQ(app.xdotool({"type", "--delay", "30", number}), 0);
  ASSERT_EQ(app.xdotool({"key", "Return"}), 0);
  auto started = app.wait_for([](const json& l) { return is_call(l, "phone_login_start", true); }, 30s);
  if (!started) app.screenshot("/tmp/e2e-phone.png");
  ASSERT_TRUE(started) << app.report_text();
  ASSERT_EQ((*started)["ok"], true) << *started;
  EXPECT_EQ((*started)["value"]["codeLength"], 4);
  ASSERT_EQ(app.xdotool({"type", "--delay", "30", "4321"}), 0);
  ASSERT_EQ(app.xdotool({"key", "Return"}), 0);
  auto verified = app.wait_for([](const json& l) { return is_call(l, "phone_login_verify", true); }, 30s);
  ASSERT_TRUE(verified) << app.report_text();
  ASSERT_EQ((*verified)["ok"], true) << *verified;
  auto synced = app.wait_for([](const json& l) { return is_call(l, "start_sync", true); }, 30s);
  ASSERT_TRUE(synced) << app.report_text();
  EXPECT_EQ((*synced)["ok"], true) << *synced;
  auto who = app.wait_for([](const json& l) { return is_call(l, "whoami", true) && l.value("ok", false); }, 20s);
  ASSERT_TRUE(who) << app.report_text();
  EXPECT_EQ((*who)["value"]["userId"], stack->user_id(me));
}

}  // namespace
