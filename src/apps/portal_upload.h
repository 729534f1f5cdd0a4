// Uploads of files to the company's portal: learning materials, HR news images, knowledge-base
// files, candidates' resumes (all below the learning API base) and meeting recordings (below
// the mail backend base). Each is one multipart POST with the bearer token whose answer body
// goes back to the UI as text. Addresses below the learning API base come from `learning_url`
// (its path check); the meeting recording goes through the mail layer's request.
//
//   auto body = MVX_TRY(build_multipart({bytes, "отчёт.pdf", "application/pdf"}, {{"kind", "cover"}}));
//   auto answer = MVX_TRY(send_portal_upload(ctx, portal_upload_request(url, token), std::move(body),
//                                            kResumeUpload, true));
//
// Two families. The form family (`learning_upload`, `meeting_recording_upload`) gets the file
// as a JSON array of byte values (read straight into bytes by the `FileBytes` reader) and
// checks only what the multipart writer needs. The raw family (`hr_news_file_upload`,
// `kb_file_upload`, `vacancy_resume_upload`) gets the file as the raw byte body of the call and
// its metadata from the call's headers; it checks type, name and size before the session is
// touched, answers a failed check in the form of the server's refusal ("HTTP 400: {...}") and
// marks every other failure found before sending with "PRESEND: ".
//
// Safety. The multipart writer refuses file names with quotes, backslashes or control
// characters and content types that are not plain media types, so nothing from the UI can
// end a part header early or add one. No request follows a redirect: the token never leaves
// the origin it was meant for. Every upload has a size cap and time-outs (connect, and a total
// or a stall limit). The file is held in memory for the call only; nothing is written to disk.
//
// Threads: the upload functions block on the network; the commands run them on the blocking
// pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/json/args.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "platform/shell/call.h"

namespace mvx::app {
struct AppState;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::apps {

inline constexpr std::string_view kPresend = "PRESEND: ";
inline constexpr std::string_view kPresendNoRawBody = "PRESEND: ожидались сырые байты файла";
inline constexpr std::string_view kPresendBadName = "PRESEND: имя файла не разобрано";

// ---- the multipart form ----------------------------------------------------------------------
struct FilePart {
  std::string_view bytes;
  std::string filename;
  std::string mime;
};
struct FormField {
  std::string name;
  std::string value;
};
struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// A plain media type: type "/" subtype, optionally "; name=value" parameters, all of them
// tokens (no quoted strings, no spaces inside, no control characters).
bool is_plain_media_type(std::string_view mime);
// The form with the file part "file" first, then the text fields in order. Fails with the
// writer's own text for a file name holding a quote, a backslash or a control character, and
// for a content type that is not a plain media type.
Result<MultipartBody> build_multipart(const FilePart& file, const std::vector<FormField>& fields);

// ---- the raw family's inputs ----------------------------------------------------------------
// The value of the call's header (names compared without case) when every byte is a tab or
// 0x20..0x7E; otherwise, or when absent, the empty string.
std::string raw_header(const shell::Headers& headers, std::string_view name);
// Strict standard Base64 (padding required, canonical) over UTF-8; nothing when either fails.
// The empty text is the empty name.
std::optional<std::string> decode_file_name(std::string_view base64);
// Not empty; no character below U+0020 or from U+007F to U+009F; no '"', '/' or '\'; at most
// `max_bytes` bytes when that is given. The name must be valid UTF-8.
bool portal_file_name_ok(std::string_view name, std::optional<size_t> max_bytes = std::nullopt);
// An optional sign and decimal digits in the signed 64-bit range; anything else is 0.
int64_t read_doc_number(std::string_view text);

// ---- sending ---------------------------------------------------------------------------------
struct UploadLimits {
  std::chrono::milliseconds connect;
  std::optional<std::chrono::milliseconds> total;  // the whole exchange
  std::optional<std::chrono::milliseconds> stall;  // no byte sent or received for this long
};
// News images (8 MiB), knowledge-base files (64 MiB), resumes (10 MiB).
inline constexpr UploadLimits kNewsUpload{std::chrono::seconds(20), std::chrono::seconds(600), std::nullopt};
inline constexpr UploadLimits kKbUpload{std::chrono::seconds(20), std::chrono::seconds(1800), std::nullopt};
inline constexpr UploadLimits kResumeUpload{std::chrono::seconds(20), std::chrono::seconds(180), std::nullopt};
// Learning materials and meeting recordings can be long: no total limit, but a transfer that
// moves no byte for 5 minutes ends.
inline constexpr UploadLimits kFormUpload{std::chrono::seconds(20), std::nullopt, std::chrono::minutes(5)};

inline constexpr uint64_t kNewsMaxBytes = 8ull << 20;
inline constexpr uint64_t kKbMaxBytes = 64ull << 20;
inline constexpr uint64_t kResumeMaxBytes = 10ull << 20;
// The form family's file bytes arrive as JSON; this is what one call may hand over.
inline constexpr uint64_t kFormMaxBytes = 256ull << 20;
// "файл больше 256 МиБ — не отправлен".
std::string form_too_large_text();

// A POST of `url` with the bearer token.
http::Request portal_upload_request(std::string url, std::string token);
// POSTs the form as the request's body (the request's URL and bearer as they are), never
// following a redirect, through a client of its own. The answer body as text (invalid UTF-8
// replaced), "{}" for an empty body; "HTTP {}: {}" for a status outside 2xx; a failed exchange
// answers the HTTP client's text, with its causes when `with_causes`.
Result<std::string> send_portal_upload(const Context& ctx, http::Request req, MultipartBody body,
                                       const UploadLimits& limits, bool with_causes);

// ---- the commands' bodies --------------------------------------------------------------------
// File bytes of the form family: a JSON array of integers from 0 to 255.
struct FileBytes {
  std::string bytes;
};

Result<std::string> learning_upload(const Context& ctx, app::AppState& state, const FileBytes& file,
                                    int64_t material_id, const std::string& filename, const std::string& mime);

struct MeetingRecording {
  FileBytes file;
  std::string filename;
  std::string mime;
  std::string started_ms;
  std::string ended_ms;
  std::optional<std::string> subject;
  std::optional<std::string> event_id;
  std::optional<std::string> note_sections;
};
Result<std::string> meeting_recording_upload(const Context& ctx, app::AppState& state, const MeetingRecording& rec);

// The raw family: the call's raw body and headers.
Result<std::string> hr_news_file_upload(const Context& ctx, app::AppState& state, const shell::Call& call);
Result<std::string> kb_file_upload(const Context& ctx, app::AppState& state, const shell::Call& call);
Result<std::string> vacancy_resume_upload(const Context& ctx, app::AppState& state, const shell::Call& call);

void register_portal_upload_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps

namespace mvx::json {
template <>
struct Reader<apps::FileBytes> {
  static Result<apps::FileBytes> read(const Json& v);
};
}  // namespace mvx::json
