/*
 * Turns a recovery key, fetched or typed, into an enabled key backup and judges the outcome by the
 * backup's state, not merely by the engine accepting the key. Both recover functions open the
 * engine's recovery, wait a bounded time and read the state: Enabled or still changing is a
 * success, while for the rest the server is asked whether a backup exists at all. When the backup
 * first turns Enabled, the marks of rooms already pulled are cleared before "synced" goes out, so
 * whoever reacts to the event can pull again. A migration report on disk rides along with the
 * fetched variant and never alters its answer.
 */
#include "crypto/key_recovery.h"

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/build_info.h"
#include "app/error_mappers.h"
#include "app/utf8.h"
#include "crypto/drift_heal.h"
#include "crypto/escrow_client.h"
#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/ids.h"
#include "session/client_access.h"
#include "sync/encryption_slot.h"
#include "sync/event_reading.h"

namespace mvx::crypto {

namespace fs = std::filesystem;
namespace e2ee = matrix::e2ee;
using e2ee::BackupState;

namespace {

// States in which the engine is still working on the backup. The recover functions take them as
// success for now, since the change may yet end in Enabled. What is neither Enabled nor listed
// here needs the check on the server.
bool transitional(BackupState s) {
  return s == BackupState::Creating || s == BackupState::Enabling || s == BackupState::Resuming ||
         s == BackupState::Downloading || s == BackupState::Disabling;
}

std::string state_name(BackupState s) { return std::string(e2ee::backup_state_name(s)); }

// Returns no verdict, because the loop ends alike on Enabled, on its last reading and on a
// broken-off sleep, so callers must read the state again. The sleeps add up to 30 × 300 ms = 9 s
// at most.
void wait_for_backup(const Context& ctx, e2ee::Backups& backups) {
  for (int i = 0; i < kBackupWaitReadings; ++i) {
    if (backups.state() == BackupState::Enabled) return;
    // False means the sleep was cut short; going on would run through the remaining readings
    // without any pause.
    if (!ctx.sleep_for(kBackupWaitStep)) return;
  }
}

// The recovery key of a recover answer, wiped on the way out.
struct WipedText {
  std::string text;
  // The destructor runs on every way out, early error returns included, so no branch has to wipe
  // by hand. Declaring it also suppresses the implicit move: handing a WipedText on makes a copy,
  // which wipes itself in turn.
  ~WipedText() { matrix::crypto::wipe(text.data(), text.size()); }
};

}  // namespace

Status read_recover_answer(std::string_view body, std::string& key) {
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return make_error("ответ VOLQ — не JSON");
  if (parsed.is_object()) {
    auto it = parsed.find("recovery_key");
    if (it != parsed.end() && it->is_string()) {
      key = it->get<std::string>();
      // The line above made a copy, so the JSON tree still holds the key. The reference reaches
      // that very string and wipes it before the tree is freed.
      auto& inside = it->get_ref<std::string&>();
      matrix::crypto::wipe(inside.data(), inside.size());
      return ok_status();
    }
  }
  // Also the end for valid JSON of another shape: [] or {"recovery_key":null} both arrive here,
  // with the key left untouched.
  return make_error("нет recovery_key");
}

namespace {

// Everything up to the answer itself. It is kept apart from recover_keys so that each early return
// here still leads to the follow-up steps there. The nonce and client must come from one lookup,
// as the engine is asked for with both.
Result<std::string> recover_keys_inner(const Context& ctx, app::AppHandle& app,
                                       const std::shared_ptr<matrix::Client>& client, uint64_t nonce) {
  auto engine = MVX_TRY(sync::encryption_for(ctx, app.state(), nonce, client));
  auto& backups = engine->backups();
  // Read before the key is used; afterwards nobody could tell whether this call enabled the backup
  // or found it so.
  const bool enabled_before = backups.state() == BackupState::Enabled;
  std::cerr << "[recover] backup_state BEFORE: " << state_name(backups.state()) << "\n";
  auto token = client->access_token();
  if (!token || token->empty()) return make_error(std::string(kNoAccessToken));

  auto request = escrow_request(*token, "GET", "/v1/recover", kRecoverTimeout);
  if (!request) {
    std::cerr << "[recover] VOLQ request refused: " << request.error().message << "\n";
    return std::move(request).error();
  }
  std::cerr << "[recover] GET " << request->url << "\n";
  http::Client http;
  auto resp = http.send(ctx, *request);
  if (!resp) {
    const std::string text = app::req_err(resp.error());
    std::cerr << "[recover] VOLQ request error: " << text << "\n";
    return make_error(text);
  }
  // Moved into the wiper before the status is looked at, so the body is wiped on the 404 and error
  // branches too.
  WipedText body{std::move(resp->body)};
  std::cerr << "[recover] VOLQ status=" << resp->status << "\n";
  // Must stay ahead of the 2xx check, which would make an error of it. No enrolled key is a
  // regular answer, and recover_keys passes it on to the report.
  if (resp->status == 404) {
    std::cerr << "[recover] VOLQ: not-enrolled (404) — нет key-backup ключа для этого юзера → зашифрованная "
                 "история не восстановится\n";
    return std::string("not-enrolled");
  }
  if (resp->status < 200 || resp->status > 299) {
    // The body is the service's: it stays out of the log and the answer.
    std::cerr << "[recover] VOLQ error " << resp->status << "\n";
    return make_error(fmt::format("VOLQ recover {}", resp->status));
  }
  WipedText key;
  MVX_TRY(read_recover_answer(body.text, key.text));
  std::cerr << fmt::format("[recover] VOLQ вернул recovery_key (len={}), вызываю recovery().recover()\n",
                           key.text.size());
  Status recovered = engine->recovery().recover(ctx, key.text);
  if (!recovered) {
    Error failure = recovered.error();
    std::cerr << "[recover] recovery().recover() FAILED: " << failure.message << "\n";
    // The heal runs in the background and does not change this call's result: the caller still
    // gets the engine's failure.
    start_drift_heal(app, client, failure, nonce);
    return failure;
  }
  // A successful recover does not yet mean an Enabled backup, so the state gets time to follow.
  wait_for_backup(ctx, backups);
  const BackupState final_state = backups.state();
  const std::string name = state_name(final_state);
  if (final_state == BackupState::Enabled) {
    // Only the step from not enabled to Enabled clears the marks. If the backup was Enabled all
    // along, they were not made for want of it and stay.
    if (!enabled_before) {
      size_t n = sync::keys_pulled_clear();
      std::cerr << "[recover] backup впервые Enabled — очищено keys_pulled (" << n << ") для re-pull\n";
    }
    std::cerr << "[recover] recover OK, backup готов (" << name << ") — эмичу synced\n";
    app.emit_to(app::kMainWindowLabel, "synced", nullptr);
    return std::string("ok");
  }
  // A slow backup is no failure: one still Downloading after the last reading answers "ok".
  if (transitional(final_state)) {
    std::cerr << "[recover] backup в переходном состоянии (" << name << ") — НЕ Err, ждём след. тик; эмичу synced\n";
    app.emit_to(app::kMainWindowLabel, "synced", nullptr);
    return std::string("ok");
  }
  // The backup is neither Enabled nor on its way. Only the server can tell whether there is
  // nothing to enable or the key failed to enable something.
  auto exists = backups.exists_on_server(ctx);
  // A failed query says nothing about the backup, so it must not pass for "no backup", which would
  // be reported as "ok" below.
  if (!exists) {
    const std::string text = exists.error().message;
    std::cerr << "[recover] fetch_exists_on_server сбой (" << text << ") — retryable Err, НЕ эскалируем как «нет backup»\n";
    return make_error("не удалось проверить резервную копию (сеть): " + text);
  }
  if (*exists) {
    // Read afresh, since the backup may have turned Enabled while the server was being asked; the
    // earlier reading would give a false error.
    if (backups.state() == BackupState::Enabled) {
      std::cerr << "[recover] backup включился во время fetch — Ok; эмичу synced\n";
      app.emit_to(app::kMainWindowLabel, "synced", nullptr);
      return std::string("ok");
    }
    std::cerr << "[recover] backup ЕСТЬ на сервере, но не Enabled (" << name
              << ") — в SSSS нет backup-секрета (VOLQ-ключ при этом валиден: recover его открыл); Err → фронт "
                 "эскалирует в ручной ввод\n";
    return make_error("recover-ineffective: backup не активирован (" + name + ") — в текущем SSSS нет backup-секрета");
  }
  std::cerr << "[recover] backup не Enabled (" << name << ") и на сервере его НЕТ — нечего активировать; эмичу synced\n";
  app.emit_to(app::kMainWindowLabel, "synced", nullptr);
  return std::string("ok");
}

}  // namespace

// Members of the same name are overwritten. With device "DEV" and status "ok",
// {"owner_user_id":"@a:x","n":1} keeps n, loses the owner and gains build, platform, os, device_id
// "DEV" and volq_recover "ok".
nlohmann::json migration_body(nlohmann::json report, std::string_view device_id, std::string_view recovery_status) {
  // Erasing or setting a member by name throws on an array or a number, so such values leave
  // before that.
  if (!report.is_object()) return report;
  report.erase("owner_user_id");
  report["build"] = std::string(app::build_version());
  report["platform"] = "darwin";
  report["os"] = "macos";
  report["device_id"] = std::string(device_id);
  report["volq_recover"] = std::string(recovery_status);
  return report;
}

// The file itself is the retry queue. It is removed after delivery, when it is not JSON or when it
// names another owner; without a token, an answer or a 2xx status it stays for the next
// recover_keys. Nothing is returned, so recovery cannot fail because of it.
void flush_migration_report_if_any(const Context& ctx, app::AppHandle& app, matrix::Client& client,
                                   std::string_view recovery_status) {
  const fs::path path = app.data_dir() / kMigrationReportName;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return;
  auto text = read_text_file(path);
  if (!text) return;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  // Text that does not parse would fail the same way on each run, so it is dropped instead of kept
  // for a retry.
  if (parsed.is_discarded()) {
    fs::remove(path, ec);
    std::cerr << "[migration] persist-отчёт битый — снят\n";
    return;
  }
  if (parsed.is_object()) {
    auto it = parsed.find("owner_user_id");
    if (it != parsed.end() && it->is_string()) {
      auto user = client.user_id();
      // Checked before a token is even read, so a report naming another user is never sent under
      // this one's authorisation. A report without a textual owner skips the check.
      if (it->get_ref<const std::string&>() != (user ? user->str() : std::string())) {
        fs::remove(path, ec);
        std::cerr << "[migration] отчёт другого владельца — снят без отправки (анти-мис-атрибуция)\n";
        return;
      }
    }
  }
  auto token = client.access_token();
  if (!token || token->empty()) return;
  auto body = migration_body(std::move(parsed), client.device_id().value_or(""), recovery_status);
  auto request = escrow_post_json(*token, "/v1/desktop-migration", body, kReportTimeout);
  if (!request) {
    std::cerr << "[migration] " << request.error().message << " — отчёт остаётся\n";
    return;
  }
  http::Client http;
  auto resp = http.send(ctx, *request);
  if (!resp) {
    std::cerr << "[migration] VOLQ недоступен (" << app::req_err(resp.error()) << ") — отчёт остаётся, повтор позже\n";
    return;
  }
  // Removal waits for the 2xx answer. If a delivery's answer gets lost, the file stays and the
  // same report is sent again.
  if (resp->status >= 200 && resp->status <= 299) {
    fs::remove(path, ec);
    std::cerr << "[migration] отчёт доставлен в VOLQ (recover=" << recovery_status << ") → файл снят\n";
    return;
  }
  std::cerr << "[migration] VOLQ вернул " << resp->status << " — отчёт остаётся, повтор на след. recover_keys\n";
}

// The inner result is held, not returned at once on error, so the enrolment retry and the report
// also run after a failed recovery. Without a client nothing runs at all.
Result<std::string> recover_keys(const Context& ctx, app::AppHandle& app) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(app.state()));
  auto answer = recover_keys_inner(ctx, app, client, nonce);
  // A key a heal could not confirm is enrolled again only now, so that this call's own
  // request never waits for that enrolment and its read-back.
  start_pending_enrolment_retry(app, client);
  // Reduces the result to the report's three words: a 404 gives "not-enrolled", a 500 or a
  // rejected key "error", and the remaining answers "ok".
  const std::string_view status = !answer ? "error" : *answer == "not-enrolled" ? "not-enrolled" : "ok";
  flush_migration_report_if_any(ctx, app, *client, status);
  return answer;
}

// Follows the same steps as recover_keys_inner after the key is there, but asks the escrow service
// for nothing, starts no drift heal and sends no report.
Result<std::string> recover_with_key(const Context& ctx, app::AppHandle& app, std::string_view key) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(app.state()));
  // Trimming needs valid UTF-8; other bytes go to the engine unchanged. The wiper covers this copy
  // only, and the caller's own text remains the caller's to clear.
  WipedText trimmed{std::string(app::utf8::valid(key) ? app::utf8::trim(key) : key)};
  if (trimmed.text.empty()) return make_error("пустой ключ");
  auto engine = MVX_TRY(sync::encryption_for(ctx, app.state(), nonce, client));
  auto& backups = engine->backups();
  const bool enabled_before = backups.state() == BackupState::Enabled;
  std::cerr << "[recover-key] manual recover, key len=" << trimmed.text.size() << "\n";
  Status recovered = engine->recovery().recover(ctx, trimmed.text);
  if (!recovered) {
    std::cerr << "[recover-key] recovery().recover() FAILED: " << recovered.error().message << "\n";
    return recovered.error();
  }
  wait_for_backup(ctx, backups);
  const BackupState final_state = backups.state();
  const std::string name = state_name(final_state);
  if (final_state == BackupState::Enabled) {
    if (!enabled_before) {
      (void)sync::keys_pulled_clear();
      std::cerr << "[recover-key] backup впервые Enabled — очищено keys_pulled для re-pull\n";
    }
  } else if (!transitional(final_state)) {
    auto exists = backups.exists_on_server(ctx);
    if (!exists) {
      const std::string text = exists.error().message;
      std::cerr << "[recover-key] fetch_exists_on_server сбой (" << text << ") — retryable Err (не ложный success)\n";
      return make_error("не удалось проверить резервную копию (сеть): " + text);
    }
    // An error needs both: a backup on the server and a fresh reading that is still not Enabled.
    // If none exists, or it turned Enabled during the query, control falls through to the success
    // below.
    if (*exists && backups.state() != BackupState::Enabled) {
      std::cerr << "[recover-key] ключ НЕ активировал СУЩЕСТВУЮЩИЙ backup (" << name
                << ") — вероятно ключ другой генерации SSSS; Err (баннер остаётся)\n";
      return make_error("ключ не активировал резервную копию (" + name +
                        ") — возможно, это ключ от другой сессии восстановления");
    }
  }
  std::cerr << "[recover-key] manual recover OK — эмичу synced\n";
  app.emit_to(app::kMainWindowLabel, "synced", nullptr);
  return std::string("ok");
}

// A state the engine already knows is returned without a read.
Result<std::string> recovery_state(const Context& ctx, app::AppHandle& app) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(app.state()));
  auto engine = MVX_TRY(sync::encryption_for(ctx, app.state(), nonce, client));
  auto state = engine->recovery().state();
  if (state == e2ee::RecoveryState::Unknown) {
    // The engine's start has not read it yet (or could not): read it now, within the call's
    // deadline. A failed read leaves the answer "unknown", which is what the client knows.
    auto read = engine->recovery().refresh_state(ctx.with_timeout(kRecoveryStateReadLimit));
    if (read)
      state = *read;
    else
      std::cerr << "[recovery] state not readable: " << read.error().message << "\n";
  }
  return std::string(e2ee::recovery_state_name(state));
}

// An error means a bad id, no client or no engine; false means the backup is not Enabled or the
// download failed. True says only that the download ran without error, not that a particular
// session arrived.
Result<bool> escrow_pull_room_keys(const Context& ctx, app::AppHandle& app, std::string_view room_id) {
  if (!room_id_shape_ok(room_id)) return make_error("escrow_pull_room_keys: неверная форма room_id");
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(app.state()));
  auto parsed = MVX_TRY(matrix::RoomId::parse(room_id));
  // Removed ahead of the backup checks, so the room no longer counts as pulled even when this call
  // ends in false.
  sync::keys_pulled_remove(parsed.str());
  auto engine = MVX_TRY(sync::encryption_for(ctx, app.state(), nonce, client));
  if (engine->backups().state() != BackupState::Enabled) {
    std::cerr << "[escrow] " << parsed.str() << ": слот снят, backup не Enabled — тянуть нечем\n";
    return false;
  }
  auto pulled = engine->backups().download_room_keys_for_room(ctx, parsed.str());
  if (!pulled) {
    std::cerr << "[escrow] " << parsed.str() << ": download_room_keys_for_room упал: " << pulled.error().message << "\n";
    return false;
  }
  std::cerr << "[escrow] " << parsed.str() << ": тяга room-keys выполнена (наличие сессии не подтверждено)\n";
  return true;
}

}  // namespace mvx::crypto
