/*
 * Checks what the app hands to its shell at start: the user agent, the main window and plugin
 * settings, the content security policy, and the operations a page may call. The context is built
 * from the embedded assets and icon and then turned into the shell's config, and the tests look at
 * both stages. For the policy, settings are read from JSON, rendered to the policy text and split
 * back into directives, so that each source list is compared by itself. The grant tests pass
 * single requests to the check, together with the app's own origin.
 */
#include <map>

#include <gtest/gtest.h>

#include "app/app_context.h"
#include "platform/settings/settings.h"
#include "platform/shell/shell.h"

namespace mvx::app {
namespace {

TEST(UserAgent, HasTheFixedHeadAndTheProductWordWithTheAppToken) {
  const std::string token = settings::current().app_token;
  // The sizes and offsets below hold only for a token of 24 characters, so another length ends the
  // test here.
  ASSERT_EQ(token.size(), 24u);
  const std::string ua = user_agent_for(token);
  EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (Macintosh;"));
  EXPECT_EQ(ua.size(), 152u);
  // For a shorter string size() - 35 would wrap round and substr would throw.
  ASSERT_GE(ua.size(), 35u);
  // The tail is 11 characters of product word, its leading space included, and 24 of token: 11 +
  // 24 = 35.
  EXPECT_EQ(ua.substr(ua.size() - 35, 11), " MorvexApp/");
  EXPECT_EQ(ua.substr(ua.size() - 24), token);
  // The space before the product word stands at size - 35; the search starts one past it and must
  // find no other.
  EXPECT_EQ(ua.find(' ', ua.size() - 34), std::string::npos) << "product and app token form one word";
}

TEST(AppContext, DescribesTheMainWindowAndThePlugins) {
  auto ctx = build_app_context(assets::embedded_assets(), assets::embedded_window_icon());
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  EXPECT_EQ(ctx->product_name, "Morvex");
  EXPECT_EQ(ctx->identifier, "raveda.quorvel.call.desktop");
  EXPECT_EQ(ctx->package.description, "Morvex Desktop");
  EXPECT_EQ(ctx->package.package_name, "morvex-desktop");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const shell::WindowConfig& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Morvex");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1100, 740));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(760, 480));
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.devtools);
  EXPECT_EQ(w.user_agent, user_agent_for(settings::current().app_token));
  EXPECT_EQ(ctx->plugins["deep-link"]["desktop"]["schemes"],
            nlohmann::json({"raveda.quorvel.call.desktop", "morvex"}));
  EXPECT_EQ(ctx->plugins["updater"]["endpoints"],
            nlohmann::json({settings::current().update_host + "/dl/latest.json"}));
  ASSERT_TRUE(ctx->default_icon);
  // The icon is 32 by 32 pixels with four bytes each, which makes 4096.
  EXPECT_EQ(ctx->default_icon->rgba.size(), 4096u);

  shell::AppConfig cfg = shell_config(*ctx);
  auto page = cfg.assets("/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(cfg.deep_link_schemes, (std::vector<std::string>{"raveda.quorvel.call.desktop", "morvex"}));
}

// The directives of a policy text, by name.
std::map<std::string, std::string> directives(const std::string& policy) {
  // Cuts the text at each semicolon, drops leading spaces and splits at the first space: "
  // script-src 'self'" becomes the name script-src with the value 'self'. A directive without a
  // value is kept with an empty one.
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string::npos) end = policy.size();
    std::string d = policy.substr(pos, end - pos);
    d.erase(0, d.find_first_not_of(' '));
    const size_t sp = d.find(' ');
    // A browser obeys the first of two directives with the same name, while this map would keep
    // the last, so a repeat is reported as a failure.
    EXPECT_FALSE(out.count(d.substr(0, sp))) << "directive twice: " << d;
    out[d.substr(0, sp)] = sp == std::string::npos ? "" : d.substr(sp + 1);
    pos = end + 1;
  }
  return out;
}

TEST(ContentSecurityPolicy, AllowsOnlyTheEmbeddedScriptsConfiguredOriginsAndFrameSources) {
  // The first two entries are usable once reduced to their origin: lower-case host, no path or
  // query. The others that must stay out each break one rule: extra policy text, user info, a
  // scheme other than http or https, and a port above 65535.
  settings::Settings s = settings::from_json(nlohmann::json{
      {"homeserverUrl", "https://Matrix.Example.org/"},
      {"authOrigin", "http://127.0.0.1:8080/auth?x=1"},
      {"mailOrigin", "https://matrix.example.org/email-api"},  // same origin as the homeserver: once
      {"learningOrigin", "https://evil.example; script-src *"},
      {"assistantOrigin", "https://user@host.example"},
      {"translationOrigin", "ftp://files.example"},
      {"livekitOrigin", "https://lk.example:99999"},
      {"miniappPlatformDomain", "apps.example.org"},
  });
  // Reading a directive the policy lacks gives an empty string, so its comparison fails without
  // ending the test.
  auto d = directives(content_security_policy(s));
  EXPECT_EQ(d["default-src"], "'none'");
  EXPECT_EQ(d["script-src"], "'self'") << "no inline script, no eval";
  EXPECT_EQ(d["object-src"], "'none'");
  // Both forms are needed, since a wildcard host source matches subdomains but not the bare
  // domain.
  EXPECT_EQ(d["frame-src"], "scorm: https://apps.example.org https://*.apps.example.org");
  EXPECT_EQ(d["child-src"], d["frame-src"]);
  EXPECT_EQ(d["frame-ancestors"], "'none'") << "the UI's own pages are never framed, also not by themselves";
  const std::string connect = d["connect-src"];
  EXPECT_TRUE(connect.starts_with("'self' https://matrix.example.org http://127.0.0.1:8080")) << connect;
  // Searches again from one character past the first hit: the mail origin equals the homeserver's
  // and must not add a second entry.
  EXPECT_EQ(connect.find("matrix.example.org", connect.find("matrix.example.org") + 1), std::string::npos) << connect;
  for (const char* refused : {"evil", "user@", "host.example", "ftp:", "lk.example", "*"})
    EXPECT_EQ(connect.find(refused), std::string::npos) << refused << " in " << connect;

  // No platform domain configured (the default): frames only from the "scorm" scheme; a
  // domain that is not a plain host name is not taken either.
  for (const char* domain : {"", "a.example; frame-src *", "*.example", ".example"}) {
    // The second value would add a directive of its own if it were pasted into the policy as it
    // is.
    settings::Settings t = settings::from_json(nlohmann::json{{"miniappPlatformDomain", domain}});
    EXPECT_EQ(directives(content_security_policy(t))["frame-src"], "scorm:") << domain;
  }
  EXPECT_EQ(settings::defaults().miniapp_platform_domain, "");
}

TEST(ContentSecurityPolicy, IsHandedToTheShell) {
  auto ctx = build_app_context(assets::embedded_assets(), assets::embedded_window_icon());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(shell_config(*ctx).content_security_policy, content_security_policy(settings::current()));
  // Without this, two empty policies would pass the comparison above.
  EXPECT_FALSE(shell_config(*ctx).content_security_policy.empty());
}

// A value-initialized table holds no assets, so the build of the context must report an error
// instead of giving a window with nothing to load.
TEST(AppContext, AnEmbeddedUiWithoutThePageIsABuildDefect) {
  assets::EmbeddedAssetTable empty{};
  EXPECT_FALSE(build_app_context(empty, {}).ok());
}

// One request and the expected answer. The arguments are held by value because the request takes
// only their address, so they must outlive the call.
struct GrantCase {
  const char* op;
  const char* window;
  const char* origin;
  bool main_frame;
  shell::Json args;
  bool allowed;
};

// The first row is allowed, and the next ones change one part at a time: operation, window,
// origin, frame, and the case of the label. For open_url the argument decides too: the scheme is
// matched in lower case only, and a missing or non-string url is refused. The last rows lack a
// known namespace or an operation name.
TEST(Grants, OnlyTheMainWindowsOwnPageGetsTheGrantedOperations) {
  const char* app = shell::kAppOrigin;
  const GrantCase cases[] = {
      {"process|restart", "main", app, true, {}, true},
      {"process|exit", "main", app, true, {}, false},
      {"process|restart", "miniapp-42", app, true, {}, false},
      {"process|restart", "main", "https://evil.example", true, {}, false},
      {"process|restart", "main", app, false, {}, false},  // a sub-frame
      {"process|restart", "Main", app, true, {}, false},
      {"opener|open_url", "main", app, true, {{"url", "https://example.org/x"}}, true},
      {"opener|open_url", "main", app, true, {{"url", "http://example.org"}}, true},
      {"opener|open_url", "main", app, true, {{"url", "mailto:a@b.c"}}, true},
      {"opener|open_url", "main", app, true, {{"url", "tel:+100"}}, true},
      {"opener|open_url", "main", app, true, {{"url", "file:///etc/passwd"}}, false},
      {"opener|open_url", "main", app, true, {{"url", "HTTPS://example.org"}}, false},
      {"opener|open_url", "main", app, true, {{"url", "javascript:alert(1)"}}, false},
      {"opener|open_url", "main", app, true, shell::Json::object(), false},
      {"opener|open_url", "main", app, true, {{"url", 5}}, false},
      {"opener|reveal_item_in_dir", "main", app, true, {{"path", "/tmp"}}, true},
      {"window|start_dragging", "main", app, true, {}, true},
      {"window|set_size", "main", app, true, {}, false},
      {"window|close", "main", app, true, {}, false},
      {"event|listen", "main", app, true, {}, true},
      {"event|listen", "miniapp-1", app, true, {}, false},
      {"updater|check", "main", app, true, {}, true},
      {"deep-link|get_current", "main", app, true, {}, true},
      {"restart", "main", app, true, {}, false},
      {"process|", "main", app, true, {}, false},
      {"nope|restart", "main", app, true, {}, false},
  };
  for (const auto& c : cases) {
    shell::OperationRequest r{c.op, c.window, c.origin, c.main_frame, &c.args};
    EXPECT_EQ(grant_allows(app, r), c.allowed) << c.op << " from " << c.window << " " << c.origin;
  }
}

TEST(Grants, TableHoldsTheGrantedOperationsOnce) {
  // Counted apart from the set, so that a repeated entry shows up as a failed insert and does not
  // also change the total.
  size_t total = 0;
  std::set<std::string> seen;
  for (const auto& ns : granted_operations())
    for (auto op : ns.operations) {
      ++total;
      EXPECT_TRUE(seen.insert(std::string(ns.name) + "|" + std::string(op)).second) << op;
    }
  // Granting or withdrawing an operation changes this number, so the table cannot grow unnoticed.
  EXPECT_EQ(total, 120u);
  // Every granted operation is allowed for the main window's page.
  const shell::Json url = {{"url", "https://x"}};
  // The same arguments go with every operation; open_url is the one seen above to need an allowed
  // url.
  for (const auto& key : seen) {
    shell::OperationRequest r{key, "main", shell::kAppOrigin, true, &url};
    EXPECT_TRUE(grant_allows(shell::kAppOrigin, r)) << key;
  }
}

}  // namespace
}  // namespace mvx::app
