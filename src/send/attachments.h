// Attachments: files sent into a room as media messages (from bytes the UI holds or from a
// file the user picked), caption edits of media messages, and the plain image upload.
//
//   MediaArgs a{.room_id = room, .filename = "cat.png", .mime = "image/png", .bytes = png};
//   auto err = send_media(ctx, app, a);         // nothing: sent; else the failure text
//
// The upload goes through the client: in an encrypted room the bytes are encrypted here
// (AES-256-CTR) and only the ciphertext leaves; the message then carries "file" instead of
// "url". An attachment is at most kMaxAttachmentBytes. A local file is read only when the
// page names it by a token of the shell's file dialog or of a drop ("forbidden path"
// otherwise), so a page cannot make the program send any file it likes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "send/pipeline.h"

namespace mvx::send {

inline constexpr uint64_t kMaxAttachmentBytes = 100ull * 1024 * 1024;
inline constexpr std::string_view kForbiddenPath = "forbidden path";
inline constexpr std::string_view kAttachmentTooLarge = "файл больше 100 МБ";
inline constexpr std::string_view kNotJoined = "вы не участник этой комнаты";
inline constexpr uint64_t kMaxImageUpload = 10ull * 1024 * 1024;
inline constexpr size_t kMaxImageUploadB64 = 13'981'028;

// "image/png" → "m.image", ... anything else "m.file" (by the top-level type).
std::string msgtype_for_mime(std::string_view mime);
// True for "type/subtype" of RFC 2045 tokens with optional ";param=value" parts.
bool is_valid_mime(std::string_view mime);
// Seconds of the upload time-out: bytes / 125,000, at least 300.
std::chrono::seconds upload_timeout(uint64_t bytes);

// The name to send and the MIME type of a local file, by its last extension.
struct FileMeta {
  std::string filename;
  std::string mime;
};
FileMeta file_path_send_meta(const std::filesystem::path& path, bool as_file);

// The message content of an uploaded attachment (no relation).
OJson media_content(std::string_view mime, const std::string& filename, uint64_t size,
                    const std::optional<std::string>& caption, const OJson& source_key, const OJson& source);

// The caption rule of caption edits: body and filename from the new (trimmed) caption.
void apply_caption(std::string& body, std::optional<std::string>& filename, const std::string& caption);

// The image type by its signature ("image/jpeg", "image/png", "image/gif", "image/webp").
std::optional<std::string_view> sniff_image(std::string_view bytes);

struct MediaArgs {
  std::string room_id;
  std::string filename;
  std::string mime;
  std::string bytes;
  std::optional<std::string> in_reply_to{};
  std::optional<std::string> caption{};
  std::optional<std::string> txn{};
  std::optional<std::string> session{};
  bool signed_send = false;
};
std::optional<std::string> send_media(const Context& ctx, const app::AppHandle& app, MediaArgs a);

struct FilePathArgs {
  std::string room_id;
  std::string path_token;
  std::optional<std::string> txn{};
  std::optional<std::string> session{};
  std::optional<std::string> caption{};
  std::optional<std::string> in_reply_to{};
  bool as_file = false;
  bool signed_send = false;
};
std::optional<std::string> send_file_path(const Context& ctx, const app::AppHandle& app, const FilePathArgs& a);

Result<void> edit_media_caption(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                const std::string& event_id, const std::string& caption);

// Uploads an image without sending anything; answers the mxc URI.
Result<std::string> media_upload(const Context& ctx, const app::AppHandle& app, std::string_view mime,
                                 std::string_view data_b64);

}  // namespace mvx::send
