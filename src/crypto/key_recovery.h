// Key recovery: a new device reads its encrypted history once it holds the key backup's key.
//
//   auto answer = MVX_TRY(recover_keys(ctx, app));          // "ok" / "not-enrolled"
//   MVX_TRY(recover_with_key(ctx, app, typed));              // a key the user typed
//
// recover_keys fetches the user's recovery key from the escrow service (GET /v1/recover,
// 30 s), gives it to the engine's recovery (secret storage opened, cross-signing imported,
// backup enabled), waits up to 30 readings 300 ms apart for the backup to turn Enabled, emits
// "synced" and finally delivers a pending "migration-report.json". A key the engine rejects
// starts the drift heal (drift_heal.h) in the background. A key left in the keychain by an
// unverified heal enrolment is enrolled again first. The recovery key lives only in memory
// for the call; logs give its length, errors never carry it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::crypto {

inline constexpr int kBackupWaitReadings = 30;
inline constexpr std::chrono::milliseconds kBackupWaitStep{300};
inline constexpr std::string_view kMigrationReportName = "migration-report.json";
// How long recovery_state reads the state when the engine's start has not read it yet.
inline constexpr std::chrono::seconds kRecoveryStateReadLimit{15};

// The body of a 2xx answer of GET /v1/recover read: its "recovery_key" text into `key` (the
// parsed copy wiped), or the error ("ответ VOLQ — не JSON", "нет recovery_key"), which never
// carries the body.
Status read_recover_answer(std::string_view body, std::string& key);

Result<std::string> recover_keys(const Context& ctx, app::AppHandle& app);
Result<std::string> recover_with_key(const Context& ctx, app::AppHandle& app, std::string_view key);
// The client's recovery state; read from the server when the engine's start has not read it.
Result<std::string> recovery_state(const Context& ctx, app::AppHandle& app);
Result<bool> escrow_pull_room_keys(const Context& ctx, app::AppHandle& app, std::string_view room_id);

// Delivers "migration-report.json" (status: "ok", "not-enrolled" or "error").
void flush_migration_report_if_any(const Context& ctx, app::AppHandle& app, matrix::Client& client,
                                   std::string_view recovery_status);

// The body sent for a report: an object loses "owner_user_id" and gains the members of this
// build and call; any other JSON value goes as it is.
nlohmann::json migration_body(nlohmann::json report, std::string_view device_id, std::string_view recovery_status);

}  // namespace mvx::crypto
