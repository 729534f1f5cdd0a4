// The fixture of the tests that run our devices on the test homeserver: fresh users, further
// sign-ins, whole-engine devices and machine devices with pieces of the tests' own on top.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/matrix/e2ee/e2ee_devices.h"
#include "platform/matrix/e2ee/e2ee_test_asserts.h"

namespace mvx::matrix::e2ee::testdev {

class DevicesTest : public E2eeHomeserverTest {
 protected:
  // A new device of `user` on its own store `dir` (nullptr, with the test failed, if sign-in
  // fails).
  std::shared_ptr<Client> second_login(const tesths::TestUser& user, const std::string& dir) {
    auto client = login_device(step(), m_hs, user, m_tmp / dir);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    return client.ok() ? *client : nullptr;
  }

  // A new device of `user` with the whole engine and its sync loop.
  std::unique_ptr<OurDevice> our_device(const tesths::TestUser& user, const std::string& dir) {
    auto c = second_login(user, dir);
    if (!c) return nullptr;
    auto d = OurDevice::open(step(), c, m_hs.base_url, m_tmp / dir);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
    return d.ok() ? std::move(*d) : nullptr;
  }

  // A MachineDevice (or a type made from it) over `client`, passed to `add` for the pieces
  // the test puts on top; nullptr, with the test failed, when the machine does not open.
  template <class Device, class Add>
  std::unique_ptr<Device> machine_device(std::shared_ptr<Client> client, Add&& add) {
    auto d = std::make_unique<Device>();
    auto st = d->open(step(std::chrono::seconds(60)), std::move(client));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
    if (!st.ok()) return nullptr;
    std::forward<Add>(add)(*d);
    return d;
  }
};

}  // namespace mvx::matrix::e2ee::testdev
