// The portal file openers: download into the user's "open-tmp" folder, check the account,
// open or reveal.
#include "apps/portal_open.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/error_mappers.h"
#include "apps/learning_proxy.h"
#include "mail/attach_files.h"
#include "platform/http/url.h"
#include "rooms/room_state.h"
#include "saved/verdict.h"
#include "send/files.h"
#include "session/client_access.h"
#include "session/securekv_paths.h"

namespace mvx::apps {
namespace {

namespace fs = std::filesystem;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string effective_port(const http::UrlParts& u) {
  if (u.port) {
    if ((u.scheme == "https" && *u.port == "443") || (u.scheme == "http" && *u.port == "80")) return "";
    return *u.port;
  }
  return "";
}

// The error_code overload reports failure without throwing; the result is dropped, so a missing
// file is no problem here.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Streams the answer into `path` under `cap`: "HTTP {}" for a status outside 2xx (nothing
// kept), "вложение слишком большое" past the cap, the req_err text for any other failure.
// No file is left behind when it fails.
Status download_to(const Context& ctx, const http::Client& client, http::Request req, const fs::path& path,
                   uint64_t cap) {
  // These settings overwrite whatever the caller put in the request, so both openers share the
  // same limits and need to set only the address and, for resumes, the token.
  req.method = "GET";
  req.follow_redirects = false;
  req.timeout = std::chrono::seconds(120);
  req.fail_on_status = true;  // a refused answer's body is not written anywhere
  auto n = send::stream_body_to_file(ctx, client, std::move(req), path, cap);
  if (n) return ok_status();
  remove_quietly(path);
  const Error& e = n.error();
  // An Http error with status 0 carries no server answer, so it falls through to the general
  // request text.
  if (e.kind == ErrorKind::Http && e.http_status != 0) return make_error(fmt::format("HTTP {}", e.http_status));
  if (e.message == send::kTooLarge) return make_error(std::string(send::kTooLarge));
  return make_error(app::req_err(e));
}

}  // namespace

std::string vacancy_resume_safe_name(std::string_view name) {
  // The directory part is cut first so that a dot in a folder name isn't taken for the extension:
  // "a.b/cv" gives "resume", not an extension of "b/cv".
  const auto slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "resume";
  // Only the last extension counts, compared whole: "CV.PDF" gives "resume.pdf", "cv.pdf.exe"
  // gives "resume", and "cv." has an empty extension and gives "resume" too.
  const std::string ext = lower_ascii(std::string(last.substr(dot + 1)));
  static constexpr std::string_view kKept[] = {"pdf", "doc", "docx", "rtf", "odt", "txt", "png", "jpg", "jpeg", "heic"};
  if (std::find(std::begin(kKept), std::end(kKept), ext) != std::end(kKept)) return "resume." + ext;
  return "resume";
}

Result<bool> same_origin_as_learning_base(std::string_view url) {
  const std::string base = MVX_TRY(learning_api_base());
  auto b = http::parse_url(base);
  if (!b) return make_error("learningOrigin: " + b.error().message);
  auto u = http::parse_url(url);
  // An unreadable link is simply not ours, whereas an unusable base is an error, so a caller can
  // tell a bad setting from a foreign link.
  if (!u) return false;
  return u->scheme == b->scheme && lower_ascii(u->host) == lower_ascii(b->host) && effective_port(*u) == effective_port(*b);
}

Result<bool> kb_file_open(const Context& ctx, app::AppHandle& app, const std::string& url, const std::string& name) {
  // Parsed here first because the origin check answers false for an unreadable link, which would
  // then be reported as a foreign one.
  if (!http::parse_url(url)) return make_error(std::string(kBadLink));
  if (!MVX_TRY(same_origin_as_learning_base(url))) return make_error(std::string(kForeignLink));
  // The user is fixed before the download: the id picks the folder and is compared again once the
  // file has arrived.
  auto user = session::current_user_id(app.state());
  if (!user) return make_error(std::string(kNoSessionNotOpened));
  const fs::path dest = MVX_TRY(mail::open_temp_path(session::mail_attach_dir(app.data_dir(), *user), name));
  const mail::LiveTransfer claim(dest);  // the session sweep leaves the file while it is written

  http::ClientOptions options;
  options.connect_timeout = std::nullopt;  // the request's 120 s bound it
  options.max_idle_connections = 0;
  http::Client client(options);
  http::Request req;
  req.url = url;  // fetched without the token: the link may name any file of the server
  MVX_TRY(download_to(ctx, client, std::move(req), dest, kKbOpenMaxBytes));

  // Both sides are optionals, so signing out during the download counts as a change just as
  // another account does.
  if (session::current_user_id(app.state()) != user) {
    remove_quietly(dest);
    return make_error(std::string(kAccountChanged));
  }
  mail::hold_for_viewer(dest);
  return send::open_or_reveal(app, dest);
}

Result<bool> vacancy_resume_open(const Context& ctx, app::AppHandle& app, uint64_t file_id, const std::string& name,
                                 const std::optional<std::string>& session) {
  if (file_id == 0) return make_error(std::string(kBadFileId));
  std::optional<std::string> given;
  // An empty session string is treated like an absent one.
  if (session && !session->empty()) given = session;
  // User id and token are both taken from this one client, so the folder and the credentials
  // belong to the same session even if the current one changes meanwhile. The generation is kept
  // for the check after the download.
  auto [generation, client] = MVX_TRY(session::client_for_session_with_nonce(app.state(), given));
  auto user = client->user_id();
  if (!user) return make_error(std::string(kNoSessionNotOpened));
  auto token = client->access_token();
  if (!token) return make_error(std::string(rooms::kNoToken));
  // The number is formatted as plain digits, so 42 gives "/vacancies/files/42" below the base and
  // the argument can't add path segments.
  const std::string url = MVX_TRY(learning_url(fmt::format("/vacancies/files/{}", file_id)));
  const fs::path dest = MVX_TRY(
      mail::open_temp_path(session::mail_attach_dir(app.data_dir(), user->str()), vacancy_resume_safe_name(name)));
  const mail::LiveTransfer claim(dest);  // the session sweep leaves the file while it is written

  http::ClientOptions options;
  // Connecting gets its own 20 s limit within the 120 s that download_to sets for the request.
  options.connect_timeout = std::chrono::seconds(20);
  options.max_idle_connections = 0;
  http::Client http(options);
  http::Request req;
  req.url = url;
  req.bearer = *token;
  MVX_TRY(download_to(ctx, http, std::move(req), dest, kResumeOpenMaxBytes));

  // Compares the session generation rather than the user id. The copy is already on disk by now,
  // so it has to be removed before the error is returned.
  if (!saved::saved_session_current(app.state(), generation)) {
    remove_quietly(dest);
    return make_error(std::string(kAccountChanged));
  }
  mail::hold_for_viewer(dest);
  return send::open_or_reveal(app, dest);
}

}  // namespace mvx::apps
