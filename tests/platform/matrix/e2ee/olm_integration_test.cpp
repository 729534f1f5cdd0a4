// Our own devices on the test homeserver: key upload, device lists, Olm-encrypted to-device
// messages through a real /sync, one-time key exhaustion, and persistence across a reopen.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/e2ee_devices.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/machine.h"

namespace mvx::matrix::e2ee {
namespace {

using tesths::test_ctx;

struct Recorder final : ToDeviceHandler {
  void on_to_device(const Context&, const ToDeviceEvent& ev) override {
    std::lock_guard g(mu);
    events.push_back(ev);
  }
  std::vector<ToDeviceEvent> take() {
    std::lock_guard g(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<ToDeviceEvent> events;
};

// One device: a client, its machine, and a /sync loop feeding the machine's hook.
struct Device {
  std::shared_ptr<Client> client;
  std::shared_ptr<OlmMachine> machine;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  testdev::ManualSync sync;

  void open() {
    auto m = OlmMachine::open(test_ctx(), client);
    ASSERT_TRUE(m.ok()) << m.error().message;
    machine = *m;
    machine->add_handler("m.test.*", recorder);
  }
  // One v3 /sync round handed to the hook, then waits for the machine to route it.
  void sync_once() {
    auto st = sync.sync_once(test_ctx(), *client, *machine);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  // Syncs until `n` test events arrived (or a few seconds passed).
  std::vector<ToDeviceEvent> receive(size_t n) {
    std::vector<ToDeviceEvent> got;
    for (int i = 0; i < 30 && got.size() < n; ++i) {
      sync_once();
      auto more = recorder->take();
      got.insert(got.end(), more.begin(), more.end());
      if (got.size() < n) (void)Context::background().sleep_for(std::chrono::milliseconds(200));
    }
    return got;
  }
};

class OlmIntegrationTest : public tesths::HomeserverTest {
 protected:
  Device signed_in(const std::string& prefix, const std::string& dir) {
    Device d;
    auto s = testdev::new_user(test_ctx(), m_hs, m_tmp.path() / dir, prefix);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    if (!s.ok()) return d;
    d.client = s->client;
    m_users[prefix] = s->user;
    return d;
  }
  std::shared_ptr<Client> second_login(const tesths::TestUser& user, const std::string& dir) {
    auto c = testdev::login_device(test_ctx(), m_hs, user, m_tmp.path() / dir);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    return c.ok() ? *c : nullptr;
  }
  // Two devices of a new user with their keys up; `a2_dev` is a2 as a1's directory has it
  // (unset when that failed).
  void own_pair(const std::string& prefix, Device& a1, Device& a2, std::optional<DeviceInfo>& a2_dev) {
    a1 = signed_in(prefix, "a1");
    ASSERT_TRUE(a1.client);
    a1.open();
    ASSERT_TRUE(a1.machine && a1.machine->ensure_keys_uploaded(test_ctx()).ok());
    a1.sync_once();
    a2.client = second_login(m_users[prefix], "a2");
    ASSERT_TRUE(a2.client);
    a2.open();
    ASSERT_TRUE(a2.machine && a2.machine->ensure_keys_uploaded(test_ctx()).ok());
    for (int i = 0; i < 20 && !a2_dev; ++i) {
      a1.sync_once();
      std::vector<DeviceInfo> known = a1.machine->devices(test_ctx(), a1.machine->user_id()).value_or(std::vector<DeviceInfo>{});
      for (const auto& d : known)
        if (d.device_id == a2.machine->device_id()) a2_dev = d;
      if (!a2_dev) (void)Context::background().sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::map<std::string, tesths::TestUser> m_users;
};

// The server's count of this device's signed_curve25519 one-time keys (an empty upload answers it).
int64_t server_otk_count(Client& client) {
  auto answer = client.request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, Json::object());
  EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
  if (!answer.ok()) return -1;
  const Json* counts = object_member(*answer, "one_time_key_counts");
  return counts ? int_member(*counts, "signed_curve25519").value_or(0) : 0;
}

std::optional<DeviceInfo> find(const std::vector<DeviceInfo>& ds, const std::string& id) {
  for (const auto& d : ds)
    if (d.device_id == id) return d;
  return std::nullopt;
}

TEST_F(OlmIntegrationTest, TwoUsersExchangeEncryptedToDeviceMessagesAndSurviveReopen) {
  Device a = signed_in("olma", "a");
  Device b = signed_in("olmb", "b");
  ASSERT_TRUE(a.client && b.client);
  a.open();
  b.open();
  ASSERT_TRUE(a.machine && b.machine);
  ASSERT_TRUE(a.machine->ensure_keys_uploaded(test_ctx()).ok());
  ASSERT_TRUE(b.machine->ensure_keys_uploaded(test_ctx()).ok());
  b.sync_once();  // B learns its counts and tops up
  auto counts = b.client->request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, Json::object());
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->value("/one_time_key_counts/signed_curve25519"_json_pointer, 0),
            static_cast<int64_t>(crypto::Account::create()->max_number_of_one_time_keys() / 2));

  // The server has B's keys as B signed them, and A's directory holds B's device.
  std::string b_user = b.machine->user_id();
  ASSERT_TRUE(a.machine->ensure_fresh(test_ctx(), {b_user}).ok());
  auto b_devices = a.machine->devices(test_ctx(), b_user);
  ASSERT_TRUE(b_devices.ok());
  auto b_dev = find(*b_devices, b.machine->device_id());
  ASSERT_TRUE(b_dev);
  EXPECT_EQ(b_dev->curve25519, b.machine->curve25519());
  EXPECT_EQ(b_dev->ed25519, b.machine->ed25519());

  std::atomic<int> changed{0};
  b.machine->on_keys_changed([&](const std::string&) { ++changed; });
  ASSERT_TRUE(b.machine->ensure_fresh(test_ctx(), {a.machine->user_id()}).ok());
  EXPECT_GE(changed.load(), 1);

  auto failures = a.machine->send_encrypted(test_ctx(), {*b_dev}, "m.test.olm", Json{{"n", 1}});
  ASSERT_TRUE(failures.ok()) << failures.error().message;
  EXPECT_TRUE(failures->empty());
  auto got = b.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "m.test.olm");
  EXPECT_EQ(got[0].content, (Json{{"n", 1}}));
  EXPECT_TRUE(got[0].encrypted);
  EXPECT_EQ(got[0].sender, a.machine->user_id());
  ASSERT_TRUE(got[0].sender_device);
  EXPECT_EQ(got[0].sender_device->device_id, a.machine->device_id());

  // Reopen B on the same store: same identity, and A's session still reaches it.
  std::string curve = b.machine->curve25519(), ed = b.machine->ed25519();
  b.machine->close();
  b.machine.reset();
  auto session = b.client->session();
  ASSERT_TRUE(session);
  b.client.reset();
  b.client = tesths::make_client(m_hs.base_url, m_tmp.path() / "b");
  ASSERT_TRUE(b.client);
  ASSERT_TRUE(b.client->restore_session(test_ctx(), *session).ok());
  b.open();
  ASSERT_TRUE(b.machine);
  EXPECT_EQ(b.machine->curve25519(), curve);
  EXPECT_EQ(b.machine->ed25519(), ed);
  ASSERT_TRUE(a.machine->send_encrypted(test_ctx(), {*b_dev}, "m.test.olm", Json{{"n", 2}}).ok());
  got = b.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, (Json{{"n", 2}}));

  // And B answers over the same session pair.
  auto a_dev = b.machine->device(test_ctx(), a.machine->user_id(), a.machine->device_id());
  ASSERT_TRUE(a_dev.ok() && a_dev->has_value());
  ASSERT_TRUE(b.machine->send_encrypted(test_ctx(), {**a_dev}, "m.test.reply", Json::object()).ok());
  got = a.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "m.test.reply");
}

TEST_F(OlmIntegrationTest, TwoDevicesOfOneUserAndNoOlmWhenKeysRunOut) {
  Device a1 = signed_in("olmself", "a1");
  ASSERT_TRUE(a1.client);
  const auto user = m_users["olmself"];
  a1.open();
  ASSERT_TRUE(a1.machine);
  ASSERT_TRUE(a1.machine->ensure_keys_uploaded(test_ctx()).ok());
  a1.sync_once();  // the initial sync; changes come with the next ones

  Device a2;
  a2.client = second_login(user, "a2");
  ASSERT_TRUE(a2.client);
  a2.open();
  ASSERT_TRUE(a2.machine);
  ASSERT_NE(a1.machine->device_id(), a2.machine->device_id());
  ASSERT_TRUE(a2.machine->ensure_keys_uploaded(test_ctx()).ok());

  // Our own user is tracked from the start: the change sync reports makes a1 query again.
  std::optional<DeviceInfo> a2_dev;
  for (int i = 0; i < 20 && !a2_dev; ++i) {
    a1.sync_once();
    a2_dev = find(*a1.machine->devices(test_ctx(), user.user_id), a2.machine->device_id());
    if (!a2_dev) (void)Context::background().sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(a2_dev);
  ASSERT_TRUE(a1.machine->send_encrypted(test_ctx(), {*a2_dev}, "m.test.self", Json{{"x", "y"}}).ok());
  auto got = a2.receive(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].sender_device);
  EXPECT_EQ(got[0].sender_device->device_id, a1.machine->device_id());

  // A third device publishes its device keys and two one-time keys but no fallback key; once
  // both are claimed there is nothing left to start a session with.
  auto c3 = second_login(user, "a3");
  ASSERT_TRUE(c3);
  auto acct = crypto::Account::create();
  ASSERT_TRUE(acct.ok());
  ASSERT_TRUE(acct->generate_one_time_keys(2).ok());
  std::string dev3 = *c3->device_id();
  Json upload = {{"device_keys", acct->device_keys(user.user_id, dev3).value()},
                 {"one_time_keys", acct->signed_one_time_keys(user.user_id, dev3).value()}};
  ASSERT_TRUE(c3->request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, upload).ok());
  Json claim = {{"one_time_keys", {{user.user_id, {{dev3, "signed_curve25519"}}}}}};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(c3->request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "claim"}, {}, claim).ok());

  std::optional<DeviceInfo> d3;
  for (int i = 0; i < 20 && !d3; ++i) {
    a1.sync_once();
    d3 = find(*a1.machine->devices(test_ctx(), user.user_id), dev3);
    if (!d3) (void)Context::background().sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(d3);
  auto failures = a1.machine->send_encrypted(test_ctx(), {*d3, *a2_dev}, "m.test.self", Json::object());
  ASSERT_TRUE(failures.ok()) << failures.error().message;
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].device.device_id, dev3);
  EXPECT_EQ((*failures)[0].code, "m.no_olm");
  EXPECT_EQ(a2.receive(1).size(), 1u);  // the device with a session still got it
}

TEST_F(OlmIntegrationTest, ConcurrentSendsClaimOneOneTimeKeyPerDevice) {
  Device a1, a2;
  std::optional<DeviceInfo> a2_dev;
  own_pair("olmclaim", a1, a2, a2_dev);
  ASSERT_TRUE(a2_dev);
  int64_t before = server_otk_count(*a2.client);
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] {
      if (a1.machine->send_encrypted(test_ctx(), {*a2_dev}, "m.test.race", Json{{"i", i}}).ok()) ++ok;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server_otk_count(*a2.client), before - 1);
  EXPECT_EQ(a2.receive(4).size(), 4u);
}

// Fails the first `failures` events it is handed (as a handler whose store write failed).
struct FlakyHandler final : ToDeviceHandler {
  explicit FlakyHandler(int f) : failures(f) {}
  void on_to_device(const Context&, const ToDeviceEvent&) override {}
  Status handle_to_device(const Context&, const ToDeviceEvent& ev) override {
    std::lock_guard g(mu);
    if (failures > 0) {
      --failures;
      return Error("disk full");
    }
    events.push_back(ev);
    return ok_status();
  }
  std::mutex mu;
  int failures;
  std::vector<ToDeviceEvent> events;
};

TEST_F(OlmIntegrationTest, AToDeviceEventWhoseHandlingFailedComesAgainInTheRunAndAfterARestart) {
  Device a1, a2;
  std::optional<DeviceInfo> a2_dev;
  own_pair("olmflaky", a1, a2, a2_dev);
  ASSERT_TRUE(a2_dev);
  auto flaky = std::make_shared<FlakyHandler>(2);
  a2.machine->add_handler("m.flaky", flaky);
  ASSERT_TRUE(a1.machine->send_encrypted(test_ctx(), {*a2_dev}, "m.flaky", Json{{"n", 1}}).ok());
  for (int i = 0; i < 30; ++i) {
    a2.sync_once();
    std::lock_guard g(flaky->mu);
    if (flaky->failures == 1) break;
  }
  a2.sync_once();  // the retry with the next batch fails too
  {
    std::lock_guard g(flaky->mu);
    ASSERT_EQ(flaky->failures, 0);
    EXPECT_TRUE(flaky->events.empty());
  }
  // The store kept it in its decrypted form: after a restart it is routed once, from the
  // device that sent it.
  a2.machine->close();
  a2.machine.reset();
  a2.open();
  auto later = std::make_shared<FlakyHandler>(0);
  a2.machine->add_handler("m.flaky", later);
  a2.sync_once();
  a2.sync_once();
  std::lock_guard g(later->mu);
  ASSERT_EQ(later->events.size(), 1u);
  EXPECT_EQ(later->events[0].content["n"], 1);
  ASSERT_TRUE(later->events[0].sender_device);
  EXPECT_EQ(later->events[0].sender_device->device_id, a1.machine->device_id());
}

// One key of a device as a claim handed it out; an empty id when none came.
struct ClaimedKey {
  std::string id, key;
  bool fallback = false;
};

// A peer of another user with hand-made keys, talking straight to the server: it claims keys
// of one of our devices and sends that device pre-key messages made with them.
struct HandMadePeer {
  testdev::NewUser who;
  crypto::Account acct;
  std::string user, dev;

  static std::optional<HandMadePeer> sign_up(const tesths::Homeserver& hs, const std::filesystem::path& dir,
                                             std::string_view prefix) {
    auto who = testdev::new_user(test_ctx(), hs, dir, prefix);
    EXPECT_TRUE(who.ok());
    auto acct = crypto::Account::create();
    if (!who.ok() || !acct.ok()) return std::nullopt;
    HandMadePeer p{*who, std::move(*acct), who->user.user_id, *who->client->device_id()};
    auto up = p.who.client->request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "upload"}, {},
                                    Json{{"device_keys", p.acct.device_keys(p.user, p.dev).value()}});
    EXPECT_TRUE(up.ok());
    if (!up.ok()) return std::nullopt;
    return p;
  }
  ClaimedKey claim(Device& d) {
    const std::string to_user = d.client->user_id()->str(), to_dev = *d.client->device_id();
    Json body = {{"one_time_keys", {{to_user, {{to_dev, "signed_curve25519"}}}}}};
    auto got = who.client->request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "claim"}, {}, body);
    EXPECT_TRUE(got.ok());
    ClaimedKey c;
    const Json* keys = got.ok() ? object_member((*got)["one_time_keys"][to_user], to_dev) : nullptr;
    if (keys)
      for (const auto& [id, k] : keys->items()) c = {id, k["key"].get<std::string>(), bool_member(k, "fallback").value_or(false)};
    return c;
  }
  // An m.test.* event in a new Olm session made with `key` of the device.
  Status send_prekey(Device& d, const std::string& key, const std::string& type, const Json& content,
                     const std::string& txn) {
    const std::string to_user = d.client->user_id()->str(), to_dev = *d.client->device_id();
    const std::string d_curve = d.machine->curve25519();
    auto session = MVX_TRY(acct.create_outbound_session(d_curve, key));
    Json payload = {{"type", type},
                    {"content", content},
                    {"sender", user},
                    {"sender_device", dev},
                    {"keys", {{"ed25519", acct.identity_keys().ed25519}}},
                    {"recipient", to_user},
                    {"recipient_keys", {{"ed25519", d.machine->ed25519()}}}};
    auto message = MVX_TRY(session.encrypt(payload.dump()));
    Json encrypted = {{"algorithm", kOlmAlgorithm},
                      {"sender_key", acct.identity_keys().curve25519},
                      {"ciphertext", {{d_curve, {{"type", static_cast<int>(message.type)}, {"body", message.body}}}}}};
    auto sent = who.client->request(test_ctx(), "PUT", {"_matrix", "client", "v3", "sendToDevice", "m.room.encrypted", txn},
                                    {}, Json{{"messages", {{to_user, {{to_dev, encrypted}}}}}});
    if (!sent) return std::move(sent).error();
    return ok_status();
  }
};

// A sync answer's share is handed over with the answer's writes and queued only once they
// are made: an answer whose write failed comes again from the server, and its to-device events
// are handled once, not once per delivery.
TEST_F(OlmIntegrationTest, AShareWhoseAnswerWasNotKeptIsNotHandled) {
  Device d = signed_in("share", "share");
  ASSERT_TRUE(d.client);
  ASSERT_NO_FATAL_FAILURE(d.open());
  auto share = [&] {
    sync::EncryptionSyncData data;
    data.to_device_events.push_back(
        Event::from_json(Json{{"type", "m.test.ping"}, {"sender", d.client->user_id()->str()}, {"content", {{"n", 1}}}})
            .value());
    return data;
  };
  auto writes = d.machine->prepare_encryption_sync(test_ctx(), share());
  ASSERT_TRUE(writes.ok()) << writes.error().message;
  EXPECT_FALSE(writes->empty());
  d.machine->settle_encryption_sync(false);
  ASSERT_TRUE(d.machine->wait_idle(test_ctx()).ok());
  EXPECT_TRUE(d.recorder->take().empty());

  writes = d.machine->prepare_encryption_sync(test_ctx(), share());  // the server sends it again
  ASSERT_TRUE(writes.ok()) << writes.error().message;
  ASSERT_TRUE(d.client->store().write_batch(test_ctx(), *writes).ok());
  d.machine->settle_encryption_sync(true);
  ASSERT_TRUE(d.machine->wait_idle(test_ctx()).ok());
  auto got = d.recorder->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content["n"], 1);
}

TEST_F(OlmIntegrationTest, AReplacedFallbackKeyIsForgottenOnceItsTimeIsUp) {
  Device d = signed_in("olmfallback", "d");
  ASSERT_TRUE(d.client);
  d.open();
  ASSERT_TRUE(d.machine && d.machine->ensure_keys_uploaded(test_ctx()).ok());

  // A peer of another user claims until the fallback key comes.
  auto peer = HandMadePeer::sign_up(m_hs, m_tmp.path() / "peer", "olmfbpeer");
  ASSERT_TRUE(peer);
  std::string fallback;
  for (int i = 0; i < 40 && fallback.empty(); ++i) {
    auto c = peer->claim(d);
    if (c.fallback) fallback = c.key;
  }
  ASSERT_FALSE(fallback.empty());
  int sent = 0;
  auto send_prekey = [&] {
    ++sent;
    auto st = peer->send_prekey(d, fallback, "m.test.fallback", Json{{"n", sent}}, "fallback-" + std::to_string(sent));
    ASSERT_TRUE(st.ok()) << st.error().message;
  };

  // Sync says the fallback key was used: a new one replaces it, and the replaced one still
  // opens a session made with it meanwhile.
  d.sync_once();
  d.sync_once();
  send_prekey();
  EXPECT_EQ(d.receive(1).size(), 1u);

  // Its time is up (as a start an hour later finds it): it is forgotten.
  d.machine->close();
  d.machine.reset();
  CryptoStore store(d.client->store());
  auto record = store.get_json(test_ctx(), "e2ee/account").value();
  ASSERT_TRUE(record);
  ASSERT_GT(int_member(*record, "fallback_replaced_ms").value_or(0), 0) << "the fallback key was replaced";
  (*record)["fallback_replaced_ms"] = 1;
  ASSERT_TRUE(store.put_json(test_ctx(), "e2ee/account", *record).ok());
  d.open();
  ASSERT_TRUE(d.machine->ensure_keys_uploaded(test_ctx()).ok());
  send_prekey();
  EXPECT_TRUE(d.receive(1).empty());
}

TEST_F(OlmIntegrationTest, OneTimeKeysStayAtTheTargetAcrossCleanAndKilledStarts) {
  Device d = signed_in("otkstarts", "d");
  ASSERT_TRUE(d.client);
  const int64_t target = static_cast<int64_t>(crypto::Account::create().value().max_number_of_one_time_keys() / 2);
  // A start as the app does it: the engine opens and uploads while sync runs (here: after).
  auto start = [&] {
    d.open();
    ASSERT_TRUE(d.machine);
    ASSERT_TRUE(d.machine->ensure_keys_uploaded(test_ctx()).ok());
    d.sync_once();
    d.sync_once();
  };
  auto stop = [&] {
    d.machine->close();
    d.machine.reset();
  };
  // The first start: sync reports no keys before the first upload.
  d.open();
  ASSERT_TRUE(d.machine);
  d.sync_once();
  d.sync_once();
  ASSERT_EQ(server_otk_count(*d.client), target);
  for (int i = 0; i < 4; ++i) {
    stop();
    start();
    EXPECT_EQ(server_otk_count(*d.client), target) << "clean start " << i;
  }
  // A run killed after its upload reached the server but before it kept the answer leaves
  // an older count in the store.
  CryptoStore store(d.client->store());
  for (int i = 0; i < 4; ++i) {
    stop();
    ASSERT_TRUE(store.put_json(test_ctx(), "e2ee/todevice/sync_state",
                               Json{{"otk_count", 0}, {"fallback_unused", true}}).ok());
    start();
    EXPECT_EQ(server_otk_count(*d.client), target) << "killed start " << i;
  }
  // Another device claims one: the next start puts exactly one back.
  auto other = testdev::new_user(test_ctx(), m_hs, m_tmp.path() / "claimer", "otkclaimer");
  ASSERT_TRUE(other.ok());
  Json claim = {{"one_time_keys", {{d.client->user_id()->str(), {{*d.client->device_id(), "signed_curve25519"}}}}}};
  ASSERT_TRUE(other->client->request(test_ctx(), "POST", {"_matrix", "client", "v3", "keys", "claim"}, {}, claim).ok());
  EXPECT_EQ(server_otk_count(*d.client), target - 1);
  stop();
  start();
  EXPECT_EQ(server_otk_count(*d.client), target);
}


// A top-up whose upload fails (`fault`, a fault-proxy rule on /keys/upload): the keys it made
// are never sent again (an upload may have reached the server with its answer lost, and a key
// claimed since would be handed out twice); fresh ones fill the gap the server's count shows.
// A peer draining the device gets each key once and every one opens a session.
class OneTimeKeyTopUp : public OlmIntegrationTest {
 protected:
  // `claims_after_fault` keys are claimed while the fault lasts (it then holds every upload),
  // before the next upload can go through.
  void run(const std::string& name, const Json& fault, int claims_after_fault) {
    ASSERT_FALSE(m_hs.proxy_url.empty());
    ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
    struct ClearFaults {
      std::string url;
      ~ClearFaults() { (void)tesths::clear_faults(test_ctx(), url); }
    } clear_at_end{m_hs.proxy_url};
    // The device talks through the fault proxy; the peer goes straight to the server.
    auto signed_in = tesths::sign_in_new_user(m_hs, m_tmp.path() / (name + "d"), name, {}, m_hs.proxy_url);
    ASSERT_TRUE(signed_in.client);
    Device d;
    d.client = signed_in.client;
    d.open();
    ASSERT_TRUE(d.machine && d.machine->ensure_keys_uploaded(test_ctx()).ok());
    d.sync_once();
    const int64_t target = static_cast<int64_t>(crypto::Account::create().value().max_number_of_one_time_keys() / 2);
    ASSERT_EQ(server_otk_count(*d.client), target);
    auto peer = HandMadePeer::sign_up(m_hs, m_tmp.path() / (name + "peer"), name + "peer");
    ASSERT_TRUE(peer);
    std::vector<ClaimedKey> claimed;
    const int early = 5;
    for (int i = 0; i < early; ++i) claimed.push_back(peer->claim(d));
    ASSERT_EQ(server_otk_count(*d.client), target - early);

    // Sync reports the lower count: the top-up generates keys and its upload fails.
    ASSERT_TRUE(tesths::clear_proxy_requests(test_ctx(), m_hs.proxy_url).ok());
    Json rule = fault;
    rule.update({{"path_prefix", "/_matrix/client/v3/keys/upload"}, {"method", "POST"}});
    if (claims_after_fault == 0) rule["count"] = 1;
    ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url, rule).ok());
    d.sync_once();
    auto log = tesths::proxy_requests(test_ctx(), m_hs.proxy_url);
    ASSERT_TRUE(log.ok());
    bool faulted = false;
    for (const auto& r : (*log)["requests"])
      if (r.value("path", "") == "/_matrix/client/v3/keys/upload" && !r.value("fault", Json()).is_null()) faulted = true;
    ASSERT_TRUE(faulted) << "the top-up upload was not made";
    // Claims meanwhile: past the older keys, into the failed top-up's when it reached the server.
    for (int i = 0; i < claims_after_fault; ++i) claimed.push_back(peer->claim(d));
    ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
    d.sync_once();
    d.sync_once();
    EXPECT_EQ(server_otk_count(*d.client), target);

    // Drain every key until the fallback key comes.
    for (int i = 0; i < 3 * target && (claimed.empty() || !claimed.back().fallback); ++i) {
      claimed.push_back(peer->claim(d));
      ASSERT_FALSE(claimed.back().id.empty());
    }
    ASSERT_TRUE(claimed.back().fallback);
    // (The fallback key's ids are counted apart from the one-time keys'.)
    std::set<std::string> otk_ids, keys;
    for (const auto& c : claimed) {
      if (!c.fallback) otk_ids.insert(c.id);
      keys.insert(c.key);
    }
    EXPECT_EQ(otk_ids.size(), claimed.size() - 1) << "a key id was handed out twice";
    EXPECT_EQ(keys.size(), claimed.size()) << "a key was handed out twice";

    // A pre-key message made with each claimed key opens at the device.
    for (size_t i = 0; i < claimed.size(); ++i) {
      auto st = peer->send_prekey(d, claimed[i].key, "m.test.otk", Json{{"n", i}}, "otk-" + std::to_string(i));
      ASSERT_TRUE(st.ok()) << st.error().message;
    }
    auto got = d.receive(claimed.size());
    std::set<int> opened;
    for (const auto& ev : got) opened.insert(ev.content.value("n", -1));
    EXPECT_EQ(got.size(), claimed.size());
    for (size_t i = 0; i < claimed.size(); ++i)
      EXPECT_TRUE(opened.count(static_cast<int>(i))) << "no session from key " << i << (claimed[i].fallback ? " (fallback)" : "");
  }
};

// Both in one test: the fault proxy's rules hold for every client that goes through it.
TEST_F(OneTimeKeyTopUp, AFailedUploadIsMadeGoodWithFreshKeysAndNeverSentAgain) {
  {
    SCOPED_TRACE("the upload never reached the server");
    run("otkfail", {{"kind", "status"}, {"status", 503}}, 0);
  }
  // The server took the top-up and its answer was lost; the claims that follow take every
  // older key and two of the top-up's before the next upload.
  SCOPED_TRACE("the server took the upload, its answer was lost");
  const int64_t target = static_cast<int64_t>(crypto::Account::create().value().max_number_of_one_time_keys() / 2);
  run("otklost", {{"kind", "drop"}, {"phase", "response"}}, static_cast<int>(target - 5 + 2));
}

}  // namespace
}  // namespace mvx::matrix::e2ee
