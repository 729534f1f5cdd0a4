/*
 * Keeps the stored session and the client store in step while either is dropped or replaced. The
 * session is cleared, or marked for dropping, before its store goes, because a session restored
 * onto an empty store would not match it. Marker files carry that state over a restart. The
 * migration uses the same pieces: it inspects the store, clears the session, wipes the directory
 * and leaves a report.
 */
#include "session/local_files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "session/storecrypto.h"
#include "session/storelock.h"
#include "session/stored_session.h"

namespace mvx::session {

namespace fs = std::filesystem;

fs::path store_dir_path(const fs::path& d) { return d / kStoreDirName; }
fs::path matrix_marker_path(const fs::path& d) { return d / kMarkerName; }
fs::path logout_marker_path(const fs::path& d) { return d / kLogoutMarkerName; }
fs::path session_path(const fs::path& d) { return d / kLegacySessionName; }
fs::path migration_report_path(const fs::path& d) { return d / kMigrationReportName; }
fs::path phone_device_path(const fs::path& d) { return d / kPhoneDeviceName; }

// lstat does not follow links, so a symbolic link whose target is gone still counts as present. A
// failed call reads as absent, whatever the cause.
bool exists_now(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

void make_dirs(const fs::path& dir) { (void)app::ensure_private_dir(dir); }

namespace {

bool write_text(const fs::path& p, std::string_view text) { return app::write_private_file(p, text); }

}  // namespace

bool dir_has_sqlite(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only the last suffix counts: "a.sqlite3" matches, while "a.sqlite3-wal" has the extension
    // ".sqlite3-wal" and does not.
    auto ext = it->path().extension().string();
    if (ext == ".sqlite3" || ext == ".sqlite") return true;
  }
  return false;
}

Status wipe_store_dir(app::AppHandle& app) {
  const fs::path data = app.data_dir();
  (void)storelock::held_now(data);
  const fs::path dir = store_dir_path(data);
  std::error_code ec;
  // remove_all reports no error for a missing path, so that case is answered by hand here.
  if (!exists_now(dir)) return Error(ErrorKind::Io, "No such file or directory (os error 2)");
  fs::remove_all(dir, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  return ok_status();
}

bool set_logout_and_clear_session(app::AppHandle& app) {
  const fs::path data = app.data_dir();
  (void)storelock::held_now(data);
  make_dirs(data);
  std::error_code ec;
  fs::remove(migration_report_path(data), ec);
  // The marker is written before the keychain is touched, so a crash or a failed clear still
  // leaves the order to drop the session.
  const bool marker_written = write_text(logout_marker_path(data), "1");
  Status cleared = storecrypto::clear_session(session_path(data));
  if (cleared) {
    // With the session gone the marker must go too, or the next start would drop a session stored
    // since.
    fs::remove(logout_marker_path(data), ec);
    return true;
  }
  std::cerr << "[session] clear_session (маркер оставлен для форс-логина): " << cleared.error().message << "\n";
  return marker_written;
}

void write_migration_report(app::AppHandle& app, bool keychain_healthy, bool store_wiped, bool abort_unsafe,
                            const std::optional<std::string>& owner_user_id) {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["abort_unsafe"] = abort_unsafe;
  report["keychain_healthy"] = keychain_healthy;
  report["migrated"] = true;
  if (owner_user_id) report["owner_user_id"] = *owner_user_id;
  report["store_wiped"] = store_wiped;
  report["ts"] = app::unix_millis_now();
  std::string text;
  // dump throws on a string that is not valid UTF-8; the report is then skipped and the caller
  // goes on.
  try {
    text = report.dump();
  } catch (const std::exception& e) {
    std::cerr << "[migration] persist-отчёт не сериализован: " << e.what() << "\n";
    return;
  }
  if (!write_text(migration_report_path(app.data_dir()), text))
    std::cerr << "[migration] persist-отчёт не записан: " << std::strerror(errno) << "\n";
}

Result<bool> migrate_plaintext_matrix_store_if_needed(app::AppHandle& app) {
  const fs::path data = app.data_dir();
  const fs::path store = store_dir_path(data);
  if (exists_now(matrix_marker_path(data))) return false;
  if (!storecrypto::get_or_create_store_key()) return false;
  if (!dir_has_sqlite(store)) return false;
  // Only a database reported as plain is replaced; any other state leaves the store and the
  // session untouched.
  if (storecrypto::matrix_state_store_encrypted(store) != matrix::StoreCipherState::Plain) return false;
  const bool healthy = storecrypto::keychain_healthy();
  // The owner has to be read before the clear below, which removes the JSON it comes from.
  std::optional<std::string> owner;
  if (auto json = storecrypto::load_session_json(session_path(data))) {
    if (auto id = session_identity_from_json(*json)) owner = id->first;
  }
  // Stopping here leaves the store as it was, so a session that could not be cleared still has its
  // own store.
  if (Status cleared = storecrypto::clear_session(session_path(data)); !cleared) {
    write_migration_report(app, healthy, false, true, owner);
    return std::move(cleared).error();
  }
  // A wipe error counts only while the directory is still there; one that is already missing is as
  // good as wiped.
  if (Status wiped = wipe_store_dir(app); !wiped && exists_now(store)) {
    write_migration_report(app, healthy, false, true, owner);
    return make_error("миграция: не снести matrix-store: " + wiped.error().message);
  }
  make_dirs(store);
  (void)write_text(matrix_marker_path(data), kMarkerContent);
  write_migration_report(app, healthy, true, false, owner);
  std::cerr << "[storecrypto] auto-migrated: cleared session first, wiped store, re-login (new device_id)\n";
  return true;
}

bool keychain_locked_encrypted_store(app::AppHandle& app) {
  if (!storecrypto::default_keychain_locked()) return false;
  const fs::path data = app.data_dir();
  // The marker settles the answer without looking into the state database.
  if (exists_now(matrix_marker_path(data))) return true;
  return storecrypto::matrix_state_store_encrypted(store_dir_path(data)) == matrix::StoreCipherState::Encrypted;
}

}  // namespace mvx::session
