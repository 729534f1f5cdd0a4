// A mail command fixture whose mail origin is a mail backend stand-in started for the test
// (tests/infra/mail_standin), with its controls.
#pragma once

#include <string>

#include "mail_command_fixture.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "support/standin_process.h"

namespace mvx::mail::testing_support {

// Points the mail settings at a server process of its own for the length of a test. SetUp saves
// the current settings before it changes the mail origin, and TearDown restores them before the
// base class cleans up. get and script reach the server's control paths over HTTP.
class MailStandinFixture : public MailCommandFixture {
 protected:
  void SetUp() override {
    MailCommandFixture::SetUp();
    ASSERT_FALSE(standin.url().empty());
    saved_settings = settings::current();
    settings::Settings s = saved_settings;
    s.mail_origin = standin.url();
    settings::set_current(s);
  }
  void TearDown() override {
    settings::set_current(saved_settings);
    MailCommandFixture::TearDown();
  }
  nlohmann::json get(const std::string& control) {
    auto r = http::Client().get_json(test_ctx(), standin.url() + control);
    // A failed request is recorded and answered with a null value.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : nlohmann::json();
  }
  void script(nlohmann::json answer) {
    ASSERT_TRUE(http::Client().post_json(test_ctx(), standin.url() + "/__test/answer", answer).ok());
  }

  testutil::StandinProcess standin{"mail_standin/standin.py"};
  settings::Settings saved_settings;
};

}  // namespace mvx::mail::testing_support
