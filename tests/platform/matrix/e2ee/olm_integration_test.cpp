// Our own devices on the test homeserver: key upload, device lists, Olm-encrypted to-device
// messages through a real /sync, one-time key exhaustion, and persistence across a reopen.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/e2ee_devices.h"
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
  std::map<std::string, tesths::TestUser> m_users;
};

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

}  // namespace
}  // namespace mvx::matrix::e2ee
