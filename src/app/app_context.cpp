/*
 * Assembles the record that describes this application to the window shell and decides which shell
 * operations its page may run. build_app_context() reads the installation settings once, turns
 * them into a user agent, a content security policy and plug-in settings, and fails if the UI has
 * no start page. shell_config() then translates that context into the shell's own form and adds
 * two callbacks, one resolving assets and one passing requests to grant_allows(). The grant tables
 * are constant, so the check depends on nothing but the request and the expected origin.
 */
#include "app/app_context.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/assets/asset_lookup.h"
#include "app/build_info.h"
#include "app/error_mappers.h"
#include "platform/settings/settings.h"

namespace mvx::app {

namespace {

using namespace std::string_view_literals;

// These tables are allow lists matched by exact, case-sensitive name: an operation that is not
// listed under its namespace is refused.
constexpr std::array kApp{"bundle_type"sv, "identifier"sv, "name"sv, "register_listener"sv, "remove_listener"sv,
                          "supports_multiple_windows"sv, "version"sv, "shell_version"sv};
constexpr std::array kDeepLink{"get_current"sv};
constexpr std::array kDialog{"open"sv};
constexpr std::array kEvent{"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kImage{"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};
constexpr std::array kMenu{"append"sv, "create_default"sv, "get"sv, "insert"sv, "is_checked"sv, "is_enabled"sv,
                           "items"sv, "new"sv, "popup"sv, "prepend"sv, "remove"sv, "remove_at"sv,
                           "set_accelerator"sv, "set_as_app_menu"sv, "set_as_help_menu_for_nsapp"sv,
                           "set_as_window_menu"sv, "set_as_windows_menu_for_nsapp"sv, "set_checked"sv,
                           "set_enabled"sv, "set_icon"sv, "set_text"sv, "text"sv};
constexpr std::array kNotification{"batch"sv, "cancel"sv, "check_permissions"sv, "create_channel"sv,
                                   "delete_channel"sv, "get_active"sv, "get_pending"sv,
                                   "is_permission_granted"sv, "list_channels"sv, "notify"sv,
                                   "permission_state"sv, "register_action_types"sv, "register_listener"sv,
                                   "remove_active"sv, "request_permission"sv, "show"sv};
constexpr std::array kOpener{"open_url"sv, "reveal_item_in_dir"sv};
constexpr std::array kPath{"basename"sv, "dirname"sv, "extname"sv, "is_absolute"sv, "join"sv, "normalize"sv,
                           "resolve"sv, "resolve_directory"sv};
constexpr std::array kProcess{"restart"sv};
constexpr std::array kResources{"close"sv};
constexpr std::array kTray{"get_by_id"sv, "new"sv, "remove_by_id"sv, "set_icon"sv, "set_icon_as_template"sv,
                           "set_icon_with_as_template"sv, "set_menu"sv, "set_show_menu_on_left_click"sv,
                           "set_temp_dir_path"sv, "set_title"sv, "set_tooltip"sv, "set_visible"sv};
constexpr std::array kUpdater{"check"sv, "download"sv, "download_and_install"sv, "install"sv};
constexpr std::array kWebview{"get_all_webviews"sv, "internal_toggle_devtools"sv, "webview_position"sv,
                              "webview_size"sv};
constexpr std::array kWindow{"activity_name"sv, "available_monitors"sv, "current_monitor"sv, "cursor_position"sv,
                             "get_all_windows"sv, "inner_position"sv, "inner_size"sv,
                             "internal_toggle_maximize"sv, "is_always_on_top"sv, "is_closable"sv,
                             "is_decorated"sv, "is_enabled"sv, "is_focused"sv, "is_fullscreen"sv,
                             "is_maximizable"sv, "is_maximized"sv, "is_minimizable"sv, "is_minimized"sv,
                             "is_resizable"sv, "is_visible"sv, "monitor_from_point"sv, "outer_position"sv,
                             "outer_size"sv, "primary_monitor"sv, "scale_factor"sv, "scene_identifier"sv,
                             "set_badge_count"sv, "set_focus"sv, "start_dragging"sv, "theme"sv, "title"sv};

// The spans point into the arrays above, which live as long as the process. Keep the array size
// equal to the number of rows: a surplus row does not compile, while a missing one leaves an empty
// entry. A namespace needs a single row, because grant_allows() stops at the first match.
const std::array<GrantedNamespace, 15> kGrants{{
    {"app", kApp},
    {"deep-link", kDeepLink},
    {"dialog", kDialog},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"notification", kNotification},
    {"opener", kOpener},
    {"path", kPath},
    {"process", kProcess},
    {"resources", kResources},
    {"tray", kTray},
    {"updater", kUpdater},
    {"webview", kWebview},
    {"window", kWindow},
}};

constexpr std::array kOpenerScope{"mailto:"sv, "tel:"sv, "http://"sv, "https://"sv};

}  // namespace

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// "scheme://host[:port]" of an http(s) URL, lower-cased; nullopt for anything else (user
// info, odd characters: a setting must not be able to add a directive to the policy).
std::optional<std::string> csp_origin(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  // The 3 skips "://"; the scheme variable holds only the word before it.
  std::string_view rest = url.substr(scheme.size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest.substr(0, rest.find(':'));
  std::string_view port = host.size() < rest.size() ? rest.substr(host.size() + 1) : std::string_view{};
  // Refusing everything but letters, digits, dots and hyphens keeps out spaces and semicolons,
  // which separate sources and directives in the policy. It also refuses "*", user info and
  // bracketed IPv6 addresses.
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  if (host.size() < rest.size()) {
    // The limit of five digits also keeps std::stoul from throwing; 65535 passes and 65536 does
    // not.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  std::string out = std::string(scheme) + "://" + std::string(rest);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string content_security_policy(const settings::Settings& s) {
  std::string connect = "'self'";
  for (const std::string* url : {&s.homeserver_url, &s.auth_origin, &s.volq_base_url, &s.mail_origin,
                                 &s.learning_origin, &s.assistant_origin, &s.translation_origin, &s.livekit_origin,
                                 &s.version_manifest_origin, &s.update_host}) {
    // An empty or malformed setting yields nullopt and adds nothing, so a bad value narrows the
    // policy instead of breaking it. With no usable setting the list stays at 'self'.
    auto origin = csp_origin(*url);
    if (origin && connect.find(" " + *origin) == std::string::npos) connect += " " + *origin;
  }
  std::string frames = "scorm:";
  const std::string& domain = s.miniapp_platform_domain;
  if (!domain.empty() && domain.front() != '.' && domain.front() != '-' &&
      std::all_of(domain.begin(), domain.end(), host_char))
    frames += " https://" + domain + " https://*." + domain;
  // default-src 'none' closes every fetch type not named here. base-uri, form-action and
  // frame-ancestors do not fall back to default-src, so they must be spelled out. worker-src is
  // explicit too, since it would otherwise inherit the frame sources from child-src.
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' data: blob:; font-src 'self' data:; connect-src " + connect +
         "; frame-src " + frames + "; child-src " + frames +
         "; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// The product token already ends in a slash, so the app token is appended without a separator; an
// empty token leaves the agent ending in "MorvexApp/".
std::string user_agent_for(std::string_view app_token) {
  std::string ua(kUserAgentBase);
  ua += ' ';
  ua += kProductToken;
  ua += app_token;
  return ua;
}

std::span<const GrantedNamespace> granted_operations() { return kGrants; }

bool opener_url_in_scope(std::string_view url) {
  for (std::string_view prefix : kOpenerScope)
    if (url.starts_with(prefix)) return true;
  return false;
}

bool grant_allows(std::string_view app_origin, const shell::OperationRequest& req) {
  // Window, origin and frame are checked before the operation is even parsed, so a request from
  // elsewhere is refused whatever it asks for.
  if (req.window_label != kMainWindowLabel || req.origin != app_origin || !req.main_frame) return false;
  // Splits at the first bar: "app|version" gives "app" and "version". A second bar would stay in
  // the name and match no table entry.
  const size_t bar = req.operation.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view ns = req.operation.substr(0, bar);
  const std::string_view name = req.operation.substr(bar + 1);
  for (const GrantedNamespace& g : kGrants) {
    if (g.name != ns) continue;
    for (std::string_view op : g.operations) {
      if (op != name) continue;
      if (ns == "opener" && name == "open_url") {
        // The arguments may be absent or of any JSON type. Checking for an object and then a
        // string matters because get_ref throws on a type mismatch; anything unexpected is a
        // refusal.
        if (!req.args || !req.args->is_object()) return false;
        auto it = req.args->find("url");
        return it != req.args->end() && it->is_string() && opener_url_in_scope(it->get_ref<const std::string&>());
      }
      return true;
    }
    return false;
  }
  return false;
}

Result<AppContext> build_app_context(const assets::EmbeddedAssetTable& table, assets::EmbeddedIcon icon) {
  // lookup_candidates() ends every search with this key, so without it neither the start page nor
  // the single-page fallback could be served.
  if (!assets::find_embedded(table, "/index.html"))
    return make_error("the embedded UI has no /index.html");
  const settings::Settings& s = settings::current();

  AppContext ctx;
  ctx.identifier = std::string(kBundleId);
  ctx.version = std::string(build_version());
  ctx.package.version = ctx.version;
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};

  shell::WindowConfig w;
  // grant_allows() compares against this same label; a different one here would leave the window
  // without any shell operation.
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1100;
  w.height = 740;
  w.min_width = 760;
  w.min_height = 480;
  w.center = false;
  w.user_agent = user_agent_for(s.app_token);
  ctx.windows.push_back(std::move(w));

  // shell_config() reads these exact keys back, so both places must change together.
  ctx.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {std::string(kBundleId), std::string(kAppScheme)}}}}}},
      {"updater", {{"endpoints", {s.update_host + std::string(kUpdateManifestPath)}}, {"pubkey", s.updater_pubkey}}},
  };
  // Only the address is kept, so the table must outlive the context and the resolver made from it.
  ctx.assets = &table;
  ctx.content_security_policy = content_security_policy(s);
  // Four bytes per pixel: 32 x 32 gives 4096. Widening to size_t first keeps the product out of
  // 32-bit arithmetic. An icon without pixels or with a zero side leaves default_icon unset.
  if (icon.rgba && icon.width > 0 && icon.height > 0)
    ctx.default_icon = shell::IconImage{{icon.rgba, size_t{icon.width} * icon.height * 4}, icon.width, icon.height};
  return ctx;
}

shell::AppConfig shell_config(const AppContext& ctx) {
  shell::AppConfig c;
  c.product_name = ctx.product_name;
  c.identifier = ctx.identifier;
  c.version = ctx.version;
  c.windows = ctx.windows;
  const assets::EmbeddedAssetTable* table = ctx.assets;
  // Captures the table pointer rather than ctx, so the callback stays usable after the context is
  // gone.
  c.assets = [table](std::string_view path) -> std::optional<shell::Asset> {
    if (!table) return std::nullopt;
    auto a = assets::lookup_asset(*table, path);
    if (!a) return std::nullopt;
    return shell::Asset{std::move(a->mime), std::move(a->bytes)};
  };
  c.content_security_policy = ctx.content_security_policy;
  c.grant_check = [](const shell::OperationRequest& r) { return grant_allows(shell::kAppOrigin, r); };
  // On a const JSON value operator[] does not create missing keys and requires them to exist, so
  // ctx must carry the plug-in tree set up by build_app_context().
  for (const auto& scheme : ctx.plugins["deep-link"]["desktop"]["schemes"]) c.deep_link_schemes.push_back(scheme);
  c.updater_endpoint = ctx.plugins["updater"]["endpoints"][0];
  c.updater_pubkey = ctx.plugins["updater"]["pubkey"];
  c.default_icon = ctx.default_icon;
  return c;
}

}  // namespace mvx::app
