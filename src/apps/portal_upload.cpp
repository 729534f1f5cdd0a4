// The portal uploads: the form family (JSON bytes) and the raw family (raw body and headers).
#include "apps/portal_upload.h"

#include "apps/learning_proxy.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/error_mappers.h"
#include "app/utf8.h"
#include "platform/http/http.h"
#include "rooms/room_state.h"
#include "session/client_access.h"

namespace mvx::apps {
namespace {

// For texts that come from elsewhere. The kPresend... constants of the header already carry the
// prefix and must not pass through here, or it would appear twice.
std::string presend(std::string_view text) { return std::string(kPresend) + std::string(text); }

// The session's token for the form family: the client's text, or "нет токена".
Result<std::string> form_token(app::AppState& state) {
  // Errors leave here without "PRESEND: ", because that mark belongs to the raw family only.
  auto client = MVX_TRY(session::client_from(state));
  auto token = client->access_token();
  if (!token) return make_error(std::string(rooms::kNoToken));
  return *token;
}

Result<std::string> send_form(const Context& ctx, const std::string& token, const std::string& url,
                              const FilePart& file, const std::vector<FormField>& fields) {
  // Checked before the form is built, because build_multipart makes a second copy of the bytes.
  // Exactly 256 MiB still passes.
  if (file.bytes.size() > kFormMaxBytes) return make_error(form_too_large_text());
  auto body = MVX_TRY(build_multipart(file, fields));
  return send_portal_upload(ctx, portal_upload_request(url, token), std::move(body), kFormUpload, false);
}

// Steps shared by the raw members once their own checks passed: session, token, form, send.
Result<std::string> send_raw(const Context& ctx, app::AppState& state, const std::string& url, const FilePart& file,
                             const std::vector<FormField>& fields, const UploadLimits& limits,
                             std::optional<std::optional<std::string>> vacancy_session = std::nullopt) {
  session::ClientPtr client;
  // The outer optional chooses the way to the client, the inner one is the session handed on. No
  // outer value: the client of the app state. An outer value holding nullopt: still
  // client_for_session_with_nonce, called with nullopt. An outer value holding text: the same call
  // with that text.
  if (vacancy_session) {
    auto c = session::client_for_session_with_nonce(state, *vacancy_session);
    if (!c) return make_error(presend(c.error().message));
    client = c->second;
  } else {
    auto c = session::client_from(state);
    // Failures are wrapped by hand instead of going through MVX_TRY, which would pass them on
    // without the prefix.
    if (!c) return make_error(presend(c.error().message));
    client = *c;
  }
  auto token = client->access_token();
  if (!token) return make_error(presend(rooms::kNoToken));
  auto body = build_multipart(file, fields);
  if (!body) return make_error(presend(body.error().message));
  // The result is returned without the prefix. From here on the request may have reached the
  // server, so "PRESEND: " must keep meaning that nothing was sent.
  return send_portal_upload(ctx, portal_upload_request(url, *token), std::move(*body), limits, true);
}

// Steps 1 and 3 of every raw member: the raw body, then the name header decoded.
Result<std::string_view> raw_bytes(const shell::Call& call) {
  // A call without a raw body is an error here, while a body of zero bytes passes and is judged
  // later by each member. The returned view points into the call, which must outlive the upload.
  if (!call.raw_body) return make_error(std::string(kPresendNoRawBody));
  return std::string_view(*call.raw_body);
}
Result<std::string> raw_name(const shell::Call& call, std::string_view header) {
  // A header that is absent or has unprintable bytes reads as empty text, which decodes to an
  // empty name. It therefore passes here and is refused later by portal_file_name_ok as
  // "bad_filename", not as kPresendBadName.
  auto name = decode_file_name(raw_header(call.headers, header));
  if (!name) return make_error(std::string(kPresendBadName));
  return std::move(*name);
}

// build_multipart refuses an empty media type, so a missing type header would otherwise fail the
// upload.
std::string or_octet_stream(std::string mime) { return mime.empty() ? "application/octet-stream" : mime; }

// Local refusals written like the "HTTP {}: {}" text of send_portal_upload, so a caller reads both
// the same way. Two carry a "code" member and one does not; the texts are part of what the caller
// sees.
constexpr std::string_view kBadFilename = R"(HTTP 400: {"error":"bad_filename"})";
constexpr std::string_view kEmptyWithCode = R"(HTTP 400: {"error":"empty","code":"empty"})";
constexpr std::string_view kTooLargeWithCode = R"(HTTP 413: {"error":"too_large","code":"too_large"})";

}  // namespace

http::Request portal_upload_request(std::string url, std::string token) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.bearer = std::move(token);
  return req;
}

// The shift turns bytes into MiB: 256 << 20 is 268435456, and >> 20 gives 256 again. The text
// follows the constant when the limit changes.
std::string form_too_large_text() { return fmt::format("файл больше {} МиБ — не отправлен", kFormMaxBytes >> 20); }

Result<std::string> send_portal_upload(const Context& ctx, http::Request req, MultipartBody body,
                                       const UploadLimits& limits, bool with_causes) {
  http::ClientOptions options;
  options.connect_timeout = limits.connect;
  // The client lives for this one call, so there is no later request for which an idle connection
  // could be kept.
  options.max_idle_connections = 0;
  http::Client client(options);
  req.method = "POST";
  // The type names the boundary used inside the body, so both must come from the same
  // MultipartBody.
  req.headers.emplace_back("Content-Type", std::move(body.content_type));
  req.body = std::move(body.body);
  req.fail_on_status = false;
  req.follow_redirects = false;
  // Either limit may be empty: kFormUpload sets only the stall limit, the raw family's sets only
  // the total.
  req.timeout = limits.total;
  req.stall_timeout = limits.stall;
  auto resp = client.send(ctx, req);
  // Only a failed exchange gets here. A refusal by the server is a response and is handled by its
  // status below.
  if (!resp) return make_error(with_causes ? app::req_err(resp.error()) : resp.error().message);
  std::string text = app::utf8::lossy(resp->body);
  if (resp->status < 200 || resp->status > 299) return make_error(fmt::format("HTTP {}: {}", resp->status, text));
  // An empty success, such as a 204, still gives the caller a JSON object.
  return text.empty() ? std::string("{}") : text;
}

Result<std::string> learning_upload(const Context& ctx, app::AppState& state, const FileBytes& file,
                                    int64_t material_id, const std::string& filename, const std::string& mime) {
  const std::string token = MVX_TRY(form_token(state));
  const std::string url = MVX_TRY(learning_url("/admin/materials/upload"));
  // FilePart only views the bytes, so the file must stay alive until send_form has copied them
  // into the body.
  return send_form(ctx, token, url, {file.bytes, filename, mime},
                   {{"material_id", std::to_string(material_id)}});
}

Result<std::string> hr_news_file_upload(const Context& ctx, app::AppState& state, const shell::Call& call) {
  // The order of the checks decides which refusal the caller sees when several apply: raw body,
  // name decoding, type, name, then size. The session is first touched in send_raw.
  const std::string_view bytes = MVX_TRY(raw_bytes(call));
  const std::string mime = raw_header(call.headers, "x-news-mime");
  const std::string name = MVX_TRY(raw_name(call, "x-news-name"));
  // An exact comparison: "image/PNG" and "image/png; q=1" are refused, and so is a missing header,
  // which reads as empty.
  if (mime != "image/png" && mime != "image/gif" && mime != "image/jpeg" && mime != "image/webp")
    return make_error(R"(HTTP 400: {"error":"unsupported_type","code":"unsupported_type"})");
  if (!portal_file_name_ok(name)) return make_error(std::string(kBadFilename));
  if (bytes.empty()) return make_error(std::string(kEmptyWithCode));
  // Exactly 8388608 bytes still pass, one more does not.
  if (bytes.size() > kNewsMaxBytes) return make_error(std::string(kTooLargeWithCode));
  auto url = learning_url("/admin/hr-news/files");
  if (!url) return make_error(presend(url.error().message));
  return send_raw(ctx, state, *url, {bytes, name, mime}, {}, kNewsUpload);
}

Result<std::string> kb_file_upload(const Context& ctx, app::AppState& state, const shell::Call& call) {
  const std::string_view bytes = MVX_TRY(raw_bytes(call));
  const std::string doc = raw_header(call.headers, "x-kb-doc");
  const std::string kind = raw_header(call.headers, "x-kb-kind");
  const std::string mime = or_octet_stream(raw_header(call.headers, "x-kb-mime"));
  const std::string name = MVX_TRY(raw_name(call, "x-kb-name"));
  const int64_t doc_id = read_doc_number(doc);
  // read_doc_number gives 0 for text that is no number, so "abc", "0" and "-5" all end here.
  if (doc_id <= 0) return make_error(R"(HTTP 400: {"error":"bad_doc_id"})");
  if (kind != "cover" && kind != "inline" && kind != "attachment") return make_error(R"(HTTP 400: {"error":"bad_kind"})");
  if (!portal_file_name_ok(name)) return make_error(std::string(kBadFilename));
  // An empty file gets the same 413 answer as an oversize one, unlike the news and resume uploads,
  // which answer 400 for it.
  if (bytes.empty() || bytes.size() > kKbMaxBytes) return make_error(R"(HTTP 413: {"error":"too_large"})");
  // The path is built from the parsed number and not from the header text: "+7" becomes
  // /admin/kb/docs/7/files.
  auto url = learning_url(fmt::format("/admin/kb/docs/{}/files", doc_id));
  if (!url) return make_error(presend(url.error().message));
  return send_raw(ctx, state, *url, {bytes, name, mime},
                  {{"kind", kind}}, kKbUpload);
}

Result<std::string> vacancy_resume_upload(const Context& ctx, app::AppState& state, const shell::Call& call) {
  const std::string_view bytes = MVX_TRY(raw_bytes(call));
  // An oversize resume is refused before a header is even read.
  if (bytes.size() > kResumeMaxBytes) return make_error(std::string(kTooLargeWithCode));
  const std::string mime = or_octet_stream(raw_header(call.headers, "x-vac-mime"));
  const std::string session_value = raw_header(call.headers, "x-vac-session");
  const std::string name = MVX_TRY(raw_name(call, "x-vac-name"));
  // The limit counts bytes, not characters: Cyrillic letters take two bytes each in UTF-8, so 127
  // of them fit and 128 do not.
  if (!portal_file_name_ok(name, 255)) return make_error(std::string(kBadFilename));
  if (bytes.empty()) return make_error(std::string(kEmptyWithCode));
  auto url = learning_url("/vacancies/files");
  if (!url) return make_error(presend(url.error().message));
  std::optional<std::string> session;
  // An empty or missing header leaves the optional empty.
  if (!session_value.empty()) session = session_value;
  // The outer optional is set even when no session was named, so send_raw takes the
  // client_for_session_with_nonce branch for every resume.
  return send_raw(ctx, state, *url, {bytes, name, mime}, {}, kResumeUpload,
                  std::optional<std::optional<std::string>>(session));
}

}  // namespace mvx::apps
