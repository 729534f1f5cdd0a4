// A signed-in headless application against the portal stand-in
// (tests/infra/portal_standin/, with survey_routes.py): the learning origin and the server
// origin both point at it, and the stand-in's controls and request record are at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/offline_client.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/standin_process.h"

namespace mvx::apps::testing {

class PortalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(portal.url().empty()) << "the portal stand-in did not start";
    auto s = settings::defaults();
    s.learning_origin = portal.url();
    s.homeserver_url = portal.url();
    settings::set_current(s);
    h.shell.set_downloads_dir(h.dir.path() / "Downloads");
  }
  void TearDown() override {
    session::set_client(h.state, nullptr);
    settings::set_current(settings::defaults());
  }

  std::shared_ptr<matrix::Client> sign_in(const std::string& user) {
    auto c = offline_client(h.dir.path() / ("store-" + std::to_string(++m_stores)), user);
    EXPECT_TRUE(c);
    session::set_client(h.state, c);
    return c;
  }

  // POST /__test/<control> with a JSON body.
  void control(const std::string& name, const nlohmann::json& body) {
    auto r = http::Client().post_json(Context::background().with_timeout(std::chrono::seconds(10)),
                                      portal.url() + "/__test/" + name, body);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // Every request the stand-in recorded outside its controls: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> seen() {
    auto r = http::Client().get_json(Context::background().with_timeout(std::chrono::seconds(10)),
                                     portal.url() + "/__test/seen");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
  }
  void clear_seen() {
    http::Request req;
    req.method = "DELETE";
    req.url = portal.url() + "/__test/seen";
    ASSERT_TRUE(http::Client().send(Context::background().with_timeout(std::chrono::seconds(10)), req).ok());
  }

  testutil::StandinProcess portal{"portal_standin/standin.py"};
  testutil::DispatchHarness h;

 private:
  int m_stores = 0;
};

}  // namespace mvx::apps::testing
