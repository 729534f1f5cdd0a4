// Media: upload (POST /_matrix/media/v3/upload) and authenticated download
// (/_matrix/client/v1/media/download/{serverName}/{mediaId}).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/matrix/client.h"

namespace mvx::matrix {

// Uploads bytes; answers the content URI.
Result<MxcUri> upload_media(const Context& ctx, Client& client, std::string_view bytes, std::string_view content_type,
                            std::optional<std::string> filename = {});

struct DownloadedMedia {
  std::string bytes;
  std::optional<std::string> content_type;
};

// The whole file in memory; `max_bytes` bounds it (a longer one fails with the HTTP layer's
// "response body too large" as soon as it passes the bound), unset: the client's own bound.
Result<DownloadedMedia> download_media(const Context& ctx, Client& client, const MxcUri& uri,
                                       std::optional<uint64_t> max_bytes = std::nullopt);
// Streams the media into `path` (no partial file is left on failure); answers the content type.
Result<std::optional<std::string>> download_media_to_file(const Context& ctx, Client& client, const MxcUri& uri,
                                                          const std::filesystem::path& path);

// Encrypts `bytes` (AES-256-CTR, SHA-256 of the ciphertext, JWK key), uploads only the
// ciphertext (as application/octet-stream) and answers the "file" object that goes into the
// message content in place of "url".
Result<Json> upload_encrypted_media(const Context& ctx, Client& client, std::string_view bytes,
                                    std::optional<std::string> filename = {});

// How an attachment goes into a room, decided once for its upload and its event.
enum class AttachmentCrypto {
  Clear,      // plain upload, "url"
  Encrypted,  // encrypted upload, "file"; the event goes out encrypted
  NoEngine,   // the room is encrypted and no encryptor is installed: nothing may be sent
};
// With an installed encryptor: its own decision for the room's events (Encryptor::encrypts_room).
// Without one: `known_encrypted` (the room store's view), else the server's "m.room.encryption"
// state, where any such event (a redacted one too) counts and only "no such state" (404 with
// M_NOT_FOUND) gives Clear; any other answer is an error.
Result<AttachmentCrypto> attachment_crypto(const Context& ctx, Client& client, const RoomId& room,
                                           bool known_encrypted = false);

// Sends bytes as a file, image, audio or video message: uploads them, then sends an
// m.room.message whose msgtype follows the MIME type ("image/" gives m.image, "video/" m.video,
// "audio/" m.audio, anything else m.file), with body = filename and info {mimetype, size}.
// Into a room whose events are encrypted the bytes are uploaded encrypted (a "file" record,
// the upload without the file name); with no encryptor for an encrypted room nothing is sent.
Result<EventId> send_attachment(const Context& ctx, Client& client, const RoomId& room, std::string_view txn_id,
                                std::string_view filename, std::string_view content_type, std::string_view bytes);

}  // namespace mvx::matrix
