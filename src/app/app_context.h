// The application context: the one compiled-in record that tells the window shell what this
// application is — identity and version, the main window, the web view's user agent, the
// deep-link and updater settings, the embedded UI and its icon, and the grants of the shell's
// own operations. Built once at start-up and read-only afterwards.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets/asset_table.h"
#include "platform/runtime/result.h"
#include "platform/settings/settings.h"
#include "platform/shell/app_config.h"

namespace mvx::app {

inline constexpr std::string_view kProductName = "Morvex";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAppScheme = "morvex";
inline constexpr std::string_view kUpdateManifestPath = "/dl/latest.json";
// The fixed head of the main window's user agent; the product token and app token follow.
inline constexpr std::string_view kUserAgentBase =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";
inline constexpr std::string_view kProductToken = "MorvexApp/";

struct PackageInfo {
  std::string name = "Morvex";
  std::string version;
  std::vector<std::string> authors;
  std::string description = "Morvex Desktop";
  std::string package_name = "morvex-desktop";
};

struct AppContext {
  std::string product_name{kProductName};
  std::string identifier;
  std::string version;
  PackageInfo package;
  std::string dev_url = "http://localhost:1420";
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons;
  std::vector<shell::WindowConfig> windows;  // exactly one: "main"
  nlohmann::json plugins;                    // per plug-in settings
  const assets::EmbeddedAssetTable* assets = nullptr;
  std::optional<shell::IconImage> default_icon;
  std::string content_security_policy;
};

// The content security policy of every answer of the embedded UI's scheme: scripts only from
// the embedded assets (no inline script, no eval), styles and images from them too, no plug-in
// objects, no forms, frames only from the "scorm" scheme and over HTTPS from the mini-app
// platform domain and its sub-domains, connections only to the embedded UI and the origins of
// the configured servers. A setting that is not a plain origin (or host name) is left out.
std::string content_security_policy(const settings::Settings& s);

// "<base> MorvexApp/<token>".
std::string user_agent_for(std::string_view app_token);

// Assembles the context from the embedded table, the icon and the installation settings.
// Fails only on a build defect: the table has no "/index.html".
Result<AppContext> build_app_context(const assets::EmbeddedAssetTable& table, assets::EmbeddedIcon icon);

// What the shell is handed: the windows, the asset resolver over the table, the grant check.
shell::AppConfig shell_config(const AppContext& ctx);

// ---- grants of the shell's own operations ----

struct GrantedNamespace {
  std::string_view name;
  std::span<const std::string_view> operations;
};

// The operations granted to the main window's page, by namespace.
std::span<const GrantedNamespace> granted_operations();

// The opener may open URLs matching "mailto:*", "tel:*", "http://*" or "https://*" only.
bool opener_url_in_scope(std::string_view url);

// Whether a page may run a shell operation ("namespace|name"): only the window labelled
// "main", only its top frame of the embedded UI (`app_origin`), only granted operations, and
// for "opener|open_url" only URLs in the opener's scope.
bool grant_allows(std::string_view app_origin, const shell::OperationRequest& request);

}  // namespace mvx::app
