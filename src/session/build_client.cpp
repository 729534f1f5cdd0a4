/*
 * Turns the homeserver setting into a base URL and opens the Matrix client on its local store. The
 * setting is either a full URL, used directly, or a bare server name, which needs discovery; the
 * last discovered answer is kept in a mutex-guarded global together with the setting it belongs
 * to. build_client requires the store lock to be held, settles how the store may be opened,
 * resolves the URL, and then builds the client. The encryption marker is written last, after the
 * build has succeeded.
 */
#include "session/build_client.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include <mutex>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "platform/http/url.h"
#include "platform/matrix/discovery.h"
#include "platform/matrix/ids.h"
#include "platform/settings/settings.h"
#include "session/local_files.h"
#include "session/storecrypto.h"
#include "session/storelock.h"

namespace mvx::session {

namespace fs = std::filesystem;

namespace {

std::string without_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Discovery's answer for one value of the setting.
struct Discovered {
  std::string setting;
  std::string base_url;
};
std::mutex g_discovered_mu;
std::optional<Discovered> g_discovered;

std::optional<std::string> discovered_for(const std::string& setting) {
  std::lock_guard g(g_discovered_mu);
  // Comparing the setting makes an answer for an older value miss by itself once the setting
  // changes.
  if (g_discovered && g_discovered->setting == setting) return g_discovered->base_url;
  return std::nullopt;
}

}  // namespace

Result<HomeserverSetting> read_homeserver_setting(std::string_view value) {
  if (value.empty()) return make_error("homeserver URL is not configured");
  HomeserverSetting out;
  // Without "://" the value is a server name, and base_url stays empty to tell callers that
  // discovery is needed.
  if (value.find("://") == std::string_view::npos) {
    MVX_TRY(matrix::validate_server_name(value));
    out.server_name = std::string(value);
    return out;
  }
  if (std::string why = http::insecure_url_reason(value); !why.empty())
    return Error(ErrorKind::Parse, fmt::format("homeserver URL refused: {}", why));
  auto url = MVX_TRY(http::parse_url(value));
  if (url.query || url.fragment) return Error(ErrorKind::Parse, "homeserver URL refused: it has a query or fragment");
  out.server_name = url.port ? url.host + ":" + *url.port : url.host;
  MVX_TRY(matrix::validate_server_name(out.server_name));
  out.base_url = without_slash(std::string(value));
  return out;
}

Result<std::string> resolve_homeserver_url(const Context& ctx) {
  const std::string value = settings::current().homeserver_url;
  HomeserverSetting hs = MVX_TRY(read_homeserver_setting(value));
  if (hs.base_url) return *hs.base_url;
  if (auto known = discovered_for(value)) return *known;
  http::Client http;
  // Discovery asks https://<name>; a loopback name (a local test server) is asked over http.
  std::string_view host = hs.server_name;
  // Drops the port before the loopback test. A bracketed IPv6 name is cut after "]", since it
  // contains colons itself: "[::1]:8008" gives "[::1]", and "localhost:8008" gives "localhost".
  if (host.starts_with('['))
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.find(':'));
  auto found = http::is_loopback_host(host) ? matrix::discover_homeserver_at(ctx, http, "http://" + hs.server_name)
                                            : matrix::discover_homeserver(ctx, http, hs.server_name);
  if (!found) return std::move(found).error();
  // The discovered URL comes from the network, so it passes the same check as one typed into the
  // setting.
  if (std::string why = http::insecure_url_reason(found->base_url); !why.empty())
    return Error(ErrorKind::Parse, fmt::format("discovery: the homeserver base URL of {} is refused: {}", hs.server_name, why));
  // The mutex is taken after the request, not during it. Two callers may thus both run discovery,
  // and the later one's answer is kept. Failures are not remembered, so the next call asks again.
  std::lock_guard g(g_discovered_mu);
  g_discovered = Discovered{value, found->base_url};
  return found->base_url;
}

void forget_discovered_homeserver() {
  std::lock_guard g(g_discovered_mu);
  g_discovered.reset();
}

// Never goes to the network: a bare name not yet discovered is an error here, where
// resolve_homeserver_url would look it up.
Result<std::string> known_homeserver_url() {
  const std::string value = settings::current().homeserver_url;
  HomeserverSetting hs = MVX_TRY(read_homeserver_setting(value));
  if (hs.base_url) return *hs.base_url;
  if (auto known = discovered_for(value)) return *known;
  return make_error(std::string(kHomeserverNotResolved));
}

matrix::ClientConfig matrix_client_config(const fs::path& store_dir, std::optional<matrix::StoreKey> store_key) {
  matrix::ClientConfig config;
  // An unknown URL becomes an empty string instead of a failure; build_client overwrites it with
  // the resolved one.
  config.homeserver_url = known_homeserver_url().value_or("");
  config.store_dir = store_dir;
  config.store_key = store_key;
  config.request_timeout = std::chrono::seconds(30);
  config.http.connect_timeout = std::chrono::seconds(15);
  config.http.user_agent = "morvex-matrix/0.1";
  // A homeserver connection that dies silently is noticed within 35 s, not at a long poll's end.
  http::Http2KeepAlive keepalive;
  // A ping after 15 s and a 20 s wait for its answer add up to the 35 s; while_idle extends this
  // to connections with no open request.
  keepalive.interval = std::chrono::seconds(15);
  keepalive.timeout = std::chrono::seconds(20);
  keepalive.while_idle = true;
  config.http.http2_keepalive = keepalive;
  return config;
}

std::string configured_server_name() {
  auto hs = read_homeserver_setting(settings::current().homeserver_url);
  return hs ? hs->server_name : std::string();
}

Result<std::shared_ptr<matrix::Client>> build_client(const Context& ctx, app::AppHandle& app, BuildPurpose purpose) {
  const fs::path data = app.data_dir();
  const fs::path store = store_dir_path(data);
  // Comes before anything below creates, migrates or opens files in the store.
  if (!storelock::held_now(data)) return make_error("STORE_BUSY");
  make_dirs(store);
  // The result is discarded; the call makes a malformed setting fail before migration and key
  // creation.
  MVX_TRY(read_homeserver_setting(settings::current().homeserver_url));
  if (keychain_locked_encrypted_store(app)) return make_error(std::string(keychain::kLocked));
  MVX_TRY(migrate_plaintext_matrix_store_if_needed(app));
  auto key = storecrypto::get_or_create_store_key();
  const bool marker = exists_now(matrix_marker_path(data));
  // Read after the migration, so the decisions below see the store as the migration left it.
  const auto state = storecrypto::matrix_state_store_encrypted(store);

  std::optional<matrix::StoreKey> store_key;
  if (key) {
    // With a key at hand, database files whose encryption state cannot be told are not opened. A
    // folder without such files passes and starts as a new store.
    if (dir_has_sqlite(store) && state == matrix::StoreCipherState::Undetermined)
      return make_error(std::string(kUndeterminedStore));
    store_key = *key;
  } else {
    const std::string e = key.error().message;
    // Either sign of encryption is enough to refuse: the marker file, or what the store itself
    // shows. A lost marker alone therefore does not let an encrypted store pass as plaintext.
    if (marker || state == matrix::StoreCipherState::Encrypted)
      return make_error(fmt::format("matrix-store зашифрован, но ключ из keychain недоступен: {}", e));
    // Only an existing plaintext store may be opened without the key, and only to restore.
    if (purpose != BuildPurpose::Restore || state != matrix::StoreCipherState::Plain)
      return make_error(std::string(kPlainStoreRefused) + e);
    std::cerr << fmt::format("[storecrypto] keychain недоступен ({}) → matrix-store plaintext (не зашифрован)\n", e);
  }

  // The homeserver is found before the store is opened, so that a failed discovery leaves
  // nothing behind but the folder.
  auto base_url = resolve_homeserver_url(ctx);
  if (!base_url) return std::move(base_url).error();
  auto config = matrix_client_config(store, store_key);
  config.homeserver_url = *base_url;
  auto client = matrix::Client::build(ctx, std::move(config));
  if (!client) return std::move(client).error();

  // Written only after a successful build with a key, so a failed build adds no marker. A failed
  // write is logged and the client is still returned.
  if (store_key && !exists_now(matrix_marker_path(data))) {
    if (!app::write_private_file(matrix_marker_path(data), kMarkerContent))
      std::cerr << fmt::format("[storecrypto] marker write failed (cipher-probe защитит от ре-вайпа): {}\n",
                               std::strerror(errno));
  }
  return client;
}

}  // namespace mvx::session
