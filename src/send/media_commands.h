// Received media handed to the UI and the system: data URLs of files and thumbnails, saving
// into Downloads, opening with the system, and the media cache's size and retention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "send/pipeline.h"

namespace mvx::send {

// The MIME type of a whole file by its message, and of a thumbnail by its first bytes. The
// sender's "info"."mimetype" is taken only when it is an image, video or audio type without
// parameters or ","; another one gives the type the file's `bytes` show (the kind's default
// when they show none), so a sender cannot choose what a data: URL holds.
std::string media_mime(const std::string& type, const std::string& msgtype, const OJson& content,
                       std::string_view bytes = {});
std::string_view thumbnail_mime(std::string_view bytes);
// The thumbnail side asked for: `size` within 16..1600, else 96.
int thumbnail_side(std::optional<uint64_t> size);

Result<std::string> get_media(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                              const std::string& event_id);
Result<std::string> mxc_thumbnail(const Context& ctx, const app::AppHandle& app, const std::string& uri,
                                  std::optional<uint64_t> size);

Result<std::string> save_media_to_downloads(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                            const std::string& event_id, const std::string& name);
Result<bool> open_media_in_system(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                  const std::string& event_id);
// Decodes (white space dropped) and writes on the calling thread, which blocks; the bytes are
// bounded by kMaxOpenBytes.
inline constexpr uint64_t kMaxOpenBytes = 16ull * 1024 * 1024;
Result<bool> open_bytes_in_system(const app::AppHandle& app, const std::string& name, const std::string& b64);

uint64_t storage_cache_size(const app::AppHandle& app);
Result<uint64_t> clear_media_cache(const app::AppHandle& app);
Result<void> set_media_retention_days(const app::AppHandle& app, uint64_t days);
Result<uint64_t> media_retention_days(const app::AppHandle& app);

}  // namespace mvx::send
