// The mail backend: its base address, the one path check of every request that carries the
// user's token to it, and the request that goes there.
//
//   MVX_TRY(mail::check_mail_path(mail::MailPathScope::Api, method, path));   // before anything else
//   auto token = MVX_TRY(session::current_access_token(state));               // "не залогинен", "нет токена"
//   auto req = MVX_TRY(mail::mail_backend_request(mail::MailPathScope::Api, "GET", path, token));
//   req.timeout = ...;  http::Client{}.send(ctx, req)
//
// Every request to the mail origin with the bearer token is built by mail_backend_request,
// which runs the path check itself, so no caller can reach the origin with a path it did not
// pass. The request never follows a redirect: a 3xx answer comes back as an answer (a status
// outside 2xx), and the "Authorization" header never leaves the mail origin.
//
// The path check (MailPathScope):
// - Api: `mail_request` with any of its methods, the attachment downloads (GET of the path
//   the UI names) and the meeting-recording upload (POST "/v1/meeting-recording"). The part
//   of the path before its first "?" must begin "/v1/" and contain neither ".." nor "%"; the
//   query after it is the backend's business. PUT and PATCH reach only the listed resources
//   (see check_mail_path). Other method strings pass here and are the caller's to refuse.
// - Assistant: `talvik_stream`. The whole path, query included, must begin "/v1/talvik/" and
//   contain neither ".." nor "%".
// In both scopes a control byte (CR, LF, NUL, any byte below 0x20, DEL) or a space anywhere
// in the path, query included, is refused: it could split the request line. With ".." and
// "%" refused nothing climbs out of the prefix (no "/../", no "%2e%2e", no encoded slash);
// "." segments stay where they are and the URL layer folds them inside the prefix.
// A refused path answers the error "forbidden path" and touches nothing else, signed in or
// not.
//
// The base is "mailOrigin" of the installation settings followed by "/email-api"; the origin
// must be https (http only to a loopback host, for local test servers), without user info,
// path, query or fragment.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/runtime/result.h"
#include "platform/settings/settings.h"

namespace mvx::mail {

inline constexpr std::string_view kForbiddenPath = "forbidden path";
inline constexpr std::string_view kMailBasePath = "/email-api";

enum class MailPathScope {
  Api,        // "/v1/..." checked before the query; PUT/PATCH resource rules
  Assistant,  // "/v1/talvik/..." checked as a whole, query included
};

// The mail backend base "https://<mail origin>/email-api" (no trailing "/"), or an error
// naming what is wrong with the origin setting.
Result<std::string> mail_backend_base(const settings::Settings& s);
Result<std::string> mail_backend_base();  // of settings::current()

// Ok, or the error "forbidden path". The PUT rule: "/v1/mail/dlp/rules/" or
// "/v1/mail/dlp/dictionaries/" and an identifier of 1 to 64 of [A-Za-z0-9_-]; the PATCH rule:
// "/v1/mail/rules-user" exactly or "/v1/talvik/conversations/" and one or more digits. Both
// look at the part before the query and apply only to the exact upper-case method names.
Status check_mail_path(MailPathScope scope, std::string_view method, std::string_view path);

// The request to the mail backend: the path check (its error first), URL = base + path
// exactly as given, the method as given, the bearer token, redirects not followed. No
// header, body or time-out is set; the caller adds them.
Result<http::Request> mail_backend_request(MailPathScope scope, std::string_view method, std::string_view path,
                                           std::string token);

}  // namespace mvx::mail
