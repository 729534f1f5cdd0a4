// Reading media out of messages and fetching it: the media source of a message or sticker,
// the whole file (decrypted when it was sent encrypted) and server thumbnails, through the
// media cache and under a size bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "send/pipeline.h"

namespace mvx::send {

// Largest whole file fetched into memory, and largest thumbnail (sized or not).
inline constexpr uint64_t kMaxMediaBytes = 100ull * 1024 * 1024;
inline constexpr uint64_t kMaxThumbnailBytes = 4ull * 1024 * 1024;

struct MediaSource {
  std::string mxc;                // the content URI ("url", or "file"."url")
  std::optional<OJson> file{};    // the encrypted-file record, when encrypted
};

// A media message (m.image, m.video, m.audio, m.file) or, when allowed, a sticker.
struct MediaMessage {
  std::string type;     // "m.room.message" or "m.sticker"
  std::string msgtype;  // empty for a sticker
  OJson content;
  MediaSource source;
};

// The event of the room as a media message: "не сообщение" for anything but an unredacted
// room message (or a sticker when `stickers`), "не медиа" for a message without media,
// "стикер без url" for a sticker without a string url.
Result<MediaMessage> read_media_message(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                        const std::string& event_id, bool stickers);

// The whole file of a source: from the cache, else downloaded (and kept); decrypted and its
// hash checked when encrypted. At most kMaxMediaBytes.
Result<std::string> fetch_media(const Context& ctx, const app::AppHandle& app,
                                const std::shared_ptr<matrix::Client>& client, const MediaSource& source);

// A server-side thumbnail ("scale", not animated) of a plain mxc URI, through the cache.
Result<std::string> fetch_thumbnail(const Context& ctx, const app::AppHandle& app,
                                    const std::shared_ptr<matrix::Client>& client, const std::string& mxc, int size,
                                    uint64_t max_bytes);

// "data:{mime};base64,{standard Base64}".
std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace mvx::send
