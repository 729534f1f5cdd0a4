/*
 * Fetches attachments from the mail backend and hands them on in three ways: into the encrypted
 * cache, as Base64 text, or as a plain copy opened with the system. All three build their request
 * in attachment_request, and the two that go to disk stream through download_to, which leaves no
 * partial file after a failure. Those two also take a LiveTransfer claim before the first byte is
 * written and ask for the signed-in user again once the transfer is over. The command handlers at
 * the end only unpack arguments and wrap answers.
 */
#include "mail/attach_download.h"

#include <fmt/format.h>

#include <system_error>

#include "app/app_state.h"
#include "mail/attach_files.h"
#include "mail/attach_store.h"
#include "mail/cap_evict.h"
#include "mail/mail_backend.h"
#include "mail/mail_cache.h"
#include "mail/mail_records.h"
#include "mail/mail_scope.h"
#include "send/files.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "session/securekv_paths.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotOpened = "OWNER_MISMATCH: пользователь сменился — вложение не открыто";
constexpr std::string_view kNotSaved = "OWNER_MISMATCH: пользователь сменился — вложение не сохранено";
constexpr std::string_view kFileNotOpened = "OWNER_MISMATCH: пользователь сменился — файл не открыт";

// Asks the session anew on each call, so it has to be repeated after every step that may take
// long. An empty `expect` never matches.
bool still_user(app::AppState& state, const std::string& expect) {
  auto user = session::current_user_id(state);
  return user && !expect.empty() && *user == expect;
}

void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The GET of an attachment path: the path check first, then the token, with the time-outs.
Result<http::Request> attachment_request(app::AppState& state, const std::string& path,
                                         std::chrono::milliseconds whole) {
  MVX_TRY(check_mail_path(MailPathScope::Api, "GET", path));
  auto token = MVX_TRY(session::current_access_token(state));
  auto req = MVX_TRY(mail_backend_request(MailPathScope::Api, "GET", path, std::move(token)));
  req.timeout = whole;
  req.stall_timeout = download_timeouts().stall;
  return req;
}

// A failed transfer as the downloads answer it: "HTTP {}" for a status outside 2xx (no body),
// the size cap's text, or the HTTP client's own message.
Error download_error(Error e) {
  // An Http error with status 0 carries no answer from the server, so it falls through to the
  // checks below instead of reading "HTTP 0".
  if (e.kind == ErrorKind::Http && e.http_status != 0) return make_error(fmt::format("HTTP {}", e.http_status));
  if (send::is_body_too_large(e)) return make_error(std::string(send::kTooLarge));
  return make_error(e.message);
}

// Answers the number of bytes streamed. `dest` remains only on success; from then on the caller
// has to remove it when it gives up.
Result<uint64_t> download_to(const Context& ctx, const http::Request& req, const fs::path& dest, uint64_t cap) {
  const http::Client client;
  auto n = send::stream_body_to_file(ctx, client, req, dest, cap);
  if (!n) {
    remove_quiet(dest);
    return download_error(std::move(n).error());
  }
  return *n;
}

}  // namespace

// The values are copied into a request when it is built, so a change applies to later requests
// only.
DownloadTimeouts& download_timeouts() {
  static DownloadTimeouts t;
  return t;
}

nlohmann::ordered_json to_json(const CachedAttachmentOut& o) {
  nlohmann::ordered_json j;
  j["path"] = o.path;
  j["downloaded"] = o.downloaded;
  j["bytes"] = o.bytes;
  j["dropped"] = o.dropped;
  return j;
}

// A caller can lower the ceiling but not raise it: 1,048,576 stands, while no value, 0, -5 or
// 600,000,000 gives 536,870,912.
uint64_t download_limit(std::optional<int64_t> max_bytes) {
  if (max_bytes && *max_bytes > 0 && static_cast<uint64_t>(*max_bytes) < kDownloadCeiling)
    return static_cast<uint64_t>(*max_bytes);
  return kDownloadCeiling;
}

// Example: 10,000,000 stands; 0 or 100,000,000 gives 67,108,864.
int64_t file_cap(int64_t cap_bytes) { return cap_bytes >= 1 && cap_bytes < kCachedFileCeiling ? cap_bytes : kCachedFileCeiling; }

// Looks in the cache first and goes to the network only on a miss. The download lands as a
// plaintext part in the attachment folder, and its size then decides between an oversize file and
// a regular cache entry.
Result<CachedAttachmentOut> mail_attachment_cached(const Context& ctx, app::AppHandle& app, const CachedAttachmentArgs& a) {
  auto& state = app.state();
  auto user = session::current_user_id(state);
  if (!user) return make_error("нет сессии");
  if (a.expect_user.empty() || a.expect_user != *user) return make_error(std::string(kNotOpened));
  if (!ensure_mail_key(ctx, state)) return make_error("mail-cache off (keychain недоступен) — вложение online-only");
  MailCache& cache = state.mail_cache;
  const fs::path db = session::mail_cache_path(app.data_dir(), *user);
  const fs::path dir = session::mail_attach_dir(app.data_dir(), *user);

  auto hit = get_cached_attachment(ctx, cache, db, a.account_id, a.mail_id, a.idx, a.background);
  // A failed lookup counts as a miss, so a cache error costs a download rather than the
  // attachment. On a hit, `bytes` is 0 because nothing was transferred, not because the file is
  // empty.
  if (hit.ok() && *hit) return CachedAttachmentOut{(*hit)->path, false, 0, false};

  // The request below takes the token of whoever is signed in at that moment, so the user is
  // checked again after the key and cache steps.
  if (!still_user(state, a.expect_user)) return make_error(std::string(kNotOpened));
  auto req = MVX_TRY(attachment_request(state, a.path, download_timeouts().whole));
  MVX_TRY(ensure_attach_dir(dir));
  const fs::path part = dir / download_part_name();
  const LiveTransfer claim(part);  // the session sweep leaves the part and its sealed copy
  const uint64_t size = MVX_TRY(download_to(ctx, req, part, download_limit(a.max_bytes)));
  // The transfer may have run for minutes. If the user has changed meanwhile, the part goes before
  // anything is stored.
  if (!still_user(state, a.expect_user)) {
    remove_quiet(part);
    return make_error(std::string(kNotSaved));
  }
  const auto bytes = static_cast<int64_t>(size);
  // Example: with cap_bytes at 20,000,000 a file of 30,000,000 bytes takes this way. It is stored
  // without the database path or the mail id, and no room is made for it.
  if (bytes > file_cap(a.cap_bytes)) {
    auto path = MVX_TRY(put_oversize_file(ctx, cache, dir, a.account_id, a.name, part, a.gen));
    return CachedAttachmentOut{std::move(path), true, bytes, false};
  }
  const AttachmentKey key{a.account_id, a.mail_id, a.idx, a.name};
  auto path = MVX_TRY(put_attachment_file(ctx, cache, db, dir, key, part, bytes, a.gen, a.background));
  // In the foreground somebody is waiting for the file, so a failure to make room is ignored. A
  // background download goes through settle instead, and its outcome decides the answer.
  if (!a.background) {
    (void)enforce_cap(ctx, cache, db, a.cap_bytes, a.gen, path);  // room is made; the answer stands
    return CachedAttachmentOut{std::move(path), true, bytes, false};
  }
  auto settled = settle(ctx, cache, db, SettleEntry::file(path), a.cap_bytes, a.gen);
  if (!settled) return make_error(fmt::format("усадка вложения: {}", settled.error().message));
  switch (*settled) {
    case SettleOutcome::Kept:
      return CachedAttachmentOut{std::move(path), true, bytes, false};
    // Not an error: the transfer took place and the path is still answered, so a caller has to
    // look at `dropped` before it relies on the path.
    case SettleOutcome::Dropped:
      return CachedAttachmentOut{std::move(path), true, bytes, true};
    default:
      return make_error(fmt::format("усадка вложения не состоялась: {}", settle_name(*settled)));
  }
}

namespace {

Result<std::string> attachment_bytes(const Context& ctx, app::AppHandle& app, const std::string& path) {
  auto req = MVX_TRY(attachment_request(app.state(), path, download_timeouts().in_memory));
  // Set before sending, because the whole body is held in memory here rather than streamed to
  // disk.
  req.max_body_bytes = kBase64DownloadCap;
  const http::Client client;
  auto resp = client.send(ctx, req);
  if (!resp) return download_error(std::move(resp).error());
  return std::move(resp->body);
}

}  // namespace

Result<shell::JsonText> mail_attachment_reply(const Context& ctx, app::AppHandle& app, const std::string& path) {
  std::string bytes = MVX_TRY(attachment_bytes(ctx, app, path));
  // Base64 needs no escape inside a JSON string: the quotes go around it, in one allocation.
  std::string text;
  // Example: 67,108,864 bytes become 89,478,488 characters, plus the two quotes. Growing the
  // string step by step would copy it and hold two buffers for a while.
  text.reserve(session::base64_size(bytes.size()) + 2);
  text += '"';
  session::base64_append(text, bytes);
  // The swap frees the buffer at once; clear() would keep its capacity allocated.
  std::string().swap(bytes);
  text += '"';
  return shell::JsonText{std::move(text)};
}

Result<bool> mail_attachment_open_raveda(const Context& ctx, app::AppHandle& app, const std::string& path,
                                         const std::string& expect_user, const std::string& name) {
  // Checked ahead of everything else, so a refused path creates no folder; attachment_request
  // checks it again before it takes the token.
  MVX_TRY(check_mail_path(MailPathScope::Api, "GET", path));
  auto& state = app.state();
  auto user = session::current_user_id(state);
  if (!user) return make_error("нет сессии");
  if (*user != expect_user) return make_error(std::string(kFileNotOpened));
  const fs::path tmp = MVX_TRY(open_temp_path(session::mail_attach_dir(app.data_dir(), *user), name));
  const LiveTransfer claim(tmp);
  auto req = MVX_TRY(attachment_request(state, path, download_timeouts().whole));
  MVX_TRY(download_to(ctx, req, tmp, kDownloadCeiling));
  if (!still_user(state, expect_user)) {
    remove_quiet(tmp);
    return make_error(std::string(kFileNotOpened));
  }
  // The hold starts while `claim` is still alive, so there is no moment between download and
  // viewer in which claimed_by_transfer would answer no for lack of a hold.
  hold_for_viewer(tmp);
  return send::open_or_reveal(app, tmp);
}

namespace {

using app::Invocation;
using app::Json;

Result<shell::JsonText> cmd_mail_attachment(Invocation& inv) {
  auto path = MVX_TRY(inv.args.req<std::string>("path"));
  return mail_attachment_reply(inv.ctx, inv.app, path);
}

// The first missing or mistyped argument ends the call before any work. Only maxBytes and
// background may be left out; without background the call counts as a foreground one.
Result<Json> cmd_mail_attachment_cached(Invocation& inv) {
  CachedAttachmentArgs a;
  a.path = MVX_TRY(inv.args.req<std::string>("path"));
  a.account_id = MVX_TRY(inv.args.req<std::string>("accountId"));
  a.expect_user = MVX_TRY(inv.args.req<std::string>("expectUser"));
  a.gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  a.mail_id = MVX_TRY(inv.args.req<std::string>("mailId"));
  a.idx = MVX_TRY(inv.args.req<int64_t>("idx"));
  a.name = MVX_TRY(inv.args.req<std::string>("name"));
  a.cap_bytes = MVX_TRY(inv.args.req<int64_t>("capBytes"));
  a.max_bytes = MVX_TRY(inv.args.opt<int64_t>("maxBytes"));
  a.background = MVX_TRY(inv.args.opt<bool>("background")).value_or(false);
  return to_json(MVX_TRY(mail_attachment_cached(inv.ctx, inv.app, a)));
}

Result<Json> cmd_mail_attachment_open_raveda(Invocation& inv) {
  auto path = MVX_TRY(inv.args.req<std::string>("path"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  return Json(MVX_TRY(mail_attachment_open_raveda(inv.ctx, inv.app, path, expect, name)));
}

}  // namespace

void register_attach_download_commands(app::CommandRegistry& registry) {
  // add_text, since this handler answers finished JSON text; the other two answer a Json value.
  registry.add_text("mail_attachment", cmd_mail_attachment);
  registry.add("mail_attachment_cached", cmd_mail_attachment_cached);
  registry.add("mail_attachment_open_raveda", cmd_mail_attachment_open_raveda);
}

}  // namespace mvx::mail
