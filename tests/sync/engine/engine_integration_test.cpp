// start_sync against the test homeserver, through the dispatcher, with both engines: what the
// UI hears ("synced", "synced-rooms", "sync-alive", "typing", "room-redaction",
// "reaction-notify", "session-expired"), the invite policy, and the engine's binding to its
// client.
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"
#include "sync/engine.h"
#include "sync/invites.h"

namespace mvx::sync {
namespace {

using namespace std::chrono_literals;
using matrix::tesths::sign_in_new_user;
using matrix::tesths::test_ctx;
using OJson = nlohmann::ordered_json;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class EngineIntegration : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (raw())
      ::setenv("MORVEX_USE_RLS", "0", 1);
    else
      ::unsetenv("MORVEX_USE_RLS");
    set_engine_timings({.heartbeat_period = 200ms,
                        .health_poll = 300ms,
                        .invite_sweep_period = 1h,
                        .backoff_unit = 100ms,
                        .service_poll_timeout = 1500ms,
                        .raw_poll_timeout = 1500ms,
                        .request_deadline = 20s});
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    m_alice = sign_in_new_user(m_hs, m_dir_a.path(), "alice");
    m_bob = sign_in_new_user(m_hs, m_dir_b.path(), "bob");
    ASSERT_TRUE(m_alice.client && m_bob.client);
    session::set_client(h.state, m_alice.client);
  }

  void TearDown() override {
    shutdown_sync(h.state);
    session::set_client(h.state, nullptr);
    if (m_alice.client) forget_client_sync(m_alice.client.get());
  }

  bool raw() const { return GetParam(); }
  std::string alice() const { return m_alice.user.user_id; }
  std::string bob() const { return m_bob.user.user_id; }

  std::vector<shell::EmittedEvent> events(std::string_view name) {
    std::vector<shell::EmittedEvent> out;
    for (auto& e : h.shell.events())
      if (e.event == name) out.push_back(std::move(e));
    return out;
  }
  size_t count(std::string_view name) { return events(name).size(); }
  bool heard(std::string_view name, const std::function<bool(const shell::Json&)>& match,
             std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          for (const auto& e : events(name))
            if (match(e.payload)) return true;
          return false;
        },
        limit);
  }

  void start() {
    auto a = h.call("start_sync");
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_TRUE(a.value.is_null());
  }

  std::shared_ptr<matrix::sync::RoomStore> alice_rooms() {
    auto rooms = rooms_for(test_ctx(), m_alice.client);
    EXPECT_TRUE(rooms.ok());
    return rooms.ok() ? *rooms : nullptr;
  }

  // As the room's creator (Bob unless told otherwise) sees it.
  std::string membership_of(const std::string& room, const std::string& user, matrix::Client* viewer = nullptr) {
    auto r = (viewer ? *viewer : *m_bob.client).request(test_ctx(), "GET",
                                   {"_matrix", "client", "v3", "rooms", room, "state", "m.room.member", user});
    return r.ok() ? matrix::string_member(*r, "membership").value_or("") : "";
  }

  // Bob makes a room and invites Alice; the auto-join answers for her.
  std::string invite_alice(matrix::Client& inviter, const std::string& name, bool direct = false) {
    matrix::CreateRoomOptions opts;
    opts.name = name;
    opts.preset = matrix::RoomPreset::PrivateChat;
    opts.is_direct = direct;
    opts.invite = {*matrix::UserId::parse(alice())};
    auto room = matrix::create_room(test_ctx(), inviter, opts);
    EXPECT_TRUE(room.ok()) << room.error().message;
    return room.ok() ? room->str() : "";
  }

  std::string shared_room() {
    std::string room = invite_alice(*m_bob.client, "shared");
    EXPECT_TRUE(eventually([&] { return membership_of(room, alice()) == "join"; })) << "alice did not auto-join";
    return room;
  }

  // Revokes the token Alice's client holds, from another device's view of the same session.
  void revoke_alice_token(const std::filesystem::path& dir) {
    auto other = matrix::tesths::make_client(m_hs.base_url, dir);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->restore_session(test_ctx(), *m_alice.client->session()).ok());
    ASSERT_TRUE(other->logout(test_ctx()).ok());
  }

  // In a TLS run: Alice's client reached the front through the product's HTTP/2 path, the
  // request of her message `txn` in `room` and her engine's sync requests on one connection.
  // The front logs a request once its stream has closed, which may come after the client has
  // read the answer: the lines are waited for.
  void expect_alice_on_one_http2_connection(const std::string& room, const std::string& txn) {
    std::vector<matrix::tesths::FrontRequest> all;
    std::set<std::string> conns;
    eventually([&] {
      all = matrix::tesths::tls_front_requests(m_hs, "/");
      conns.clear();
      for (const auto& r : all)
        if (r.path.ends_with(room + "/send/m.room.message/" + txn)) conns.insert(r.connection);
      for (const auto& r : all)
        if (conns.contains(r.connection) && r.path.ends_with("/sync")) return true;
      return false;
    });
    ASSERT_EQ(conns.size(), 1u) << "alice's message was not seen once at the TLS front";
    size_t syncs = 0;
    for (const auto& r : all) {
      if (!conns.contains(r.connection)) continue;
      EXPECT_TRUE(r.ours_h2()) << r.protocol << " " << r.method << " " << r.path << " \"" << r.accept_encoding << "\"";
      if (r.path.ends_with("/sync")) ++syncs;
    }
    EXPECT_GT(syncs, 0u) << "no sync request of alice's engine on her connection";
  }

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  testutil::TempDir m_dir_a, m_dir_b, m_dir_c, m_dir_x;
  matrix::tesths::SignedIn m_alice, m_bob;
};

TEST_P(EngineIntegration, MessagesTypingRedactionsAndReactionsReachTheUi) {
  start();
  ASSERT_TRUE(eventually([&] { return count("synced") > 0; })) << "no synced";
  EXPECT_TRUE(eventually([&] { return count("sync-alive") > 0; })) << "no heartbeat";
  // A second start while sync runs starts nothing.
  start();

  std::string room = shared_room();
  auto rid = *matrix::RoomId::parse(room);
  auto sent = matrix::send_text(test_ctx(), *m_bob.client, rid, "t1", "hello alice");
  ASSERT_TRUE(sent.ok());
  auto rooms = alice_rooms();
  ASSERT_TRUE(eventually([&] {
    auto r = rooms->room(room);
    return r && r->info().latest_event && matrix::string_member(*r->info().latest_event, "event_id") == sent->str();
  })) << "alice's room list did not follow";
  if (raw()) {
    EXPECT_TRUE(heard("synced-rooms", [&](const shell::Json& p) {
      return p.is_array() && std::find(p.begin(), p.end(), shell::Json(room)) != p.end();
    }));
  } else {
    EXPECT_EQ(count("synced-rooms"), 0u);
  }
  for (const auto& e : events("synced")) EXPECT_TRUE(e.payload.is_null());
  for (const auto& e : events("sync-alive")) EXPECT_TRUE(e.payload.is_null());

  // Typing: Bob's name, then nobody once he stops.
  auto typing = [&](bool on) {
    auto r = m_bob.client->request(test_ctx(), "PUT", {"_matrix", "client", "v3", "rooms", room, "typing", bob()}, {},
                                   matrix::Json{{"typing", on}, {"timeout", 20000}});
    ASSERT_TRUE(r.ok()) << r.error().message;
  };
  typing(true);
  const std::string bob_name = m_bob.user.localpart;
  EXPECT_TRUE(heard("typing", [&](const shell::Json& p) {
    return p.dump() == OJson{{"room_id", room}, {"names", {bob_name}}}.dump();
  })) << "no typing";
  typing(false);
  EXPECT_TRUE(heard("typing", [&](const shell::Json& p) {
    return p.dump() == OJson{{"room_id", room}, {"names", OJson::array()}}.dump();
  }));

  // Redaction.
  ASSERT_TRUE(matrix::redact_event(test_ctx(), *m_bob.client, rid, *sent, "r1").ok());
  EXPECT_TRUE(heard("room-redaction", [&](const shell::Json& p) {
    return p.dump() == OJson{{"roomId", room}, {"redacts", sent->str()}}.dump();
  }));

  // Reactions: a forged one (Bob's own message, claiming it is Alice's) is dropped; the real
  // one to Alice's message is told.
  auto mine = matrix::send_text(test_ctx(), *m_alice.client, rid, "a1", "my message");
  auto his = matrix::send_text(test_ctx(), *m_bob.client, rid, "t2", "his message");
  ASSERT_TRUE(mine.ok() && his.ok());
  auto react = [&](const std::string& txn, const std::string& target, const std::string& key) {
    auto r = matrix::send_message_event(test_ctx(), *m_bob.client, rid, "raveda.quorvel.reaction.v1", txn,
                                        matrix::Json{{"key", key}, {"target_event_id", target}, {"target_sender", alice()}});
    ASSERT_TRUE(r.ok());
  };
  react("x1", his->str(), "forged");
  react("x2", mine->str(), "👍");
  EXPECT_TRUE(heard("reaction-notify", [&](const shell::Json& p) {
    return p.dump() == OJson{{"roomId", room}, {"reactor", bob_name}, {"key", "👍"}, {"targetEventId", mine->str()}}.dump();
  })) << "no reaction-notify";
  std::this_thread::sleep_for(500ms);
  for (const auto& e : events("reaction-notify")) EXPECT_NE(e.payload.value("key", ""), "forged");
  if (matrix::tesths::tls_run()) expect_alice_on_one_http2_connection(room, "a1");
}

TEST_P(EngineIntegration, DeadTokenExpiresTheSessionOnce) {
  start();
  ASSERT_TRUE(eventually([&] { return count("synced") > 0; }));
  revoke_alice_token(m_dir_x.path());
  EXPECT_TRUE(eventually([&] { return count("session-expired") > 0; })) << "no session-expired";
  EXPECT_TRUE(eventually([&] { return !sync_running(h.state); })) << "the engine kept going";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count("session-expired"), 1u);
  EXPECT_TRUE(events("session-expired")[0].payload.is_null());
}

TEST_P(EngineIntegration, AQuickReSignInStopsTheOldEngine) {
  start();
  ASSERT_TRUE(eventually([&] { return count("synced") > 0; }));
  auto rooms = alice_rooms();
  const size_t handlers = rooms->handlers().size();
  EXPECT_EQ(handlers, 5u);

  // A new sign-in of the same user: teardown clears the flag, a new client goes in.
  auto second = matrix::tesths::make_client(m_hs.base_url, m_dir_x.path());
  ASSERT_TRUE(second && second->login_password(test_ctx(), m_alice.user.localpart, m_alice.user.password).ok());
  *h.state.sync_running.lock() = false;
  session::set_client(h.state, second);
  start();
  const size_t before = count("synced");
  // The old client's token dies: its engine, bound to the old nonce, must not tell the UI.
  revoke_alice_token(m_dir_b.path() / "revoke");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count("session-expired"), 0u);
  EXPECT_TRUE(sync_running(h.state));
  EXPECT_TRUE(eventually([&] { return count("synced") > before; }));
  EXPECT_EQ(rooms->handlers().size(), handlers);
  shutdown_sync(h.state);
  forget_client_sync(second.get());
}

TEST_P(EngineIntegration, HandlersAreRegisteredOncePerClient) {
  start();
  ASSERT_TRUE(eventually([&] { return count("synced") > 0; }));
  auto rooms = alice_rooms();
  EXPECT_EQ(rooms->handlers().size(), 5u);
  shutdown_sync(h.state);
  EXPECT_FALSE(sync_running(h.state));
  start();
  EXPECT_EQ(rooms->handlers().size(), 5u);
  std::string room = shared_room();
  auto typing = m_bob.client->request(test_ctx(), "PUT", {"_matrix", "client", "v3", "rooms", room, "typing", bob()},
                                      {}, matrix::Json{{"typing", true}, {"timeout", 20000}});
  ASSERT_TRUE(typing.ok());
  auto is_bob = [&](const shell::Json& p) { return p.value("room_id", "") == room && p["names"].size() == 1; };
  ASSERT_TRUE(heard("typing", is_bob));
  std::this_thread::sleep_for(500ms);
  size_t n = 0;
  for (const auto& e : events("typing")) n += is_bob(e.payload) ? 1 : 0;
  EXPECT_EQ(n, 1u) << "a duplicated handler";
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineIntegration, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Raw" : "SyncService"; });

// The invite policy, decided live by the handler.
class InvitePolicyIntegration : public EngineIntegration {};

TEST_P(InvitePolicyIntegration, PolicyTable) {
  auto carol = sign_in_new_user(m_hs, m_dir_c.path(), "carol");
  ASSERT_TRUE(carol.client);
  start();
  ASSERT_TRUE(eventually([&] { return count("synced") > 0; }));
  auto rooms = alice_rooms();
  auto set_alice = [&](std::string_view type, const matrix::Json& content) {
    ASSERT_TRUE(matrix::set_account_data(test_ctx(), *m_alice.client, type, content).ok());
    session::account_data_absent_reset();
    // The decision reads the local copy first: wait until sync has brought the new one.
    ASSERT_TRUE(eventually([&] { return rooms->global_account_data(type) == content; }));
  };
  auto settled = [&](const std::string& room, const std::string& want, matrix::Client* viewer = nullptr) {
    return eventually([&] { return membership_of(room, alice(), viewer) == want; });
  };

  // No policy at all: everybody.
  EXPECT_TRUE(settled(invite_alice(*m_bob.client, "no policy"), "join"));

  set_alice("raveda.quorvel.privacy.group_invites", {{"mode", "nobody"}});
  EXPECT_TRUE(settled(invite_alice(*m_bob.client, "nobody"), "leave"));
  // A direct invitation is accepted whatever the policy, and recorded in m.direct.
  std::string dm = invite_alice(*m_bob.client, "dm", /*direct=*/true);
  EXPECT_TRUE(settled(dm, "join"));
  EXPECT_TRUE(eventually([&] {
    auto direct = matrix::get_account_data(test_ctx(), *m_alice.client, "m.direct");
    return direct.ok() && *direct && (**direct).contains(bob()) &&
           std::find((**direct)[bob()].begin(), (**direct)[bob()].end(), matrix::Json(dm)) != (**direct)[bob()].end();
  }));

  // Contacts: Bob shares a room with Alice now, Carol does not.
  set_alice("raveda.quorvel.privacy.group_invites", {{"mode", "contacts"}});
  EXPECT_TRUE(settled(invite_alice(*m_bob.client, "contacts bob"), "join"));
  EXPECT_TRUE(settled(invite_alice(*carol.client, "contacts carol"), "leave", carol.client.get()));

  // Everybody, but Bob is ignored: refused, even when he calls the room direct. Synapse itself
  // hides invitations from users ignored at the time, so the ignore list here is one the
  // homeserver does not know about (an ignore that reached this device first).
  set_alice("raveda.quorvel.privacy.group_invites", {{"mode", "everybody"}});
  const std::string ignored = matrix::Json{{"ignored_users", {{bob(), matrix::Json::object()}}}}.dump();
  session::set_local_account_data_reader(
      [ignored](const Context&, matrix::Client& client, std::string_view type) -> Result<session::AccountDataContent> {
        if (type == "m.ignored_user_list") return session::AccountDataContent{ignored};
        auto cs = existing_client_sync(&client);
        auto content = cs ? cs->rooms->global_account_data(type) : std::nullopt;
        return content ? session::AccountDataContent{content->dump()} : session::AccountDataContent{};
      });
  EXPECT_TRUE(settled(invite_alice(*carol.client, "everybody carol"), "join", carol.client.get()));
  EXPECT_TRUE(settled(invite_alice(*m_bob.client, "ignored group"), "leave"));
  EXPECT_TRUE(settled(invite_alice(*m_bob.client, "ignored direct", /*direct=*/true), "leave"));
  install_local_account_data_reader();
}

INSTANTIATE_TEST_SUITE_P(Engines, InvitePolicyIntegration, ::testing::Values(false),
                         [](const auto&) { return std::string("SyncService"); });

}  // namespace
}  // namespace mvx::sync
