// Peer devices for a homeserver fixture: `Base` is E2eeHomeserverTest or a fixture made from
// it.
//
//   class MyTest : public interop::WithPeers<testdev::E2eeHomeserverTest> {};
//   auto peer = peer_device(user, "peer");   // signed in and through its first sync
//   auto id = device_id(*peer);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/matrix/e2ee/e2ee_test_asserts.h"
#include "platform/matrix/e2ee/js_peer.h"

namespace mvx::matrix::e2ee::interop {

template <class Base>
class WithPeers : public Base {
 protected:
  // A peer device of `user`, signed in and through its first sync (nullptr, with the test
  // failed, otherwise).
  std::unique_ptr<JsPeer> peer_device(const tesths::TestUser& user, std::string name) {
    auto peer = JsPeer::start(testdev::step(), this->m_hs.base_url, std::move(name));
    EXPECT_TRUE(peer.ok()) << (peer.ok() ? "" : peer.error().message);
    if (!peer.ok()) return nullptr;
    auto login = (*peer)->call(testdev::step(), "login", {{"user", user.user_id}, {"password", user.password}});
    EXPECT_TRUE(login.ok()) << (login.ok() ? "" : login.error().message);
    if (!login.ok()) return nullptr;
    m_peer_devices[peer->get()] = login->value("device_id", "");
    return std::move(*peer);
  }
  // The device id the peer signed in with.
  std::string device_id(const JsPeer& p) { return m_peer_devices[&p]; }

 private:
  std::map<const JsPeer*, std::string> m_peer_devices;
};

}  // namespace mvx::matrix::e2ee::interop
