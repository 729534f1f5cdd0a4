// The files of the data directory that mark the state of the local data, their paths, and the
// steps that drop the stored session and the client store:
//   "matrix-store"           the client store directory (removed whole by wipe_store_dir)
//   "matrix-encrypted-v1"    "encrypted-v1\n": the store was created with the store key
//   "pending-logout"         "1": drop the stored session at the next start
//   "session.json"           legacy session file (read once, then removed)
//   "migration-report.json"  a plaintext store was replaced (read by the key recovery)
//   "phone-device-id.json"   the phone sign-in's sticky device
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

inline constexpr std::string_view kStoreDirName = "matrix-store";
inline constexpr std::string_view kMarkerName = "matrix-encrypted-v1";
inline constexpr std::string_view kMarkerContent = "encrypted-v1\n";
inline constexpr std::string_view kLogoutMarkerName = "pending-logout";
inline constexpr std::string_view kLegacySessionName = "session.json";
inline constexpr std::string_view kMigrationReportName = "migration-report.json";
inline constexpr std::string_view kPhoneDeviceName = "phone-device-id.json";

std::filesystem::path store_dir_path(const std::filesystem::path& data_dir);
std::filesystem::path matrix_marker_path(const std::filesystem::path& data_dir);
std::filesystem::path logout_marker_path(const std::filesystem::path& data_dir);
std::filesystem::path session_path(const std::filesystem::path& data_dir);
std::filesystem::path migration_report_path(const std::filesystem::path& data_dir);
std::filesystem::path phone_device_path(const std::filesystem::path& data_dir);

// Whether the path's metadata can be read.
bool exists_now(const std::filesystem::path& p);

// True when the directory can be listed and holds an entry whose extension is exactly
// "sqlite3" or "sqlite" (unreadable entries skipped).
bool dir_has_sqlite(const std::filesystem::path& dir);

// Marks the store held, then removes "matrix-store" with everything in it; the file system's
// error (also for a missing directory) is answered.
Status wipe_store_dir(app::AppHandle& app);

// Drops the stored session: marks the store held, creates the data directory, deletes
// "migration-report.json", writes "pending-logout", then clears the keychain session; on
// success deletes the marker again and answers true. On failure logs
// "[session] clear_session (маркер оставлен для форс-логина): {}" and answers whether the
// marker was written (the next start then drops the session).
bool set_logout_and_clear_session(app::AppHandle& app);

// Writes "migration-report.json"; failures are only logged ("[migration] ...").
void write_migration_report(app::AppHandle& app, bool keychain_healthy, bool store_wiped, bool abort_unsafe,
                            const std::optional<std::string>& owner_user_id);

// Replaces a client store that was written without the store key: when the marker is missing,
// the key can be had, the store holds SQLite files and its state database is plain. Clears
// the stored session first, wipes and recreates the store, writes the marker and the report.
// Answers whether it migrated.
Result<bool> migrate_plaintext_matrix_store_if_needed(app::AppHandle& app);

// True only when the default keychain reports itself locked and the client store is known to
// be encrypted (the marker exists, or its state database holds the "cipher" entry).
bool keychain_locked_encrypted_store(app::AppHandle& app);

// Creates a directory with its missing parents, mode 0700, and makes an existing one 0700;
// errors ignored.
void make_dirs(const std::filesystem::path& dir);

}  // namespace mvx::session
