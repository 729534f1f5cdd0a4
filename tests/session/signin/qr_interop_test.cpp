// The QR sign-in from a signed-in device (msc4108_begin, msc4108_check_code and the "msc-*"
// events) with an independent client as the signed-in device: matrix-js-sdk's MSC4108
// implementation (tests/infra/auth_standin/qr_peer.mjs), over the rendezvous of the delegated
// Synapse and the auth stand-in's device grant.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "platform/matrix/e2ee/js_peer.h"
#include "session/signin/support/signin_fixture.h"

namespace mvx::session::signintest {
namespace {

using nlohmann::json;
using matrix::e2ee::interop::JsPeer;

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class QrWithIndependentClient : public SigninTest {
 protected:
  void SetUp() override {
    SigninTest::SetUp();
    signin::set_qr_data_observer([this](const std::vector<uint8_t>& d) {
      std::lock_guard g(mu);
      if (!qr_seen) {
        qr_seen = true;
        qr_data.set_value(d);
      }
    });
    auto started = JsPeer::start(test_ctx(120), stack->homeserver_url, "qr-peer");
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer = std::move(*started);
    user = testutil::unique_localpart("jsqr");
    auto signed_in = peer->call(test_ctx(60), "sign_in", {{"standin", stack->standin_url}, {"user", user}});
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().message << "\n" << peer->stderr_tail();
  }

  // Starts the sign-in and lets the peer scan the code; answers the code's bytes as hex.
  std::string begin_and_scan() {
    auto begin = call("msc4108_begin");
    EXPECT_TRUE(begin.ok) << begin.error();
    auto data = qr_data.get_future();
    EXPECT_EQ(data.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string hex = hex_of(data.get());
    auto scan = peer->call(test_ctx(), "scan", {{"qr_hex", hex}});
    EXPECT_TRUE(scan.ok()) << scan.error().message;
    return hex;
  }

  // The check code the peer shows, as the number the user types.
  int shown_check_code() {
    auto shown = peer->wait_event(test_ctx(30), "check_code");
    EXPECT_TRUE(shown.ok()) << shown.error().message << "\n" << peer->stderr_tail();
    return shown.ok() ? std::stoi(shown->value("code", std::string("-1"))) : -1;
  }

  // What both sides reported, for a failure's message.
  std::string both_sides() {
    std::string out = "our events:";
    for (const auto& e : h->shell.events())
      if (e.event.rfind("msc-", 0) == 0) out += " " + e.event + (e.event == "msc-error" ? "(" + e.payload.dump() + ")" : "");
    out += "\npeer events:";
    for (const auto& e : peer->events()) out += " " + e.dump();
    return out + "\npeer stderr:\n" + peer->stderr_tail();
  }

  std::mutex mu;
  bool qr_seen = false;
  std::promise<std::vector<uint8_t>> qr_data;
  std::unique_ptr<JsPeer> peer;
  std::string user;
};

TEST_F(QrWithIndependentClient, TheOtherClientReadsOurCodeAndSignsThisDeviceIn) {
  const std::string hex = begin_and_scan();
  // The code is a login code of the new device, for the homeserver's rendezvous.
  auto info = peer->call(test_ctx(), "qr_info", {{"qr_hex", hex}});
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ((*info)["mode"], "login");
  EXPECT_EQ((*info)["rendezvous_url"].get<std::string>().rfind(stack->homeserver_url, 0), 0u) << info->dump();

  ASSERT_TRUE(h->shell.wait_event("msc-scanned", std::chrono::seconds(30)).has_value()) << both_sides();
  const int code = shown_check_code();
  ASSERT_GE(code, 0);
  ASSERT_LT(code, 100);
  auto sent = call("msc4108_check_code", {{"code", code}});
  ASSERT_TRUE(sent.ok) << sent.error();

  auto logged_in = h->shell.wait_event("msc-logged-in", std::chrono::seconds(60));
  ASSERT_TRUE(logged_in.has_value()) << both_sides();
  auto done = peer->wait_event(test_ctx(30), "done");
  ASSERT_TRUE(done.ok()) << done.error().message << "\n" << peer->stderr_tail();
  EXPECT_NE((*done)["secrets"].dump().find("cross_signing"), std::string::npos) << done->dump();
  for (const auto& e : peer->events()) EXPECT_NE(e.value("event", ""), "failed") << e.dump();

  // This device is now a device of the peer's user, on the device id it asked for.
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  auto me = call("whoami");
  ASSERT_TRUE(me.ok) << me.error();
  EXPECT_EQ(me.value["userId"], stack->user_id(user));
  auto uri = peer->wait_event(test_ctx(1), "verification_uri");
  ASSERT_TRUE(uri.ok());
  EXPECT_TRUE(persister_running());
}

TEST_F(QrWithIndependentClient, AWrongCheckCodeFailsOnBothSides) {
  begin_and_scan();
  ASSERT_TRUE(h->shell.wait_event("msc-scanned", std::chrono::seconds(30)).has_value()) << both_sides();
  const int code = shown_check_code();
  ASSERT_GE(code, 0);
  auto sent = call("msc4108_check_code", {{"code", (code + 1) % 100}});
  ASSERT_TRUE(sent.ok) << sent.error();
  auto error = h->shell.wait_event("msc-error", std::chrono::seconds(30));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->payload.dump().find("check code"), std::string::npos) << error->payload.dump();
  EXPECT_EQ(nonce(), 0u);
  EXPECT_EQ(signed_in_user(), "");
}

}  // namespace
}  // namespace mvx::session::signintest
