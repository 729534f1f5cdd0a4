/*
 * Media is handed to the page as data URLs, saved to Downloads or opened with the system, and the
 * media cache is measured, emptied and given its expiry. The commands that start from a message
 * share fetch_message_media, which finds the room, reads the event and fetches the bytes. For data
 * URLs, media_mime or thumbnail_mime then picks the type, while saving and opening pass the bytes
 * on to the file functions. The two commands that replace the retention policy hold the cache's
 * policy_writes lock throughout, since emptying the cache swaps in a temporary policy.
 */
#include "send/media_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "send/attachments.h"
#include "send/files.h"
#include "send/media_cache.h"
#include "send/media_source.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "sync/roomlist_common.h"

namespace mvx::send {

namespace {

// A value that is no object, a missing key and a value that is no string all answer nothing, so
// callers can pass message content unchecked.
std::optional<std::string> str_at(const OJson& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct FetchedMessage {
  MediaMessage message;
  std::string bytes;
};

// With stickers set, sticker events are read as media too; get_media asks for that, saving and
// opening do not.
Result<FetchedMessage> fetch_message_media(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                           const std::string& event_id, bool stickers) {
  auto client = MVX_TRY(session::client_from(app.state()));
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  // Only the check matters here: a malformed event id fails before any lookup, and the parsed
  // value is dropped.
  MVX_TRY(matrix::EventId::parse(event_id));
  auto k = MVX_TRY(sync::known_room(ctx, app.state(), id.str()));
  auto m = MVX_TRY(read_media_message(ctx, *k.client, k.id, event_id, stickers));
  auto bytes = fetch_media(ctx, app, k.client, m.source);
  if (!bytes) {
    // The HTTP layer's size error becomes the text shown to the user; other errors pass unchanged.
    if (is_body_too_large(bytes.error())) return make_error(std::string(kTooLarge));
    return std::move(bytes).error();
  }
  return FetchedMessage{std::move(m), std::move(*bytes)};
}

// A sender's type that may go into a data: URL as it is: "image/", "video/" or "audio/" and a
// plain subtype. Parameters (";") and a "," (which would begin the payload) are never taken.
bool media_type_acceptable(std::string_view t) {
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  // The top type is compared in lower case, so "IMAGE/png" passes while "text/html" does not.
  std::string top(t.substr(0, slash));
  for (char& c : top)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (top != "image" && top != "video" && top != "audio") return false;
  const std::string_view sub = t.substr(slash + 1);
  if (sub.empty() || sub.size() > 127) return false;
  for (char c : sub) {
    // "image/png;a=b" is refused at the ";", which is not in the set.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// The media type the bytes show, for the common picture, video and sound formats.
std::optional<std::string_view> sniff_media(std::string_view b) {
  if (auto image = sniff_image(b)) return image;
  // An MP4 file starts with a four-byte box size, so its mark sits at offset 4.
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "video/mp4";
  if (b.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";
  if (b.starts_with("OggS")) return "audio/ogg";
  if (b.starts_with("fLaC")) return "audio/flac";
  // RIFF is a container that WebP uses as well, so the form name at offset 8 has to decide.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WAVE") return "audio/wav";
  // Without an ID3 tag, the eleven set bits of an MPEG frame header are looked for. A second byte
  // of 0xFB passes, as 0xFB & 0xE0 is 0xE0; the 0xD8 of a JPEG gives 0xC0 and does not.
  if (b.starts_with("ID3") ||
      (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0))
    return "audio/mpeg";
  return std::nullopt;
}

}  // namespace

std::string media_mime(const std::string& type, const std::string& msgtype, const OJson& content,
                       std::string_view bytes) {
  const OJson info = content.is_object() && content.contains("info") ? content["info"] : OJson();
  auto declared = str_at(info, "mimetype");
  std::string fallback = "application/octet-stream";
  if (type == "m.sticker") fallback = "image/webp";
  else if (msgtype == "m.audio") fallback = "audio/mp4";
  else if (msgtype == "m.image") fallback = "image/jpeg";
  else if (msgtype == "m.video") fallback = "video/mp4";
  // The bytes are looked at only when the sender declared a type that can't be used. An "m.audio"
  // message declared as "text/html" whose bytes start with "OggS" becomes "audio/ogg"; with
  // unknown bytes it becomes "audio/mp4".
  if (declared && !media_type_acceptable(*declared)) {
    const auto sniffed = sniff_media(bytes);
    return sniffed ? std::string(*sniffed) : fallback;
  }
  // Both M4A spellings are given out as "audio/mp4" for audio messages. Other accepted types go
  // out as declared, and a missing one takes the fallback.
  if (type != "m.sticker" && msgtype == "m.audio" && declared && (*declared == "audio/x-m4a" || *declared == "audio/m4a"))
    return "audio/mp4";
  return declared.value_or(fallback);
}

// Anything unrecognised, including fewer than four bytes, is called JPEG, so there is always a
// picture type to put in the URL.
std::string_view thumbnail_mime(std::string_view b) {
  if (b.size() < 4) return "image/jpeg";
  if (b.starts_with("\x89PNG")) return "image/png";
  if (b.starts_with("\xFF\xD8")) return "image/jpeg";
  if (b.starts_with("GIF8")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/jpeg";
}

int thumbnail_side(std::optional<uint64_t> size) {
  if (!size) return 96;
  // Clamping comes before the cast, so a huge request can't overflow int: 0 gives 16 and 5000
  // gives 1600.
  return static_cast<int>(std::clamp<uint64_t>(*size, 16, 1600));
}

Result<std::string> get_media(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                              const std::string& event_id) {
  auto f = MVX_TRY(fetch_message_media(ctx, app, room_id, event_id, true));
  return data_url(media_mime(f.message.type, f.message.msgtype, f.message.content, f.bytes), f.bytes);
}

Result<std::string> mxc_thumbnail(const Context& ctx, const app::AppHandle& app, const std::string& uri,
                                  std::optional<uint64_t> size) {
  if (uri.size() < 6 || !uri.starts_with("mxc://")) return make_error("не mxc");
  auto client = MVX_TRY(session::client_from(app.state()));
  // Every thumbnail is bounded (the page asks for small pictures); 4 MiB as for sized ones.
  auto bytes = fetch_thumbnail(ctx, app, client, uri, thumbnail_side(size), kMaxThumbnailBytes);
  if (!bytes) {
    if (is_body_too_large(bytes.error())) return make_error("картинка тяжелее 4 МБ");
    return std::move(bytes).error();
  }
  // This second check holds the limit for bytes that were returned without the size error handled
  // above.
  if (bytes->size() > kMaxThumbnailBytes) return make_error("картинка тяжелее 4 МБ");
  return data_url(thumbnail_mime(*bytes), *bytes);
}

Result<std::string> save_media_to_downloads(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                            const std::string& event_id, const std::string& name) {
  auto f = MVX_TRY(fetch_message_media(ctx, app, room_id, event_id, false));
  return write_to_downloads(app, name, f.bytes);
}

Result<bool> open_media_in_system(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                  const std::string& event_id) {
  auto f = MVX_TRY(fetch_message_media(ctx, app, room_id, event_id, false));
  // "filename" wins over "body". If neither is a string the name is empty, and cleaning it on
  // writing gives "file".
  const std::string name = str_at(f.message.content, "filename").value_or(str_at(f.message.content, "body").value_or(""));
  auto path = MVX_TRY(write_temp_attachment(name, f.bytes));
  return open_or_reveal(app, path);
}

Result<bool> open_bytes_in_system(const app::AppHandle& app, const std::string& name, const std::string& b64) {
  std::string compact;
  // The reservation is capped, so an oversized input can't force an equally oversized allocation
  // before it is refused.
  compact.reserve(std::min<size_t>(b64.size(), kMaxOpenBytes / 3 * 4 + 8));
  for (char c : b64) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    // The bound is the text length of the limit rounded up to whole groups of three bytes. A limit
    // of 4 bytes would allow (4 + 2) / 3 * 4 = 8 characters, which can decode to 6 bytes.
    if (compact.size() >= (kMaxOpenBytes + 2) / 3 * 4) return make_error(std::string(kTooLarge));
    compact.push_back(c);
  }
  auto bytes = MVX_TRY(session::base64_decode_strict(compact));
  // The scan above bounds the text by whole Base64 quanta; the last one may still carry up to
  // two bytes past the limit.
  if (bytes.size() > kMaxOpenBytes) return make_error(std::string(kTooLarge));
  auto path = MVX_TRY(write_temp_attachment(name, bytes));
  return open_or_reveal(app, path);
}

// Only file sizes are read, so this needs no signed-in client.
uint64_t storage_cache_size(const app::AppHandle& app) { return media_cache_bytes(app.data_dir() / "matrix-store"); }

Result<uint64_t> clear_media_cache(const app::AppHandle& app) {
  auto client = MVX_TRY(session::client_from(app.state()));
  auto cache = media_cache_for(app, client);
  // Held from reading the old policy until it is written back. Otherwise a retention change made
  // in between would be overwritten by the old policy.
  std::lock_guard g(cache->policy_writes());
  const RetentionPolicy kept = MVX_TRY(cache->policy());
  // With an expiry of 0 the cutoff in clean is the current time, so every item last read up to now
  // is removed.
  MVX_TRY(cache->set_policy({std::nullopt, std::nullopt, 0, std::nullopt}));
  // The result is held back and not returned at once, so that the previous policy is restored even
  // when cleaning fails.
  Status cleaned = cache->clean();
  (void)cache->set_policy(kept);
  MVX_TRY(std::move(cleaned));
  return storage_cache_size(app);
}

Result<void> set_media_retention_days(const app::AppHandle& app, uint64_t days) {
  auto client = MVX_TRY(session::client_from(app.state()));
  auto cache = media_cache_for(app, client);
  std::optional<uint64_t> expiry;
  // Zero days means no expiry. 30 days give 2,592,000 seconds, and a count too large to multiply
  // becomes the maximum.
  if (days > 0) expiry = days > UINT64_MAX / kSecondsPerDay ? UINT64_MAX : days * kSecondsPerDay;
  std::lock_guard g(cache->policy_writes());
  // The whole policy is replaced, so the size limits, the default ones included, are lifted. Once
  // it is stored the command succeeds, whether or not the clean-up that follows does.
  MVX_TRY(cache->set_policy({std::nullopt, std::nullopt, expiry, std::nullopt}));
  (void)cache->clean();
  return ok_status();
}

Result<uint64_t> media_retention_days(const app::AppHandle& app) {
  auto client = MVX_TRY(session::client_from(app.state()));
  auto p = MVX_TRY(media_cache_for(app, client)->policy());
  // Rounds down to whole days and answers 0 for no expiry, matching the setter. The default policy
  // reads as 60.
  return p.last_access_expiry_s ? *p.last_access_expiry_s / kSecondsPerDay : 0;
}

}  // namespace mvx::send
