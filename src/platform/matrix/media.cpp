/*
 * Moves media between memory or disk and the homeserver, and sends files into rooms as messages.
 * send_attachment ties the parts together: attachment_crypto decides whether the bytes may go out
 * and in which form, one of the two upload functions stores them, and the resulting link or file
 * record goes into the event. The encrypted upload is the plain one run over ciphertext. A failed
 * step returns its error before the event is sent.
 */
#include "platform/matrix/media.h"

#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/encryptor.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix {

namespace {

// Uploads are bounded by the size of the body rather than by the ordinary request time-out.
std::chrono::milliseconds transfer_timeout(size_t bytes) {
  // 10 MiB gives 30000 + 10240 = 40240 ms; a body under 1 KiB gets the bare 30 seconds.
  return std::chrono::milliseconds(30000 + static_cast<int64_t>(bytes / 1024));  // + 1 s per MB
}

// The match is case-sensitive and includes the slash, so "IMAGE/png" and an empty type both end up
// as m.file.
std::string_view msgtype_for(std::string_view content_type) {
  if (content_type.starts_with("image/")) return "m.image";
  if (content_type.starts_with("video/")) return "m.video";
  if (content_type.starts_with("audio/")) return "m.audio";
  return "m.file";
}

}  // namespace

Result<MxcUri> upload_media(const Context& ctx, Client& client, std::string_view bytes, std::string_view content_type,
                            std::optional<std::string> filename) {
  ApiRequest req;
  req.method = "POST";
  req.path = {"_matrix", "media", "v3", "upload"};
  // The name travels in the request's query, readable by the server even when the bytes are
  // ciphertext.
  if (filename) req.query.emplace_back("filename", *filename);
  req.body_view = bytes;  // the caller's bytes, held until the call returns
  req.content_type = content_type.empty() ? "application/octet-stream" : std::string(content_type);
  req.timeout = transfer_timeout(bytes.size());
  auto resp = MVX_TRY(client.send(ctx, req));
  Json answer = MVX_TRY(parse_json(resp.body, "upload"));
  std::string uri = MVX_TRY(require_string(answer, "content_uri", "upload"));
  return parse_mxc_uri(uri);
}

Result<DownloadedMedia> download_media(const Context& ctx, Client& client, const MxcUri& uri,
                                       std::optional<uint64_t> max_bytes) {
  ApiRequest req;
  req.path = {"_matrix", "client", "v1", "media", "download", uri.server_name, uri.media_id};
  req.max_body_bytes = max_bytes;
  auto resp = MVX_TRY(client.send(ctx, req));
  // Only the body is moved out, so the header can still be read after it.
  return DownloadedMedia{std::move(resp.body), resp.header("content-type")};
}

Result<std::optional<std::string>> download_media_to_file(const Context& ctx, Client& client, const MxcUri& uri,
                                                          const std::filesystem::path& path) {
  ApiRequest req;
  req.path = {"_matrix", "client", "v1", "media", "download", uri.server_name, uri.media_id};
  req.download_to = path;
  // The size is not known before the answer, so the limit is fixed instead of coming from
  // transfer_timeout.
  req.timeout = std::chrono::minutes(10);
  auto resp = MVX_TRY(client.send(ctx, req));
  return resp.header("content-type");
}

Result<Json> upload_encrypted_media(const Context& ctx, Client& client, std::string_view bytes,
                                    std::optional<std::string> filename) {
  auto [ciphertext, info] = MVX_TRY(crypto::encrypt_attachment(crypto::as_bytes(bytes)));
  // The generic content type keeps the real one out of the request; a filename, if given, is still
  // passed on.
  MxcUri uri = MVX_TRY(upload_media(ctx, client, crypto::as_text(ciphertext), "application/octet-stream",
                                    std::move(filename)));
  // The record carries the key to the file, so it belongs only in an event that is itself
  // encrypted.
  return info.to_json(uri.str());
}

Result<AttachmentCrypto> attachment_crypto(const Context& ctx, Client& client, const RoomId& room,
                                           bool known_encrypted) {
  // An installed encryptor has the last word: known_encrypted is not looked at, and the server is
  // not asked from here.
  if (auto encryptor = client.encryptor()) {
    bool encrypted = MVX_TRY(encryptor->encrypts_room(ctx, room));
    return encrypted ? AttachmentCrypto::Encrypted : AttachmentCrypto::Clear;
  }
  if (known_encrypted) return AttachmentCrypto::NoEngine;
  auto state = client.request(ctx.with_timeout(std::chrono::seconds(30)), "GET",
                              {"_matrix", "client", "v3", "rooms", room.str(), "state", "m.room.encryption", ""});
  // That the state event exists is enough; its content is not read.
  if (state) return AttachmentCrypto::NoEngine;
  // Only the homeserver's own "no such state" says the room is not encrypted; a bare 404
  // (a proxy, a path it does not serve) says nothing.
  if (const Error& e = state.error(); e.kind == ErrorKind::Http && e.http_status == 404 && e.errcode == "M_NOT_FOUND")
    return AttachmentCrypto::Clear;
  // A time-out or a 403 must not pass for Clear, or a file could go unencrypted into an encrypted
  // room.
  return std::move(state).error();
}

Result<EventId> send_attachment(const Context& ctx, Client& client, const RoomId& room, std::string_view txn_id,
                                std::string_view filename, std::string_view content_type, std::string_view bytes) {
  // Decided before any upload, so with NoEngine no byte leaves the client.
  auto how = MVX_TRY(attachment_crypto(ctx, client, room));
  if (how == AttachmentCrypto::NoEngine)
    return Error(ErrorKind::Generic, "end-to-end encryption is not ready: nothing is sent into the encrypted room");
  Json content = {{"msgtype", msgtype_for(content_type)},
                  {"body", std::string(filename)},
                  {"filename", std::string(filename)},
                  {"info", {{"mimetype", std::string(content_type)}, {"size", bytes.size()}}}};
  if (how == AttachmentCrypto::Encrypted) {
    // No filename is passed here, so the name appears only in the event's content.
    content["file"] = MVX_TRY(upload_encrypted_media(ctx, client, bytes));
  } else {
    MxcUri uri = MVX_TRY(upload_media(ctx, client, bytes, content_type, std::string(filename)));
    // The room may have turned encrypted during the upload: then the file goes again, encrypted,
    // so that no plain link travels inside an encrypted event.
    auto after = MVX_TRY(attachment_crypto(ctx, client, room));
    if (after == AttachmentCrypto::NoEngine)
      return Error(ErrorKind::Generic, "end-to-end encryption is not ready: nothing is sent into the encrypted room");
    // In the encrypted case the link from the first upload is left out of the content; an event
    // gets either "file" or "url", not both.
    if (after == AttachmentCrypto::Encrypted) content["file"] = MVX_TRY(upload_encrypted_media(ctx, client, bytes));
    else content["url"] = uri.str();
  }
  // The transaction id covers the event alone: a call repeated with the same id uploads the bytes
  // again.
  return send_message_event(ctx, client, room, "m.room.message", txn_id, content);
}

}  // namespace mvx::matrix
