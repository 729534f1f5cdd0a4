#include "session/build_client.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "platform/settings/settings.h"
#include "session/local_files.h"
#include "session/storecrypto.h"
#include "session/storelock.h"

namespace mvx::session {

namespace fs = std::filesystem;

matrix::ClientConfig matrix_client_config(const fs::path& store_dir, std::optional<matrix::StoreKey> store_key) {
  matrix::ClientConfig config;
  config.homeserver_url = settings::current().homeserver_url;
  config.store_dir = store_dir;
  config.store_key = store_key;
  config.request_timeout = std::chrono::seconds(30);
  config.http.connect_timeout = std::chrono::seconds(15);
  config.http.user_agent = "morvex-matrix/0.1";
  return config;
}

std::string configured_server_name() {
  std::string url = settings::current().homeserver_url;
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  return rest;
}

Result<std::shared_ptr<matrix::Client>> build_client(const Context& ctx, app::AppHandle& app, BuildPurpose purpose) {
  const fs::path data = app.data_dir();
  const fs::path store = store_dir_path(data);
  if (!storelock::held_now(data)) return make_error("STORE_BUSY");
  make_dirs(store);
  if (settings::current().homeserver_url.empty()) return make_error("homeserver URL is not configured");
  if (keychain_locked_encrypted_store(app)) return make_error(std::string(keychain::kLocked));
  MVX_TRY(migrate_plaintext_matrix_store_if_needed(app));
  auto key = storecrypto::get_or_create_store_key();
  const bool marker = exists_now(matrix_marker_path(data));
  const auto state = storecrypto::matrix_state_store_encrypted(store);

  std::optional<matrix::StoreKey> store_key;
  if (key) {
    if (dir_has_sqlite(store) && state == matrix::StoreCipherState::Undetermined)
      return make_error(std::string(kUndeterminedStore));
    store_key = *key;
  } else {
    const std::string e = key.error().message;
    if (marker || state == matrix::StoreCipherState::Encrypted)
      return make_error(fmt::format("matrix-store зашифрован, но ключ из keychain недоступен: {}", e));
    // Only an existing plaintext store may be opened without the key, and only to restore.
    if (purpose != BuildPurpose::Restore || state != matrix::StoreCipherState::Plain)
      return make_error(std::string(kPlainStoreRefused) + e);
    std::cerr << fmt::format("[storecrypto] keychain недоступен ({}) → matrix-store plaintext (не зашифрован)\n", e);
  }

  auto client = matrix::Client::build(ctx, matrix_client_config(store, store_key));
  if (!client) return std::move(client).error();

  if (store_key && !exists_now(matrix_marker_path(data))) {
    if (!app::write_private_file(matrix_marker_path(data), kMarkerContent))
      std::cerr << fmt::format("[storecrypto] marker write failed (cipher-probe защитит от ре-вайпа): {}\n",
                               std::strerror(errno));
  }
  return client;
}

}  // namespace mvx::session
