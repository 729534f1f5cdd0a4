// Direct client-server requests to the homeserver, outside the Matrix client layer.
//
//   auto url = MVX_TRY(rooms::direct_url({"rooms", room_id, "state"}));  // base + /_matrix/client/v3/…
//   auto resp = rooms::direct_send(ctx, rooms::membership_http(), rooms::direct_request("GET", url, token));
//   if (!resp.ok()) …        // transport failure (no answer), in the HTTP client's words
//   if (!rooms::direct_ok(*resp)) …   // any status outside 200–299 is a refusal; the body is kept
//
// `membership_http()` is the one shared client (MEMBERSHIP_HTTP): built on first use, kept for
// the process, every request through it bounded by 15 s unless the request sets its own
// time-out. Operations specified with "a client made for this one call" use `one_shot_http()`
// instead; those get the same 15 s bound here, so that no direct request can hang a command.
//
// `homeserver_origin()` is the homeserver the Matrix client talks to: the base URL of the
// "homeserverUrl" setting, or, when the setting is a server name, the base URL its discovery
// found (`session::known_homeserver_url`; an error, and nothing sent, while none was). It is
// held to the rule for every base that receives credentials (`settings::credential_base`:
// https, http only to a loopback host, no user info, query or fragment), so the token never
// goes to a scheme-less or plain-http address; a refused base is an error and nothing is sent.
// Every variable path segment is percent-encoded as one segment; the token travels only in
// the bearer header and is never logged.
//
// Threads: every function may be called from any thread; the shared client is built once even
// when several tasks ask for it at the same moment.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rooms {

inline constexpr std::chrono::milliseconds kDirectRequestTimeout{15000};

// The homeserver base of direct requests, without a trailing slash, or the refusal naming
// "homeserverUrl".
Result<std::string> homeserver_origin();
// homeserver_origin() + "/_matrix/client/v3/" + the segments, each percent-encoded, joined by "/".
Result<std::string> direct_url(std::initializer_list<std::string_view> segments, std::string_view query = {});

// MEMBERSHIP_HTTP: the shared client (never rebuilt).
const http::Client& membership_http();
// A client for one request (no connection reuse).
http::Client one_shot_http();

// A request with the bearer token and, when given, a JSON body.
http::Request direct_request(std::string method, std::string url, std::string_view token,
                             std::optional<std::string> body = std::nullopt);

// Sends without failing on a status: an error only when no answer came (transport, time-out,
// cancellation). A request without its own time-out gets kDirectRequestTimeout.
Result<http::Response> direct_send(const Context& ctx, const http::Client& client, http::Request request);
inline bool direct_ok(const http::Response& r) { return r.status >= 200 && r.status <= 299; }

// "HTTP {status}: {body}" for a refused write.
std::string refused_text(const http::Response& r);

}  // namespace mvx::rooms
