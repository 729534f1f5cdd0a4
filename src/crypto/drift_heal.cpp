/*
 * Replaces the account's recovery key and enrols the new one with the escrow service after a
 * recovery failure that does not look transient. The order guards against loss: a marker is
 * written durably before the key is reset, and the new key goes to the keychain before it is sent.
 * The keychain copy is dropped once a read-back confirms the enrolment; otherwise
 * retry_pending_enrolment takes it up later. Both paths reach the account through DriftClient,
 * whose engine-backed form is below, and VOLQ_DRIFT_HEALING admits one heal at a time.
 */
#include "crypto/drift_heal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/build_info.h"
#include "app/error_mappers.h"
#include "crypto/escrow_client.h"
#include "platform/keychain/keychain.h"
#include "platform/matrix/client.h"
#include "platform/matrix/crypto/recovery_key.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/runtime/task.h"
#include "session/client_access.h"
#include "session/storecrypto.h"
#include "sync/encryption_slot.h"

namespace mvx::crypto {

namespace fs = std::filesystem;

namespace {

// Matched as substrings of the lower-cased message, so entries must be lower case. A match stops
// the rotation: too broad an entry only puts a heal off, while a missing one lets a passing
// network fault replace the key.
constexpr std::string_view kTransientTexts[] = {
    "error sending request", "failed to fetch", "timed out", "timeout", "connection refused", "connection reset",
    "connection closed", "network", "dns error", "econnreset", "enotfound", "eai_again", "[5", "[429",
    "m_limit_exceeded", "too many requests", "[401", "[403", "m_unknown_token", "m_forbidden", "unauthorized",
    "invalid_grant", "json", "deserialize", "sqlite", "database", "storage error", "io error",
    // Our layer writes statuses as "(HTTP 503)": the same statuses in that form.
    "(http 5", "(http 429", "(http 401", "(http 403"};

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters are 0x80 or above
// and pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

uint64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Decodes one UTF-8 sequence at `i` (valid input assumed; a stray byte counts as one).
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length. E2 80 89 starts with 1110, so n is 3, and
  // the payload bits 2, 0 and 9 join into U+2009, a thin space.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte. This keeps the loop below
  // inside the view, and `i` still moves on, so callers' loops end.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Covers the Unicode spaces as well as the ASCII ones, such as the no-break space U+00A0 that
// copied text may carry; the zero-width space U+200B is not among them.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// False when either the open or the fsync fails. The caller picks the open mode through `flags`,
// which lets the same helper sync a folder.
bool fsync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes `text` to `tmp`, fsyncs it, renames it over `target` and fsyncs the folder.
Status write_durably(const fs::path& tmp, const fs::path& target, std::string_view text) {
  // O_TRUNC discards what an interrupted run left in the temporary file, O_NOFOLLOW refuses a
  // symbolic link in its place, and 0600 keeps other users out.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(ErrorKind::Io, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal may interrupt the write before any byte is taken; the same range is then tried
      // again.
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return Error(ErrorKind::Io, std::strerror(err));
    }
    // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Error(ErrorKind::Io, std::strerror(err));
  }
  if (::close(fd) != 0) return Error(ErrorKind::Io, std::strerror(errno));
  std::error_code ec;
  // Within one file system the rename swaps the file in one step, so a reader sees either the old
  // marker or the whole new one.
  fs::rename(tmp, target, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  // The rename itself survives a crash only once the folder is synced. A bare file name has an
  // empty parent path, which stands for the current folder.
  if (!fsync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path(), O_RDONLY | O_DIRECTORY))
    return Error(ErrorKind::Io, std::strerror(errno));
  return ok_status();
}

// Best effort: without a token nothing is sent, and failures to build or send the request are
// dropped, so reporting cannot change the course of a heal.
void report_drift_funnel(const Context& ctx, DriftClient& client, std::string_view step, const std::string& flow_id,
                         const std::string& detail) {
  auto token = client.access_token();
  if (!token || token->empty()) return;
  nlohmann::json body;  // keys in byte order
  body["build"] = std::string(app::build_time());
  body["detail"] = detail;
  body["device_id"] = client.device_id().value_or("");
  body["flow_id"] = flow_id;
  body["step"] = std::string(step);
  if (auto req = escrow_post_json(*token, "/v1/xsreset", body, kFunnelTimeout)) (void)escrow_send(ctx, *req);
}

// False also when there is no current nonce or no way to ask for it, so a signed-out session
// counts as a changed one.
bool nonce_still(const DriftHealEnv& env, uint64_t nonce) {
  auto now = env.current_nonce ? env.current_nonce() : std::nullopt;
  return now && *now == nonce;
}

// Posts the key up to twice, then reads it back and compares. A transport error or a 5xx status
// earns the second attempt; 409 returns Stale409 at once, and another status outside 2xx returns
// Failed. A 503 followed by a 200 thus goes on to the read-back, while two 503s end as Failed with
// the last text.
DriftEnrollResult enroll_and_readback(const Context& ctx, const std::string& token, const std::string& body,
                                      const std::string& normalised, std::chrono::milliseconds pause) {
  std::string last_error;
  bool accepted = false;
  for (int attempt = 0; attempt < 2 && !accepted; ++attempt) {
    // The pause comes before the second attempt only.
    if (attempt > 0) (void)ctx.sleep_for(pause);
    auto req = escrow_request(token, "POST", "/v1/enroll", kEnrollTimeout);
    if (!req) return {DriftEnrollKind::Failed, req.error().message};
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = body;
    http::Client http;
    auto resp = http.send(ctx, *req);
    if (!resp) {
      last_error = app::req_err(resp.error());
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      accepted = true;
    } else if (resp->status == 409) {
      return {DriftEnrollKind::Stale409, {}};
    } else if (resp->status >= 500) {
      last_error = fmt::format("VOLQ enroll {}", resp->status);
    } else {
      return {DriftEnrollKind::Failed, fmt::format("VOLQ enroll {}", resp->status)};
    }
  }
  if (!accepted) return {DriftEnrollKind::Failed, last_error};
  // From here on the service has accepted the key, so whatever stops the read-back is reported as
  // a mismatch rather than as a failed enrolment: what it now holds is not confirmed.
  auto readback = escrow_request(token, "GET", "/v1/recover", kEnrollTimeout);
  if (!readback) return {DriftEnrollKind::ReadbackMismatch, {}};
  http::Client http;
  auto back = http.send(ctx, *readback);
  if (!back || back->status < 200 || back->status > 299) return {DriftEnrollKind::ReadbackMismatch, {}};
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests for.
  auto parsed = nlohmann::json::parse(back->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {DriftEnrollKind::ReadbackMismatch, {}};
  auto it = parsed.find("recovery_key");
  if (it == parsed.end() || !it->is_string()) return {DriftEnrollKind::ReadbackMismatch, {}};
  // The sent key was stripped the same way, so a copy returned as \"AB CD\" still equals \"ABCD\".
  std::string got = strip_white_space(it->get_ref<const std::string&>());
  const bool same = got == normalised;
  matrix::crypto::wipe(got.data(), got.size());
  return {same ? DriftEnrollKind::Verified : DriftEnrollKind::ReadbackMismatch, {}};
}

DriftEnrollResult volq_enroll_verified_with(const Context& ctx, const std::optional<std::string>& token,
                                            const matrix::crypto::SecretString& key, std::string_view device_id,
                                            std::chrono::milliseconds pause) {
  if (!token || token->empty()) return {DriftEnrollKind::Failed, std::string(kNoAccessToken)};
  // The stripped form is both what is sent and what the read-back is compared with.
  std::string normalised = strip_white_space(key.view());
  nlohmann::json body;  // keys in byte order
  body["enrolled_device"] = std::string(device_id);
  body["recovery_key"] = normalised;
  std::string text = body.dump();
  auto result = enroll_and_readback(ctx, *token, text, normalised, pause);
  // A mismatch gets one more complete round, whose result is final. At worst that makes four POSTs
  // and two read-backs, each round with its own pause.
  if (result.kind == DriftEnrollKind::ReadbackMismatch) result = enroll_and_readback(ctx, *token, text, normalised, pause);
  // The serialised body holds the key as well, so both strings are wiped before their memory is
  // released.
  matrix::crypto::wipe(text.data(), text.size());
  matrix::crypto::wipe(normalised.data(), normalised.size());
  return result;
}

// Stores the key with the id of the device that made it, which retry_pending_enrolment compares
// before use. A failure is only logged and the heal goes on to enrol, then without a copy to fall
// back on.
void save_pending(const Context& ctx, DriftClient& client, const matrix::crypto::SecretString& key) {
  auto user = client.user_id();
  if (!user) return;
  nlohmann::json item;
  item["device_id"] = client.device_id().value_or("");
  item["recovery_key"] = std::string(key.view());
  std::string text = item.dump();
  Status s = session::storecrypto::keychain().set(ctx.with_timeout(std::chrono::seconds(5)),
                                                  pending_enrolment_account(*user), text);
  matrix::crypto::wipe(text.data(), text.size());
  if (!s) std::cerr << "[volq-drift] новый ключ не сохранён в keychain: " << s.error().message << "\n";
}

// The outcome is ignored: an item that could not be removed is checked again by the next retry.
void drop_pending(const Context& ctx, DriftClient& client) {
  auto user = client.user_id();
  if (!user) return;
  (void)session::storecrypto::keychain().remove(ctx.with_timeout(std::chrono::seconds(5)),
                                                pending_enrolment_account(*user));
}

void heal_volq_drift_once(const Context& ctx, const DriftHealEnv& env, DriftClient& client,
                          const std::string& failure_text, uint64_t nonce, const std::string& device_id) {
  // A device that is not cross-signed, or whose signature could not be established, does not
  // rotate the key.
  if (!client.own_device_cross_signed(ctx)) return;
  const uint64_t now = env.now_ms ? env.now_ms() : system_now_ms();
  // Device id plus start time ties the funnel reports of one run together.
  const std::string flow_id = fmt::format("{}-{}", device_id, now);
  auto report = [&](std::string_view step, const std::string& detail) {
    report_drift_funnel(ctx, client, step, flow_id, detail);
  };
  const std::string failure120 = first_chars(failure_text, 120);
  const bool complete = client.cross_signing_complete();
  const bool enabled = client.backup_enabled();
  // Rotation needs the cross-signing secrets and an enabled backup on this device. This branch
  // writes no marker, so a later run can still heal once they are there.
  if (!complete || !enabled) {
    const uint64_t last = VOLQ_NOSECRETS_LAST_MS.load(std::memory_order_acquire);
    // A stored 0 means nothing has been reported yet. If the clock went back, say from 5000 to
    // 1000, the difference counts as 0 and the report stays held back.
    if (last != 0 && (now > last ? now - last : 0) < kNoSecretsThrottleMs) return;
    VOLQ_NOSECRETS_LAST_MS.store(now, std::memory_order_release);
    std::cerr << fmt::format(
        "[volq-drift] подписано, но локальных секретов недостаточно для ротации (cross_signing_complete={} "
        "backup_enabled={}) — НЕ ротируем (reset_key дал бы неполный store), маркер НЕ ставим (случай для "
        "серверного доподписывателя / приедут gossip'ом)\n",
        complete, enabled);
    report("volq-drift-heal-no-secrets", failure120);
    return;
  }
  std::cerr << "[volq-drift] дрейф VOLQ на здоровом устройстве (backup жив локально, VOLQ-ключ протух; reason="
            << failure_text
            << ") → ротация recovery-key + re-enroll (ОДИН РАЗ). Backup-версия сохраняется, identity НЕ трогается.\n";
  report("volq-drift-heal-start", failure120);
  // The signature check and the report may have taken a while; this is the last look at the
  // session before the one-time claim is spent.
  if (!nonce_still(env, nonce)) return;
  // The claim comes before the reset, so a crash in between costs this device its heal but cannot
  // lead to a second rotation. Without a durable marker nothing is rotated.
  if (!mark_volq_drift_healed(env.data_dir, device_id)) {
    report("volq-drift-heal-failed", "marker-claim-failed");
    return;
  }
  auto key = client.reset_recovery_key(ctx);
  if (!key) {
    std::cerr << "[volq-drift] reset_key провалился: " << key.error().message << "\n";
    report("volq-drift-heal-failed", "reset: " + first_chars(key.error().message, 120));
    return;
  }
  // Saved before anything else can stop the run: the account already uses the new key, while the
  // escrow service still has the old one.
  save_pending(ctx, client, *key);
  std::cerr << fmt::format("[volq-drift] новый recovery-key получен (len={}) → enroll в VOLQ\n", key->size());
  // The session may have changed during the reset. The saved key stays in the keychain for a later
  // retry.
  if (!nonce_still(env, nonce)) {
    report("volq-drift-heal-failed", "session-changed-post-reset");
    return;
  }
  // The token is asked for now rather than at the start, as it may have been renewed during the
  // reset.
  auto first = volq_enroll_verified_with(ctx, client.access_token(), *key, device_id, env.enroll_pause);
  switch (first.kind) {
    case DriftEnrollKind::Verified:
      // Dropped after a confirmed read-back only; the other outcomes leave the copy for
      // retry_pending_enrolment.
      drop_pending(ctx, client);
      std::cerr << "[volq-drift] VOLQ enroll verified-OK — неподписанные устройства юзера восстановятся клиентской петлёй\n";
      report("volq-drift-heal-done", failure120);
      return;
    case DriftEnrollKind::ReadbackMismatch:
      std::cerr << "[volq-drift] VOLQ enroll: read-back MISMATCH — VOLQ может остаться stale\n";
      report("volq-drift-heal-enroll-unverified", "read-back-mismatch");
      return;
    case DriftEnrollKind::Failed:
      std::cerr << "[volq-drift] VOLQ enroll провалился: " << first.text
                << " — backup ротирован локально, VOLQ может остаться stale (видно в funnel)\n";
      report("volq-drift-heal-failed", "enroll: " + first_chars(first.text, 120));
      return;
    // Leaves the switch for the single delayed retry below; the other outcomes have returned by
    // now.
    case DriftEnrollKind::Stale409:
      break;
  }
  std::cerr << "[volq-drift] VOLQ enroll 409 stale — возможен репликационный лаг, повтор через 3с\n";
  (void)ctx.sleep_for(env.stale_retry_pause);
  // The sleep gave the user time to sign out or switch accounts, so the session is compared once
  // more.
  if (!nonce_still(env, nonce)) {
    report("volq-drift-heal-failed", "session-changed-stale-retry");
    return;
  }
  auto second = volq_enroll_verified_with(ctx, client.access_token(), *key, device_id, env.enroll_pause);
  if (second.kind == DriftEnrollKind::Verified) {
    drop_pending(ctx, client);
    std::cerr << "[volq-drift] VOLQ enroll verified-OK после повтора (лаг рассосался)\n";
    report("volq-drift-heal-done", "retry-after-stale");
    return;
  }
  // A second 409 is given its own detail, which tells a lasting conflict from a plain failure in
  // the funnel.
  const std::string detail = second.kind == DriftEnrollKind::ReadbackMismatch ? "stale-retry-mismatch"
                             : second.kind == DriftEnrollKind::Stale409       ? "stale-persist"
                                                                               : "stale-retry-failed";
  std::cerr << "[volq-drift] VOLQ enroll не удался после повтора (" << detail << ") — сдаёмся\n";
  report("volq-drift-heal-failed", detail);
}

}  // namespace

bool is_transient_recover_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (auto t : kTransientTexts)
    if (lower.find(t) != std::string::npos) return true;
  return false;
}

// Walks the whole cause chain, and one sign is enough: a kind other than Generic, an HTTP status,
// an error code or a listed text. Only a chain with none of these counts as evidence against the
// key itself, so a Generic error caused by an Io error does not start a rotation.
bool is_transient_recover_error(const Error& failure) {
  for (const Error* e = &failure; e != nullptr; e = e->cause.get()) {
    if (e->kind != ErrorKind::Generic) return true;
    if (e->http_status != 0 || !e->errcode.empty()) return true;
    if (is_transient_recover_text(e->message)) return true;
  }
  return false;
}

// Counts characters, not bytes, so a cut never splits one: the first 2 of \"ключ\" take 4 bytes. A
// shorter text comes back whole.
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) (void)next_code_point(text, i);
  return std::string(text.substr(0, i));
}

// Drops white space everywhere, also between groups of characters, and copies the other bytes
// unchanged.
std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // next_code_point moves `i` on, so the start is kept to copy the character's original bytes.
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (!is_white_space(cp)) out.append(text.substr(start, i - start));
  }
  return out;
}

// Nothing is returned for a missing file, a symbolic link in the last path part or a read error;
// an empty file gives an empty string.
std::optional<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a directory answers EISDIR here
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A missing, unreadable or malformed marker counts as not healed, and so does one naming another
// device. The file holds a single device id, so a new device in the same folder may heal once
// itself.
bool volq_drift_already_healed(const fs::path& data_dir, std::string_view device_id) {
  auto text = read_text_file(data_dir / kDriftMarkerName);
  if (!text) return false;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("device_id");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == device_id;
}

// Returns true only when the marker is on disk; the heal takes false as an order not to rotate.
bool mark_volq_drift_healed(const fs::path& data_dir, std::string_view device_id) {
  nlohmann::json marker;  // keys in byte order
  marker["device_id"] = std::string(device_id);
  marker["ts"] = system_now_ms();
  const fs::path target = data_dir / kDriftMarkerName;
  const fs::path tmp = data_dir / (std::string(kDriftMarkerName) + ".tmp");
  Status s = write_durably(tmp, target, marker.dump());
  if (s) return true;
  std::error_code ec;
  // Clears a temporary file left by a failed step. Its own error is ignored, as the write error is
  // the one to log.
  fs::remove(tmp, ec);
  std::cerr << "[volq-drift] маркер не записан (" << s.error().message << ") — НЕ ротируем (нет durable claim)\n";
  return false;
}

DriftEnrollResult volq_enroll_verified(const Context& ctx, const std::optional<std::string>& token,
                                       const matrix::crypto::SecretString& key, std::string_view device_id) {
  return volq_enroll_verified_with(ctx, token, key, device_id, std::chrono::milliseconds(600));
}

// Keyed by user, so accounts on one machine keep separate pending keys.
std::string pending_enrolment_account(std::string_view user_id) {
  return "volq-pending-enrolment:" + std::string(user_id);
}

// The gate before a heal: the failure must not look transient, the session must be the one that
// failed, and this device must not have healed before. The checks that need no network come first.
void run_drift_heal(const Context& ctx, const DriftHealEnv& env, DriftClient& client, const Error& failure,
                    uint64_t nonce) {
  if (is_transient_recover_error(failure)) return;
  if (!nonce_still(env, nonce)) return;
  auto device = client.device_id();
  if (!device) return;
  if (volq_drift_already_healed(env.data_dir, *device)) return;
  bool expected = false;
  // A heal already running makes this call return at once instead of waiting. The flag is released
  // below after whichever way the heal ends.
  if (!VOLQ_DRIFT_HEALING.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  heal_volq_drift_once(ctx, env, client, failure.message, nonce, *device);
  VOLQ_DRIFT_HEALING.store(false, std::memory_order_release);
}

void retry_pending_enrolment(const Context& ctx, DriftClient& client) {
  auto user = client.user_id();
  if (!user) return;
  auto item = session::storecrypto::keychain().get(ctx.with_timeout(std::chrono::seconds(5)),
                                                   pending_enrolment_account(*user));
  // A keychain that cannot be read is treated like one without an item: nothing is removed, so a
  // later start can look again.
  if (!item || !item->has_value()) return;
  auto j = nlohmann::json::parse(**item, nullptr, false);
  // The parsed JSON now has its own copy, so the raw text is wiped before the first exit that
  // follows.
  matrix::crypto::wipe(item->value().data(), item->value().size());
  if (j.is_discarded() || !j.is_object() || !j.contains("recovery_key") || !j["recovery_key"].is_string()) {
    drop_pending(ctx, client);
    return;
  }
  // The secret is built before the JSON copy is wiped, since the wipe destroys its source.
  matrix::crypto::SecretString key(j["recovery_key"].get_ref<const std::string&>());
  std::string& in_json = j["recovery_key"].get_ref<std::string&>();
  matrix::crypto::wipe(in_json.data(), in_json.size());
  // The key belongs to the device that made it; a later device must not enrol it.
  if (j.value("device_id", "") != client.device_id().value_or("")) {
    drop_pending(ctx, client);
    return;
  }
  // Another device may have healed since, or the user reset recovery: a key that no longer
  // opens the account's secret storage must not replace the escrow copy.
  auto opens = client.opens_secret_storage(ctx.with_timeout(kPendingCheckLimit), key);
  // Not being able to check differs from a negative answer: the key is kept here and dropped just
  // below.
  if (!opens) {
    std::cerr << "[volq-drift] отложенный enroll: ключ не проверен (" << opens.error().message
              << ") — ключ остаётся в keychain\n";
    return;
  }
  if (!*opens) {
    drop_pending(ctx, client);
    std::cerr << "[volq-drift] отложенный ключ больше не открывает secret storage — снят без enroll\n";
    return;
  }
  // Anything but Verified, a 409 included, keeps the item for the next start.
  auto result = volq_enroll_verified(ctx, client.access_token(), key, client.device_id().value_or(""));
  if (result.kind == DriftEnrollKind::Verified) {
    drop_pending(ctx, client);
    std::cerr << "[volq-drift] отложенный enroll verified-OK — ключ из keychain снят\n";
  } else {
    std::cerr << "[volq-drift] отложенный enroll не подтверждён — ключ остаётся в keychain\n";
  }
}

namespace {

// Serves DriftClient from the live client and its encryption engine. Each call looks both up
// afresh, so a client that goes away in the middle of a heal turns into empty values, false or an
// error rather than a dangling pointer.
class EngineDriftClient final : public DriftClient {
 public:
  EngineDriftClient(app::AppHandle& app, std::weak_ptr<matrix::Client> client)
      : m_app(app), m_client(std::move(client)) {}

  std::optional<std::string> user_id() const override {
    auto c = m_client.lock();
    auto u = c ? c->user_id() : std::nullopt;
    return u ? std::optional<std::string>(u->str()) : std::nullopt;
  }
  std::optional<std::string> device_id() const override {
    auto c = m_client.lock();
    return c ? c->device_id() : std::nullopt;
  }
  std::optional<std::string> access_token() const override {
    auto c = m_client.lock();
    return c ? c->access_token() : std::nullopt;
  }

  bool own_device_cross_signed(const Context& ctx) override {
    auto user = user_id();
    auto device = device_id();
    auto engine = this->engine(ctx);
    // A missing piece and a failed look-up both answer false, which makes the heal stop before it
    // changes anything.
    if (!user || !device || !engine) return false;
    auto found = engine->machine().device(ctx, *user, *device);
    if (!found || !found->has_value()) return false;
    auto signed_ = engine->cross_signing().device_cross_signed(ctx, **found);
    return signed_ && *signed_;
  }
  bool cross_signing_complete() override {
    // The interface passes no context for this state query, so the engine look-up runs on the
    // background one.
    auto engine = this->engine(Context::background());
    return engine && engine->cross_signing().held_keys().all();
  }
  bool backup_enabled() override {
    auto engine = this->engine(Context::background());
    return engine && engine->backups().state() == matrix::e2ee::BackupState::Enabled;
  }
  Result<matrix::crypto::SecretString> reset_recovery_key(const Context& ctx) override {
    auto engine = this->engine(ctx);
    if (!engine) return make_error(std::string(session::kNotSignedIn));
    return engine->recovery().reset_key(ctx);
  }
  // Has three answers: true when the key opens the default storage key, false when it does not,
  // and an error when that could not be found out. The retry drops the saved key on false alone.
  Result<bool> opens_secret_storage(const Context& ctx, const matrix::crypto::SecretString& key) override {
    auto engine = this->engine(ctx);
    if (!engine) return make_error(std::string(session::kNotSignedIn));
    auto bytes = matrix::crypto::decode_recovery_key(key.view());
    // Text that does not decode as a recovery key can open nothing, so this is a clear no rather
    // than an error.
    if (!bytes) return false;
    auto& storage = engine->secret_storage();
    auto key_id = MVX_TRY(storage.default_key_id(ctx));
    // An account without a default storage key has nothing the saved key could match.
    if (!key_id) return false;
    auto opened = storage.open_key(ctx, *key_id, *bytes);
    if (opened) return true;
    // A failed read says nothing about the key; a check that fails does.
    if (is_transient_recover_error(opened.error())) return std::move(opened).error();
    return false;
  }

 private:
  // Null when nobody is signed in, the client is gone or its encryption cannot be had; callers
  // test for it on each use.
  sync::EncryptionPtr engine(const Context& ctx) {
    auto nonce = session::current_client_nonce(m_app);
    auto client = m_client.lock();
    if (!nonce || !client) return nullptr;
    auto e = sync::encryption_for(ctx, m_app.state(), *nonce, client);
    return e ? *e : nullptr;
  }

  // Held by reference in detached tasks, so the handle must outlive them.
  app::AppHandle& m_app;
  // Weak: the heal runs detached and must not keep a client that left the slot (nor its
  // store's lock); once it is gone every step finds nothing and the run ends.
  std::weak_ptr<matrix::Client> m_client;
};

}  // namespace

std::unique_ptr<DriftClient> engine_drift_client(app::AppHandle& app, std::weak_ptr<matrix::Client> client) {
  return std::make_unique<EngineDriftClient>(app, std::move(client));
}

void start_pending_enrolment_retry(app::AppHandle& app, std::shared_ptr<matrix::Client> client) {
  static std::atomic<bool> running{false};
  if (VOLQ_DRIFT_HEALING.load(std::memory_order_acquire)) return;  // the heal enrols its own key
  bool expected = false;
  // A second flag, apart from the heal's, keeps two retries from sending the same key at once; a
  // call that comes in meanwhile simply returns.
  if (!running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::weak_ptr<matrix::Client> weak = client;
  // Gives up the strong reference before the task starts, so this function does not prolong the
  // client's life.
  client.reset();
  auto task = rt::spawn([&app, client = std::move(weak)](const Context& ctx) {
    auto drift = engine_drift_client(app, client);
    retry_pending_enrolment(ctx, *drift);
    // Cleared after the retry whatever its result, which lets the next start try again.
    running.store(false, std::memory_order_release);
  });
  (void)task;  // detached: bounded by its requests' own limits
}

// Starts the heal in the background and returns at once. `nonce` names the session in which the
// failure occurred; the run compares it with the current one between steps.
void start_drift_heal(app::AppHandle& app, std::shared_ptr<matrix::Client> client, Error failure, uint64_t nonce) {
  std::weak_ptr<matrix::Client> weak = client;
  client.reset();
  auto task = rt::spawn([&app, client = std::move(weak), failure = std::move(failure), nonce](const Context& ctx) {
    DriftHealEnv env;
    env.data_dir = app.data_dir();
    // Asks the app again at every check instead of capturing a value, since a change during the
    // run is what has to be noticed.
    env.current_nonce = [&app] { return session::current_client_nonce(app); };
    auto drift = engine_drift_client(app, client);
    run_drift_heal(ctx, env, *drift, failure, nonce);
  });
  (void)task;  // detached: the run checks the nonce itself
}

}  // namespace mvx::crypto
