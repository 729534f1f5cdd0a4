/*
 * Moves an encrypted attachment to a new upload: download_decrypted fetches and decrypts it, and
 * upload_bytes posts either the plain bytes or a newly encrypted copy. For repeated sends,
 * saved_reupload_encrypted_media adds a per-key flight, so one caller transfers at a time, and a
 * memo that gives the resulting URI to the others. saved_reupload_encrypted_again uses neither and
 * returns a new file description. Both bounded entry points go through within_budget, which
 * derives a deadline from the declared size and labels errors. The memo and the flight map are
 * process-wide, each under its own std::mutex, which is not held during a transfer.
 */
#include "saved/reupload.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/responses.h"
#include "send/files.h"

namespace mvx::saved {

using matrix::Json;
using matrix::member;
using matrix::object_member;
using matrix::string_member;

namespace {

constexpr std::string_view kDefaultMime = "application/octet-stream";

struct Memo {
  std::mutex mu;
  std::deque<std::pair<ReuploadKey, std::string>> entries;  // oldest first
};
Memo& memo() {
  static Memo* m = new Memo();
  return *m;
}

// Guards g_transfer, which replaces the real transfer when it is set.
std::mutex g_transfer_mu;
ReuploadTransfer g_transfer;

// The size the message claims, not a measured one. A missing info, a string, a fraction such as
// 12.5 or a negative number gives none.
std::optional<uint64_t> declared_size(const Json& content) {
  const Json* info = object_member(content, "info");
  const Json* size = info ? member(*info, "size") : nullptr;
  if (!size || !size->is_number_integer()) return std::nullopt;
  // Unsigned values are read first, since one above the int64 range would not survive the signed
  // read below.
  if (size->is_number_unsigned()) return size->get<uint64_t>();
  const auto v = size->get<int64_t>();
  return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
}

// The 100 is only message text; the checks use kReuploadSizeLimit, so the two must change
// together.
Error too_big() { return make_error(fmt::format("файл больше {} МБ", 100)); }

// A MIME type of the form type "/" subtype, both tokens.
bool is_mime_type(std::string_view t) {
  auto token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
  };
  // Parameters after ";" are not examined: "image/png; q=1" passes on "image/png". "image/" fails
  // on its empty subtype, and "a/b/c" fails because "/" is not a token character.
  const auto semi = t.find(';');
  const std::string_view essence = t.substr(0, semi);
  const auto slash = essence.find('/');
  return slash != std::string_view::npos && token(essence.substr(0, slash)) && token(essence.substr(slash + 1));
}

// The source URL is part of the key, so the same txn with another file does not reuse the earlier
// upload. A missing URL becomes an empty string.
ReuploadKey key_of(const Json& content, uint64_t session, std::string_view txn) {
  const Json* file = object_member(content, "file");
  return {session, std::string(txn), file ? string_member(*file, "url").value_or("") : std::string()};
}

}  // namespace

// Allows one second per 100,000 bytes, held between 300 and 840, plus 60. A declared 10,000,000
// bytes gives 100, raised to 300, so 360 s; 45,000,000 gives 510 s; from 84,000,000 up it stays at
// 900 s. Without a usable size the limit itself is assumed.
std::chrono::seconds reupload_budget(const Json& content) {
  const uint64_t size = declared_size(content).value_or(kReuploadSizeLimit);
  const uint64_t extra = std::clamp<uint64_t>(size / 100'000, 300, 840);
  return std::chrono::seconds(60 + extra);
}

// One second per 125,000 bytes and at least 300 s: 50,000,000 bytes get 400 s, while anything up
// to 37,500,000 gets the minimum.
std::chrono::seconds reupload_upload_timeout(uint64_t bytes) {
  return std::chrono::seconds(std::max<uint64_t>(bytes / 125'000, 300));
}

// A hit does not move the entry, so eviction follows the order of remembering, not of use.
std::optional<std::string> saved_reupload_lookup(const ReuploadKey& key) {
  auto& m = memo();
  std::lock_guard lock(m.mu);
  for (const auto& [k, uri] : m.entries)
    if (k == key) return uri;
  return std::nullopt;
}

void saved_reupload_remember(const ReuploadKey& key, std::string uri) {
  auto& m = memo();
  std::lock_guard lock(m.mu);
  // Removing the old entry first keeps keys unique and makes a key remembered again the newest, so
  // it is evicted last.
  std::erase_if(m.entries, [&](const auto& e) { return e.first == key; });
  while (m.entries.size() >= kReuploadMemoLimit) m.entries.pop_front();
  m.entries.emplace_back(key, std::move(uri));
}

// Compares session and txn only, so the entries for any source URL under that txn go together.
void saved_reupload_forget(uint64_t session, std::string_view txn) {
  auto& m = memo();
  std::lock_guard lock(m.mu);
  std::erase_if(m.entries, [&](const auto& e) { return e.first.session == session && e.first.txn == txn; });
}

// holders counts living guards, including those still waiting for the mutex, and changes only
// under the flight map's mu.
struct ReuploadFlightGuard::Flight {
  rt::AsyncMutex<> mutex;
  size_t holders = 0;
};

namespace {
struct FlightMap {
  std::mutex mu;
  std::map<ReuploadKey, std::shared_ptr<ReuploadFlightGuard::Flight>> entries;
};
FlightMap& flight_map() {
  static FlightMap* f = new FlightMap();
  return *f;
}
}  // namespace

ReuploadFlightGuard::ReuploadFlightGuard(ReuploadKey key) : m_key(std::move(key)) {
  auto& f = flight_map();
  std::lock_guard lock(f.mu);
  auto& slot = f.entries[m_key];
  if (!slot) slot = std::make_shared<Flight>();
  // Counted before the caller starts waiting on the mutex, so the entry cannot vanish under a
  // waiter and leave a newcomer with a different mutex.
  ++slot->holders;
  m_flight = slot;
}

ReuploadFlightGuard::~ReuploadFlightGuard() {
  auto& f = flight_map();
  std::lock_guard lock(f.mu);
  // The last guard removes the entry, so the map holds only keys in use. m_flight itself lives
  // until the guard's members are destroyed.
  if (--m_flight->holders == 0) {
    auto it = f.entries.find(m_key);
    if (it != f.entries.end() && it->second == m_flight) f.entries.erase(it);
  }
}

// The reference is good only while the guard lives.
rt::AsyncMutex<>& ReuploadFlightGuard::mutex() { return m_flight->mutex; }

size_t reupload_flight_count() {
  auto& f = flight_map();
  std::lock_guard lock(f.mu);
  return f.entries.size();
}

// Passing an empty function brings the real transfer back.
void set_reupload_transfer_for_tests(ReuploadTransfer transfer) {
  std::lock_guard lock(g_transfer_mu);
  g_transfer = std::move(transfer);
}

namespace {

struct PlainFile {
  std::vector<uint8_t> bytes;
  std::string mime;
};

// The encrypted main file of `content`, downloaded straight from the homeserver (never from a
// local cache), its hash checked and decrypted.
Result<PlainFile> download_decrypted(const Context& ctx, matrix::Client& client, const Json& content) {
  // Refuses a file already declared too large before any traffic. The claim may be absent or too
  // low, so the received body is measured again below.
  if (auto size = declared_size(content); size && *size > kReuploadSizeLimit) return too_big();
  const Json* file = object_member(content, "file");
  if (!file) return make_error("описание файла не разобрано: нет file");
  // The description and the URL are parsed before the download, so a malformed one fails without a
  // request.
  auto info = matrix::crypto::EncryptedFileInfo::from_json(*file);
  if (!info.ok()) return make_error(fmt::format("описание файла не разобрано: {}", info.error().message));
  auto url = string_member(*file, "url");
  auto mxc = url ? matrix::parse_mxc_uri(*url) : Result<matrix::MxcUri>(make_error("нет url"));
  if (!mxc.ok()) return make_error(fmt::format("описание файла не разобрано: {}", mxc.error().message));
  PlainFile out;
  out.mime = std::string(kDefaultMime);
  if (const Json* i = object_member(content, "info"))
    if (auto m = string_member(*i, "mimetype"); m && is_mime_type(*m)) out.mime = *m;

  matrix::ApiRequest down;
  down.path = {"_matrix", "client", "v1", "media", "download", mxc->server_name, mxc->media_id};
  // One byte above the limit, so a file of exactly the limit fits and a larger one can still be
  // recognised as too big.
  down.max_body_bytes = kReuploadSizeLimit + 1;
  down.timeout = std::chrono::duration_cast<Millis>(reupload_budget(content));
  auto got = client.send(ctx, down);
  // A file over the limit without a declared size is cut off by the download's bound.
  if (!got.ok() && send::is_body_too_large(got.error())) return too_big();
  if (!got.ok()) return make_error(fmt::format("скачивание не удалось: {}", got.error().message));
  if (got->body.size() > kReuploadSizeLimit) return too_big();
  const auto* bytes = reinterpret_cast<const uint8_t*>(got->body.data());
  auto plain = matrix::crypto::decrypt_attachment({bytes, got->body.size()}, *info);
  if (!plain.ok()) return make_error(fmt::format("скачивание не удалось: {}", plain.error().message));
  out.bytes.assign(plain->begin(), plain->end());
  return out;
}

// The new content URI of `bytes` uploaded as `mime`.
Result<std::string> upload_bytes(const Context& ctx, matrix::Client& client, std::span<const uint8_t> bytes,
                                 const std::string& mime) {
  matrix::ApiRequest up;
  up.method = "POST";
  up.path = {"_matrix", "media", "v3", "upload"};
  up.body = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  up.content_type = mime;
  // Based on the real byte count, unlike the overall budget, which has only the declared size.
  up.timeout = std::chrono::duration_cast<Millis>(reupload_upload_timeout(bytes.size()));
  auto sent = client.send(ctx, up);
  if (!sent.ok()) return make_error(fmt::format("заливка не удалась: {}", sent.error().message));
  auto answer = matrix::parse_json(sent->body, "upload");
  if (!answer.ok()) return make_error(fmt::format("заливка не удалась: {}", answer.error().message));
  auto uri = string_member(*answer, "content_uri");
  // An accepted upload whose answer has no content_uri is still a failure, as there is nothing to
  // point the message at.
  if (!uri) return make_error("заливка не удалась: нет content_uri");
  return *uri;
}

// `step` within the budget of the content's declared size; its errors carry `label`.
template <class F>
auto within_budget(const Context& ctx, const Json& content, std::string_view label, F&& step)
    -> decltype(step(ctx)) {
  const auto budget = reupload_budget(content);
  const Context bounded = ctx.with_timeout(std::chrono::duration_cast<Millis>(budget));
  auto out = step(bounded);
  if (out.ok()) return out;
  // Reports a timeout only when this budget ran out. If the caller's context has ended, the step's
  // own error is kept in brackets after the label.
  if (bounded.expired() && !ctx.done()) {
    std::fprintf(stderr, "[saved] перезалив вложения не уложился в %llds\n", static_cast<long long>(budget.count()));
    return make_error(fmt::format("{} (превышено время ожидания)", label));
  }
  std::fprintf(stderr, "[saved] перезалив вложения не удался: %s\n", out.error().message.c_str());
  return make_error(fmt::format("{} ({})", label, out.error().message));
}

}  // namespace

Result<std::string> saved_reupload_download_upload(const Context& ctx, matrix::Client& client, const Json& content) {
  {
    std::unique_lock lock(g_transfer_mu);
    if (g_transfer) {
      // Copied under the lock and called after unlocking, so a slow replacement blocks nobody and
      // may itself call the setter without deadlock.
      auto transfer = g_transfer;
      lock.unlock();
      return transfer(ctx, client, content);
    }
  }
  auto plain = MVX_TRY(download_decrypted(ctx, client, content));
  // The decrypted bytes go up as they are, under the declared MIME type if it was well formed.
  return upload_bytes(ctx, client, plain.bytes, plain.mime);
}

Result<Json> saved_reupload_encrypted_again(const Context& ctx, matrix::Client& client, const Json& content,
                                            std::string_view label) {
  return within_budget(ctx, content, label, [&](const Context& bounded) -> Result<Json> {
    auto plain = MVX_TRY(download_decrypted(bounded, client, content));
    // The bytes are encrypted anew, so the result carries its own file info and depends on nothing
    // in the old description.
    auto enc = matrix::crypto::encrypt_attachment(plain.bytes);
    if (!enc.ok()) return make_error(fmt::format("шифрование не удалось: {}", enc.error().message));
    auto& [cipher, info] = *enc;
    // The ciphertext is sent as plain octets, because it is no longer in the format the original
    // MIME type names.
    auto uri = MVX_TRY(upload_bytes(bounded, client, cipher, std::string(kDefaultMime)));
    return info.to_json(uri);
  });
}

Result<std::optional<std::string>> saved_reupload_encrypted_media(const Context& ctx, matrix::Client& client,
                                                                  const Json& content, uint64_t session,
                                                                  std::string_view txn) {
  // Content without an encrypted file needs no transfer; none tells the caller so, and is not an
  // error.
  if (!object_member(content, "file")) return std::optional<std::string>();
  const ReuploadKey key = key_of(content, session, txn);
  ReuploadFlightGuard guard(key);
  // Declared after the guard, so the mutex is released before the guard can remove the flight.
  auto held = MVX_TRY(guard.mutex().lock(ctx));
  // Looked up only once the mutex is held: a caller that waited for a running transfer finds its
  // URI here instead of uploading again.
  if (auto uri = saved_reupload_lookup(key)) {
    std::fprintf(stderr, "[saved] повтор txn %s: вложение уже перезалито — переиспользуем\n", key.txn.c_str());
    return std::optional<std::string>(*uri);
  }
  auto uri = MVX_TRY(saved_reupload_download_upload(ctx, client, content));
  // Stored before the mutex is released, so the next waiter sees it. A failed transfer stores
  // nothing, and the next waiter tries for itself.
  saved_reupload_remember(key, uri);
  return std::optional<std::string>(uri);
}

Result<std::optional<std::string>> reupload_encrypted_media_bounded(const Context& ctx, matrix::Client& client,
                                                                    const Json& content, uint64_t session,
                                                                    std::string_view txn, std::string_view label) {
  // The budget also covers waiting for another caller's transfer of the same key.
  return within_budget(ctx, content, label, [&](const Context& bounded) {
    return saved_reupload_encrypted_media(bounded, client, content, session, txn);
  });
}

}  // namespace mvx::saved
