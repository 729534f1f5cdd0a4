/*
 * Finds the media reference in a room event and turns it into bytes in memory. read_media_message
 * refuses an unfit event or fills a MediaSource; fetch_media and fetch_thumbnail take the bytes
 * from the media cache, or download and store them. The cache holds what the server sent, so an
 * encrypted file is decrypted on each fetch. data_url packs bytes for the UI.
 */
#include "send/media_source.h"

#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/responses.h"
#include "platform/matrix/room_actions.h"
#include "send/media_cache.h"
#include "session/base64.h"

namespace mvx::send {

namespace {

inline constexpr std::chrono::minutes kDownloadTimeout{10};

// max_bytes limits the response body. The ten-minute timeout replaces the 30 seconds of
// kSendTimeout, which a file of up to 100 MiB could easily outlast.
Result<std::string> download(const Context& ctx, matrix::Client& client, std::vector<std::string> path,
                             matrix::Query query, uint64_t max_bytes) {
  matrix::ApiRequest req;
  req.path = std::move(path);
  req.query = std::move(query);
  req.max_body_bytes = max_bytes;
  req.timeout = kDownloadTimeout;
  auto resp = MVX_TRY(client.send(ctx, req));
  return std::move(resp.body);
}

// A value of another type counts as missing: {"url": 5} gives nothing, just like {}.
std::optional<std::string> str_at(const OJson& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<MediaMessage> read_media_message(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                        const std::string& event_id, bool stickers) {
  auto id = MVX_TRY(matrix::EventId::parse(event_id));
  auto ev = MVX_TRY(matrix::get_event(ctx.with_timeout(kSendTimeout), client, room, id));
  const matrix::Event& e = ev.effective();
  MediaMessage m;
  m.type = e.type();
  m.content = OJson(e.content());
  // Has to precede the m.room.message check: with `stickers` false a sticker falls through to that
  // check and is refused.
  if (stickers && e.type() == "m.sticker") {
    auto url = str_at(m.content, "url");
    if (!url) return make_error("стикер без url");
    m.source.mxc = *url;
    return m;
  }
  if (e.type() != "m.room.message" || e.is_redacted() || e.is_state()) return make_error("не сообщение");
  m.msgtype = e.msgtype().value_or("");
  if (m.msgtype != "m.image" && m.msgtype != "m.video" && m.msgtype != "m.audio" && m.msgtype != "m.file")
    return make_error("не медиа");
  // A string "url" wins over "file". Only the "file" branch sets source.file, which is what makes
  // fetch_media decrypt.
  if (auto url = str_at(m.content, "url")) {
    m.source.mxc = *url;
  } else if (m.content.contains("file") && m.content["file"].is_object()) {
    auto url = str_at(m.content["file"], "url");
    if (!url) return make_error("не медиа");
    m.source.mxc = *url;
    m.source.file = m.content["file"];
  } else {
    return make_error("не медиа");
  }
  return m;
}

Result<std::string> fetch_media(const Context& ctx, const app::AppHandle& app,
                                const std::shared_ptr<matrix::Client>& client, const MediaSource& source) {
  auto uri = MVX_TRY(matrix::parse_mxc_uri(source.mxc));
  auto cache = media_cache_for(app, client);
  const std::string key = "file:" + source.mxc;
  std::string bytes;
  if (auto hit = cache->get(key)) {
    bytes = std::move(*hit);
  } else {
    bytes = MVX_TRY(download(ctx, *client, {"_matrix", "client", "v1", "media", "download", uri.server_name,
                                            uri.media_id},
                             {}, kMaxMediaBytes));
    cache->put(key, bytes);
  }
  if (!source.file) return bytes;
  auto info = MVX_TRY(matrix::crypto::EncryptedFileInfo::from_json(nlohmann::json(*source.file)));
  // Runs on cached bytes as well as fresh ones, so the hash is checked on a hit too.
  auto clear = matrix::crypto::decrypt_attachment(matrix::crypto::as_bytes(bytes), info);
  if (!clear) return Error(ErrorKind::Parse, "encrypted media: the downloaded file does not match its hash");
  return std::string(matrix::crypto::as_text(*clear));
}

Result<std::string> fetch_thumbnail(const Context& ctx, const app::AppHandle& app,
                                    const std::shared_ptr<matrix::Client>& client, const std::string& mxc, int size,
                                    uint64_t max_bytes) {
  auto uri = MVX_TRY(matrix::parse_mxc_uri(mxc));
  auto cache = media_cache_for(app, client);
  const std::string key = "thumb:" + std::to_string(size) + ":scale:" + mxc;
  // An entry stored under a larger bound may be too big for this caller; it is passed over and
  // requested again.
  if (auto hit = cache->get(key); hit && hit->size() <= max_bytes) return std::move(*hit);
  const std::string side = std::to_string(size);
  // The request allows max_bytes + 1, for example 4194305 for kMaxThumbnailBytes, so a caller with
  // a strict limit has to check the size of the result.
  auto bytes = MVX_TRY(download(ctx, *client,
                                {"_matrix", "client", "v1", "media", "thumbnail", uri.server_name, uri.media_id},
                                {{"width", side}, {"height", side}, {"method", "scale"}, {"animated", "false"}},
                                max_bytes + 1));
  cache->put(key, bytes);
  return bytes;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + session::base64_encode(bytes);
}

}  // namespace mvx::send
