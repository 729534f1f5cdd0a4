// The base of direct client-server requests: the homeserver the Matrix client uses, never the
// setting as written, and never a base that the credential rule refuses.
#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "rooms/direct_http.h"

namespace mvx::rooms {
namespace {

class DirectBase : public ::testing::Test {
 protected:
  void SetUp() override { m_saved = settings::current(); }
  void TearDown() override { settings::set_current(m_saved); }
  static void use_setting(const std::string& value) {
    auto s = settings::current();
    s.homeserver_url = value;
    settings::set_current(s);
  }

 private:
  settings::Settings m_saved;
};

TEST_F(DirectBase, HomeserverOriginIsAnHttpsOrLoopbackBaseForEveryFormOfTheSetting) {
  struct Case {
    const char* setting;
    const char* origin;  // nullptr: refused, nothing may be sent
  } cases[] = {
      // A server name nobody discovered yet: no address at all (a guess would carry the
      // token to a host that may not be the homeserver).
      {"corp.example", nullptr},
      {"corp.example:8448", nullptr},
      {"https://matrix.corp.example", "https://matrix.corp.example"},
      {"https://matrix.corp.example:8448/", "https://matrix.corp.example:8448"},
      {"https://matrix.corp.example/prefix/", "https://matrix.corp.example/prefix"},
      {"http://127.0.0.1:8008", "http://127.0.0.1:8008"},
      // Values the settings loader refuses, set directly: refused here as well.
      {"http://matrix.corp.example", nullptr},
      {"https://user:pw@matrix.corp.example", nullptr},
      {"not a server name", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    use_setting(c.setting);
    auto origin = homeserver_origin();
    auto url = direct_url({"rooms", "!r:corp.example", "state"});
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin.ok()) << c.setting << " -> " << origin.value_or("");
      ASSERT_FALSE(url.ok()) << c.setting;
      EXPECT_NE(url.error().message.find("homeserverUrl"), std::string::npos) << url.error().message;
      continue;
    }
    ASSERT_TRUE(origin.ok()) << c.setting << ": " << origin.error().message;
    EXPECT_EQ(*origin, c.origin) << c.setting;
    ASSERT_TRUE(url.ok()) << c.setting;
    EXPECT_EQ(*url, std::string(c.origin) + "/_matrix/client/v3/rooms/%21r%3Acorp.example/state") << c.setting;
  }
}

}  // namespace
}  // namespace mvx::rooms
