/*
 * Sends files into rooms as media messages, changes the captions of such messages and uploads
 * single images. Both send functions hand run_send two callbacks that share a Payload and a
 * Prepared in the caller's frame: the check step validates and fills them, and the step built by
 * upload_and_send uploads the bytes and sends the event. The second step therefore relies on the
 * first having run. Caption edits and image uploads do not use run_send and report their failures
 * as Result errors.
 */
#include "send/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "app/utf8.h"
#include "platform/matrix/client.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"
#include "platform/shell/user_files.h"
#include "send/media_source.h"
#include "send/txn.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "sync/roomlist_common.h"

namespace mvx::send {

namespace fs = std::filesystem;

namespace {

bool is_token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  // These separators end a token in a MIME type. Because "/" is among them, a second slash makes a
  // type invalid: "image/png/x" leaves "png/x" as the subtype.
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Text that is blank after trimming counts as absent, so a caption of spaces adds no caption and a
// blank reply id makes no reply. Broken UTF-8 is repaired before the trim.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(app::utf8::trim(app::utf8::lossy(*s)));
  if (t.empty()) return std::nullopt;
  return t;
}

// The plain upload of the media repository, one attempt, bounded by the size.
Result<std::string> upload_bytes(const Context& ctx, matrix::Client& client, std::string_view bytes,
                                 std::string_view mime) {
  matrix::ApiRequest req;
  req.method = "POST";
  req.path = {"_matrix", "media", "v3", "upload"};
  req.body = std::string(bytes);
  req.content_type = std::string(mime);
  // The limit grows with the size, so a large file on a slow line is not cut off by a fixed
  // time-out.
  req.timeout = upload_timeout(bytes.size());
  auto resp = MVX_TRY(client.send(ctx, req));
  auto answer = MVX_TRY(resp.json());
  auto it = answer.find("content_uri");
  // A successful status is not enough: without the URI the message would have nothing to point to.
  if (it == answer.end() || !it->is_string()) return make_error("upload: no content_uri in the answer");
  return it->get<std::string>();
}

// Encrypts the bytes, uploads only the ciphertext, and answers the "file" record.
Result<OJson> upload_encrypted(const Context& ctx, matrix::Client& client, std::string_view bytes) {
  // The upload is labelled application/octet-stream, so the real type is not told to the media
  // repository; it travels in the event's "info" instead. The returned record joins the decryption
  // details with the URI.
  auto [ciphertext, info] = MVX_TRY(matrix::crypto::encrypt_attachment(matrix::crypto::as_bytes(bytes)));
  auto uri = MVX_TRY(upload_bytes(ctx, client, matrix::crypto::as_text(ciphertext), "application/octet-stream"));
  return OJson(info.to_json(uri));
}

// What the send step of an attachment needs, found before anything is announced or uploaded.
struct Prepared {
  // The state found by the check step. upload_and_send may still go from false to true after a
  // plain upload, but never from true to false.
  bool encrypted = false;
  OJson relation;  // null: no reply
};

// Runs the local membership test first and the requests after it, so a hopeless send fails before
// any bytes are uploaded.
std::variant<Prepared, SendFail> prepare_attachment(const Context& ctx, const SendTarget& t,
                                                    const std::optional<std::string>& in_reply_to) {
  if (t.room.membership() != matrix::sync::Membership::Joined) return app::local_fail(kNotJoined);
  // One answer for the upload and the event: the "file" record carries the key and may only
  // leave inside an encrypted event, and an encrypted event gets no plain upload.
  auto how = matrix::attachment_crypto(ctx.with_timeout(kSendTimeout), *t.client, t.id,
                                       t.room.info().encryption_state() == matrix::sync::EncryptionState::Encrypted);
  // An encryption state that cannot be learned stops the send. Treating it as unencrypted could
  // upload the plain file of an encrypted room.
  if (!how) return app::local_fail("не удалось узнать шифрование комнаты: " + how.error().message);
  if (*how == matrix::AttachmentCrypto::NoEngine) return app::local_fail(kEncryptionNotReady);
  // The nullptr becomes a JSON null, which upload_and_send reads as "no relation".
  Prepared p{*how == matrix::AttachmentCrypto::Encrypted, nullptr};
  if (in_reply_to) {
    auto ev = matrix::EventId::parse(*in_reply_to);
    if (!ev) return app::local_fail(ev.error().message);
    // The target is fetched only to prove that it exists and has a valid sender; the relation
    // below needs nothing but its id.
    auto target = matrix::get_event(ctx.with_timeout(std::chrono::seconds(30)), *t.client, t.id, *ev);
    if (!target) return app::local_fail("не найдено сообщение для ответа: " + target.error().message);
    auto sender = target->event.sender();
    if (!sender) return app::local_fail("у сообщения для ответа нет отправителя");
    if (auto u = matrix::UserId::parse(*sender); !u) return app::local_fail(u.error().message);
    p.relation = {{"m.in_reply_to", {{"event_id", ev->str()}}}};
  }
  return p;
}

// The caption is kept as the caller gave it; media_content trims it. send_file_path fills this
// record only inside its check step.
struct Payload {
  std::string mime;
  std::string filename;
  std::string bytes;
  std::optional<std::string> caption;
};

// The common body of send_media and send_file_path once the bytes are at hand.
SendContent upload_and_send(const Context& ctx, const Payload& p, const Prepared& prep, bool signed_send) {
  // The callback holds ctx, p and prep by reference, so all three must outlive run_send. It is
  // created before the check step fills p and prep, and copies in their place would stay empty.
  // The OJson argument is ignored, because the content can be built only once the upload has given
  // its URI.
  return [&ctx, &p, &prep, signed_send](const SendTarget& t, OJson, const std::string& txn)
             -> std::variant<std::string, SendFail> {
    OJson source;
    bool encrypted = prep.encrypted;
    if (!encrypted) {
      auto uri = upload_bytes(ctx, *t.client, p.bytes, p.mime);
      if (!uri) return app::local_fail("заливка вложения не удалась: " + uri.error().message);
      source = std::move(*uri);
      // The decision holds to the end: a room that turned encrypted during the upload gets
      // the file again, encrypted, and no plain link inside an encrypted event.
      auto how = matrix::attachment_crypto(ctx.with_timeout(kSendTimeout), *t.client, t.id);
      if (!how) return app::local_fail("не удалось узнать шифрование комнаты: " + how.error().message);
      if (*how == matrix::AttachmentCrypto::NoEngine) return app::local_fail(kEncryptionNotReady);
      encrypted = *how == matrix::AttachmentCrypto::Encrypted;
    }
    // A separate test and not an else: a room found encrypted after the plain upload comes through
    // here, and the encrypted record replaces the plain URI in source.
    if (encrypted) {
      auto file = upload_encrypted(ctx, *t.client, p.bytes);
      if (!file) return app::local_fail("заливка вложения не удалась: " + file.error().message);
      source = std::move(*file);
    }
    const char* key = encrypted ? "file" : "url";
    // The size is that of the original bytes, also when ciphertext was uploaded.
    OJson content = media_content(p.mime, p.filename, p.bytes.size(), p.caption, key, source);
    if (!prep.relation.is_null()) content["m.relates_to"] = prep.relation;
    return send_room_message(ctx, t, std::move(content), txn, signed_send);
  };
}

// Reads the whole file, refusing anything but a regular file of at most the cap.
Result<std::string> read_attachment(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorKind::Io, std::system_category().message(errno));
  struct stat st {};
  // The check uses the open descriptor and not the path, so the file examined is the file read,
  // even if the path is replaced meanwhile. Directories, pipes and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(ErrorKind::Io, "не обычный файл");
  }
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    ::close(fd);
    return make_error(std::string(kAttachmentTooLarge));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return less than asked for, so the loop goes on until the buffer is full. An
  // interrupted call is repeated; end of file or another error stops it, and the length check
  // below catches the shortfall.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int e = errno;
  ::close(fd);
  if (got != out.size()) return Error(ErrorKind::Io, got < out.size() && e ? std::system_category().message(e)
                                                                           : "файл изменился при чтении");
  return out;
}

}  // namespace

std::string msgtype_for_mime(std::string_view mime) {
  // Without a slash the whole string is taken as the top-level type, since find then returns npos.
  const std::string_view top = mime.substr(0, mime.find('/'));
  if (top == "image") return "m.image";
  if (top == "audio") return "m.audio";
  if (top == "video") return "m.video";
  return "m.file";
}

// For "text/plain; charset=utf-8" the semicolon is at 10, so the essence is "text/plain". The rest
// loses its leading space and splits at the "=" at 7 into "charset" and "utf-8", both tokens, and
// the type is valid.
bool is_valid_mime(std::string_view mime) {
  const size_t semi = mime.find(';');
  std::string_view essence = mime.substr(0, semi);
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = mime.substr(semi + 1);
  // A single semicolon at the very end leaves nothing to check and is accepted, but an empty part,
  // as in "image/png;;", has no "=" and is refused.
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    std::string_view value = param.substr(eq + 1);
    // The length test keeps a lone quote character from serving as both the opening and the
    // closing one.
    if (!(is_token(value) || (value.size() >= 2 && value.front() == '"' && value.back() == '"'))) return false;
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return true;
}

std::chrono::seconds upload_timeout(uint64_t bytes) {
  // The floor of 300 s holds up to 37.5 MB. The largest attachment, 104,857,600 bytes, gets 838 s,
  // as the division rounds down.
  return std::chrono::seconds(std::max<uint64_t>(300, bytes / 125'000));
}

FileMeta file_path_send_meta(const fs::path& path, bool as_file) {
  FileMeta m;
  const std::string last = path.filename().string();
  // A path without a last component, or a name that is not valid UTF-8, is sent as "file", because
  // the name goes into JSON text.
  m.filename = !last.empty() && app::utf8::valid(last) ? last : "file";
  m.mime = "application/octet-stream";
  // Leaving before the table keeps the generic type, so msgtype_for_mime later gives "m.file" even
  // for a picture.
  if (as_file) return m;
  std::string ext = path.extension().string();
  if (ext.empty() || !app::utf8::valid(ext)) return m;
  // Drops the leading dot and lowers ASCII letters to match the table: "photo.JPG" gives ".JPG",
  // then "jpg", then image/jpeg. An extension not listed, such as the "gz" of "a.tar.gz", keeps
  // the generic type.
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},      {"gif", "image/gif"},
      {"webp", "image/webp"}, {"heic", "image/heic"}, {"mp4", "video/mp4"},     {"m4v", "video/mp4"},
      {"mov", "video/quicktime"}, {"m4a", "audio/mp4"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},  {"pdf", "application/pdf"}};
  for (auto [e, mime] : kTable)
    if (ext == e) m.mime = mime;
  return m;
}

OJson media_content(std::string_view mime, const std::string& filename, uint64_t size,
                    const std::optional<std::string>& caption, const OJson& source_key, const OJson& source) {
  OJson c = {{"msgtype", msgtype_for_mime(mime)}};
  const auto cap = trimmed_or_none(caption);
  // The body holds the caption when there is one, and the file name then moves to "filename".
  // Caption "hi" for cat.png gives body "hi" and filename "cat.png"; without a caption the body is
  // "cat.png" and "filename" is absent.
  c["body"] = cap ? *cap : filename;
  if (cap) c["filename"] = filename;
  // source_key must hold a JSON string, or get throws. The value is a URI string under "url" and
  // an object under "file".
  c[source_key.get<std::string>()] = source;
  c["info"] = {{"mimetype", mime}, {"size", size}};
  return c;
}

void apply_caption(std::string& body, std::optional<std::string>& filename, const std::string& caption) {
  // The real name is in filename if that is set, else in body, and must be copied before body
  // changes. Body "cat.png" with caption "hi" becomes body "hi", filename "cat.png"; an empty
  // caption then restores body "cat.png" and clears filename.
  const std::string name = filename ? *filename : body;
  if (!caption.empty()) {
    body = caption;
    filename = name;
  } else {
    body = name;
    filename.reset();
  }
}

std::optional<std::string_view> sniff_image(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when its start lies past the end.
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> send_media(const Context& ctx, const app::AppHandle& app, MediaArgs a) {
  SendStart start = begin_send(or_new_txn(a.txn));
  // A malformed MIME type does not fail the send; the file goes out as generic data and so as
  // "m.file".
  Payload p{is_valid_mime(a.mime) ? a.mime : "application/octet-stream", a.filename, std::move(a.bytes),
            a.caption};
  const auto reply = trimmed_or_none(a.in_reply_to);
  Prepared prep;
  SendResult r = run_send(
      ctx, app, start, {a.room_id, a.session, "media", {"media", p.bytes.size(), a.filename}},
      [&](const SendTarget& t) -> std::variant<OJson, SendFail> {
        // Checked inside the callback, so the failure takes the same way through run_send as the
        // others, and before the requests of prepare_attachment.
        if (p.bytes.size() > kMaxAttachmentBytes) return app::local_fail(kAttachmentTooLarge);
        auto pr = prepare_attachment(ctx, t, reply);
        if (auto* f = std::get_if<SendFail>(&pr)) return *f;
        prep = std::get<Prepared>(std::move(pr));
        // A placeholder: the real content is built after the upload by upload_and_send.
        return OJson::object();
      },
      upload_and_send(ctx, p, prep, a.signed_send));
  if (r.fail) return r.fail->text;
  return std::nullopt;
}

std::optional<std::string> send_file_path(const Context& ctx, const app::AppHandle& app, const FilePathArgs& a) {
  SendStart start = begin_send(or_new_txn(a.txn));
  const auto path = shell::picked_files().resolve(a.path_token);
  uint64_t size = 0;
  std::optional<std::string> label;
  if (path) {
    // The error_code form does not throw. A failure leaves the size at 0, which affects only the
    // description given to run_send; read_attachment measures the file again and enforces the cap.
    std::error_code ec;
    const auto n = fs::file_size(*path, ec);
    if (!ec) size = static_cast<uint64_t>(n);
    if (auto last = path->filename().string(); !last.empty()) label = app::utf8::lossy(last);
  }
  Payload p;
  const auto reply = trimmed_or_none(a.in_reply_to);
  Prepared prep;
  SendResult r = run_send(
      ctx, app, start, {a.room_id, a.session, "file", {"media", size, label}},
      [&](const SendTarget& t) -> std::variant<OJson, SendFail> {
        // An unknown token is refused here and not at once, so it is reported through run_send
        // like other failures.
        if (!path) return app::local_fail(kForbiddenPath);
        auto bytes = read_attachment(*path);
        if (!bytes) return app::local_fail(bytes.error().message);
        const FileMeta meta = file_path_send_meta(*path, a.as_file);
        // Assigns to the p that the send callback already refers to, so the bytes read here are
        // the ones it uploads.
        p = Payload{is_valid_mime(meta.mime) ? meta.mime : "application/octet-stream", meta.filename,
                    std::move(*bytes), a.caption};
        auto pr = prepare_attachment(ctx, t, reply);
        if (auto* f = std::get_if<SendFail>(&pr)) return *f;
        prep = std::get<Prepared>(std::move(pr));
        return OJson::object();
      },
      upload_and_send(ctx, p, prep, a.signed_send));
  if (r.fail) return r.fail->text;
  return std::nullopt;
}

Result<void> edit_media_caption(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                const std::string& event_id, const std::string& caption) {
  auto k = MVX_TRY(sync::known_room(ctx, app.state(), room_id));
  auto ev = MVX_TRY(matrix::EventId::parse(event_id));
  auto event = MVX_TRY(matrix::get_event(ctx.with_timeout(kSendTimeout), *k.client, k.id, ev));
  const matrix::Event& e = event.effective();
  if (e.type() != "m.room.message" || e.is_redacted()) return make_error("не сообщение");
  const auto msgtype = e.msgtype().value_or("");
  if (msgtype != "m.image" && msgtype != "m.file" && msgtype != "m.audio" && msgtype != "m.video")
    return make_error("у этого сообщения нельзя менять подпись");
  // Starting from the existing content keeps the media link, key and info. The removed fields
  // would be wrong in an edit: it gets its own relation, a nested m.new_content has no place
  // inside the new one, and old mentions should not be repeated.
  OJson fresh(e.content());
  fresh.erase("m.relates_to");
  fresh.erase("m.mentions");
  fresh.erase("m.new_content");
  std::string body = fresh.contains("body") && fresh["body"].is_string() ? fresh["body"].get<std::string>() : "";
  std::optional<std::string> filename;
  if (fresh.contains("filename") && fresh["filename"].is_string()) filename = fresh["filename"].get<std::string>();
  apply_caption(body, filename, std::string(app::utf8::trim(app::utf8::lossy(caption))));
  fresh["body"] = body;
  if (filename) fresh["filename"] = *filename;
  else fresh.erase("filename");
  // Copied after the caption is applied, so the outer event and m.new_content agree. Only the
  // outer body gets the "* " prefix, the customary fallback for clients that do not understand
  // edits.
  OJson edit = fresh;
  edit["body"] = "* " + body;
  edit["m.new_content"] = fresh;
  edit["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", ev.str()}};
  // Must come before the announcement below, so an edit that fails for lack of encryption is not
  // announced.
  MVX_TRY(encryption_ready(ctx, *k.room, *k.client, k.id));
  // Announced once the edit is certain to be sent: the event exists and carries media.
  dlp_note_send(app, room_id, {"edit", caption.size()});
  MVX_TRY(matrix::send_message_event(ctx.with_timeout(kSendTimeout), *k.client, k.id, "m.room.message", random_txn(),
                                     matrix::Json(edit)));
  return ok_status();
}

Result<std::string> media_upload(const Context& ctx, const app::AppHandle& app, std::string_view mime,
                                 std::string_view data_b64) {
  if (mime.size() < 6 || !mime.starts_with("image/")) return make_error("допустимы только изображения");
  // A cheap bound before decoding. 13,981,028 characters can still decode to 10,485,771 bytes, 11
  // over the limit, so the decoded size is tested again below.
  if (data_b64.size() > kMaxImageUploadB64) return make_error("файл больше 10 МБ");
  auto bytes = session::base64_decode_strict(data_b64);
  if (!bytes) return make_error("битые данные файла");
  if (bytes->empty()) return make_error("пустой файл");
  if (bytes->size() > kMaxImageUpload) return make_error("файл больше 10 МБ");
  auto type = sniff_image(*bytes);
  if (!type) return make_error("подойдёт PNG, JPEG, GIF или WebP");
  auto client = MVX_TRY(session::client_from(app.state()));
  // The type sent is the one found in the bytes; the caller's mime serves only for the first
  // check.
  return upload_bytes(ctx, *client, *bytes, *type);
}

}  // namespace mvx::send
