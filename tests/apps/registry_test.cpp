// The mini-app URL policy, the registry's merge rules and the catalogue command.
#include <gtest/gtest.h>

#include "apps/registry.h"
#include "apps/url_policy.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"

namespace mvx::apps {
namespace {

struct SettingsScope {
  explicit SettingsScope(const nlohmann::json& overlay) { settings::set_current(settings::from_json(overlay)); }
  ~SettingsScope() { settings::set_current(settings::defaults()); }
};

TEST(MiniappUrlPolicy, AllowsHttpsOnThePlatformDomainOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://apps.example/", true},
      {"https://x.apps.example/a?b=1", true},
      {"https://deep.x.apps.example/", true},
      {"https://APPS.Example/", true},           // the parser lower-cases the host
      {"https://x.apps.example:443/", true},     // the default port is dropped
      {"https://x.apps.example:8443/", false},
      {"http://x.apps.example/", false},
      {"https://evilapps.example/", false},      // the domain's letters without the dot
      {"https://apps.example.evil.org/", false},
      {"https://example/", false},
      {"https://127.0.0.1/", false},
      {"https://[::1]/", false},
      {"javascript:alert(1)", false},
      {"https://x.apps.example/p/q?x=1&y=%20#frag", true},
      // Text the web view reads differently from curl: it would load another host, or a URL
      // other than the one checked.
      {"https://evil.example\\@apps.example/x", false},  // curl: user info "evil.example\"
      {"https://evil.example\\.apps.example/", false},
      {"https://x.apps.example\\evil.example/", false},
      {"https://user@x.apps.example/", false},
      {"https://user:pw@x.apps.example/", false},
      {"https://x.apps.example/\t", false},
      {"https://x.apps.example/a\nb", false},
      {"https://%61pps.example/", false},                       // percent-encoded host
      {"https://x.%61pps.example/", false},
      {"https://\xD0\xB0pps.example/", false},                   // a Cyrillic letter in the host
      {"https://x.apps.example/\xD0\xBF", false},                // non-ASCII path
      {"https://x.apps.example/%2e%2e/admin", false},           // an encoded dot segment
      {"https://x.apps.example/a/../b", false},                 // written back as "/b"
      {"https://x.apps.example/a?q=\"<x>", false},
      {"https://x.apps.example/`{}", false},
      {"https://x.apps.example:0443/", false},                  // a port not in its canonical form
      {"https:x.apps.example/", false},
      {"https:/x.apps.example/", false},
  };
  for (const auto& c : cases) {
    auto url = MiniappUrl::parse(c.url);
    EXPECT_EQ(url.ok() && miniapp_host_allowed(*url, "apps.example"), c.allowed) << c.url;
    if (c.allowed) {
      EXPECT_TRUE(url.ok()) << c.url;
    }
  }
  auto url = MiniappUrl::parse("https://x.apps.example/");
  EXPECT_FALSE(miniapp_host_allowed(*url, "")) << "an unset domain allows nothing";
  auto refused = MiniappUrl::parse("https://evil.example\\@apps.example/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("ambiguous URL: ")) << refused.error().message;
}

TEST(MiniappUrlPolicy, WritesTheUrlBackNormalised) {
  auto u = MiniappUrl::parse("HTTPS://Tasks.Apps.Example:443");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->str(), "https://tasks.apps.example/");
  auto q = MiniappUrl::parse("https://tasks.apps.example/p?x=1#old");
  ASSERT_TRUE(q.ok());
  q->set_fragment("qv_token=a");
  EXPECT_EQ(q->str(), "https://tasks.apps.example/p?x=1#qv_token=a");
  EXPECT_FALSE(MiniappUrl::parse("not a url").ok());
}

AppRegistryEntry entry(std::string id, std::string url, std::string auth = "none", std::string contract = "2026 · sec") {
  AppRegistryEntry e;
  e.id = std::move(id);
  e.name = e.id;
  e.url = std::move(url);
  e.auth = std::move(auth);
  e.contract_verified = std::move(contract);
  e.operator_scope = AppOperatorScope::vandrel;
  e.official = true;
  return e;
}

std::vector<std::string> ids(const std::vector<AppRegistryEntry>& r) {
  std::vector<std::string> out;
  for (const auto& e : r) out.push_back(e.id);
  return out;
}

TEST(MiniappRegistry, BuiltInsWinAndComeLastServerEntriesAreCoercedAndAdmitted) {
  SettingsScope s(nlohmann::json{{"miniappPlatformDomain", "apps.example"}});
  std::vector<AppRegistryEntry> builtin = {entry("tasks", "https://t.apps.example/"),
                                           entry("blank", "https://b.apps.example/", "none", " \u00a0 ")};
  auto dup_bad = entry("dup", "https://d.apps.example/", "Matrix_OpenID");
  auto dup_good = entry("dup", "https://d.apps.example/");
  auto http = entry("http", "http://h.apps.example/");
  auto ext = entry("ext", "https://e.apps.example/");
  ext.operator_scope = AppOperatorScope::external;
  auto shadow = entry("tasks", "https://other.apps.example/");
  auto spaces = entry("spaces", "https://s.apps.example/", "none", "   ");
  auto registry = merge_app_registry(builtin, {dup_bad, dup_good, http, ext, shadow, spaces, entry("ok", "https://o.apps.example/")});
  // "dup": the first decides, and it is refused for its auth; "http" is refused; the built-in
  // "tasks" wins over the server's; a blank contract note refuses both kinds.
  EXPECT_EQ(ids(registry), (std::vector<std::string>{"ext", "ok", "tasks"}));
  EXPECT_FALSE(registry[0].official) << "an external operator is never official";
  EXPECT_EQ(registry[0].operator_scope, AppOperatorScope::external);
  EXPECT_TRUE(registry[1].official) << "a vandrel entry on an allowed URL keeps its flag";
  EXPECT_EQ(registry[2].url, "https://t.apps.example/");

  auto coerced = coerce_server_app_entry(http);
  EXPECT_EQ(coerced.operator_scope, AppOperatorScope::external);
  EXPECT_FALSE(coerced.official);
}

TEST(MiniappCatalog, OnlyTheOperatorAccountGetsTheCatalogue) {
  testutil::DispatchHarness h;
  auto none = h.call("miniapp_catalog");
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_EQ(none.value, nlohmann::ordered_json::array());

  // The default catalogue as the records are written: 14 keys in order.
  auto catalogue = merge_app_registry({});
  ASSERT_EQ(catalogue.size(), 2u);
  const auto j = to_json(catalogue[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "url", "description", "auth", "publisher", "version",
                                            "operator", "operatorScope", "owner", "catalog", "official",
                                            "contractVerified"}));
  EXPECT_EQ(j["operatorScope"], "vandrel");
  EXPECT_EQ(j["catalog"], true);
}

}  // namespace
}  // namespace mvx::apps
