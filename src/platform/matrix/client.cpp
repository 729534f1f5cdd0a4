/*
 * Holds the session and carries API calls to the homeserver. send attaches the current token and
 * loops over two kinds of retry, waiting out a rate limit and renewing a rejected token through
 * recover_unknown_token; request wraps it with JSON on both sides. Session, encryptor and
 * decryptor sit in slots reached through with, from which callers get copies. refresh_lock lets
 * one renewal run at a time. The renewal goes straight to the HTTP client, not through send, so a
 * rejected one cannot trigger another.
 */
#include "platform/matrix/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/matrix/api_error.h"
#include "platform/matrix/client_impl.h"

namespace mvx::matrix {

namespace {

Result<std::string> normalise_homeserver_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  bool https = url.rfind("https://", 0) == 0;
  bool http = url.rfind("http://", 0) == 0;
  size_t host_start = https ? 8 : http ? 7 : 0;
  if (host_start == 0 || url.size() <= host_start)
    return Error(ErrorKind::Generic, "homeserver URL must be an http:// or https:// origin");
  return url;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// Tests the URL and directory first, so bad input fails before the store is opened. config is
// moved into Impl last, because the store and the HTTP client are built from its fields.
Result<std::shared_ptr<Client>> Client::build(const Context& ctx, ClientConfig config) {
  config.homeserver_url = MVX_TRY(normalise_homeserver_url(std::move(config.homeserver_url)));
  if (config.store_dir.empty()) return Error(ErrorKind::Generic, "matrix client: no store directory given");
  auto store = MVX_TRY(Store::open(ctx, config.store_dir, config.store_key));
  http::Client http(config.http);
  auto [tx, rx] = rt::Broadcast<SessionChange>::channel(32);
  auto impl = std::make_unique<Impl>(std::move(config), std::move(store), std::move(http), std::move(tx));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::homeserver_url() const { return m_impl->config.homeserver_url; }

// Copies the value out inside with, so the result stays valid when a logout clears the slot. The
// next three getters do the same.
std::optional<UserId> Client::user_id() const {
  return m_impl->session.with([](const auto& s) -> std::optional<UserId> {
    if (!s) return std::nullopt;
    return s->user_id;
  });
}

std::optional<std::string> Client::device_id() const {
  return m_impl->session.with([](const auto& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return s->device_id;
  });
}

std::optional<std::string> Client::access_token() const {
  return m_impl->session.with([](const auto& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return s->access_token;
  });
}

std::optional<Session> Client::session() const {
  return m_impl->session.with([](const auto& s) { return s; });
}

Store& Client::store() { return *m_impl->store; }

rt::Broadcast<SessionChange>::Receiver Client::session_changes() const { return m_impl->changes.subscribe(); }

// Returns the first 2xx answer, or the error that ended the loop. Each turn builds a fresh request
// and reads the token again, which is how a renewed one is picked up. Transport failures are not
// retried. The loop is bounded, since rate-limit retries are counted and recovery is tried once.
Result<http::Response> Client::send(const Context& ctx, const ApiRequest& request) {
  Impl& im = *m_impl;
  const std::string url = build_url(im.config.homeserver_url, request.path, request.query);
  size_t rate_limited = 0;
  bool refreshed = false;
  while (true) {
    MVX_TRY(ctx.check());
    http::Request req;
    req.method = request.method;
    req.url = url;
    req.timeout = request.timeout.value_or(im.config.request_timeout);
    // Other statuses must come back as responses, because their status, header and body decide
    // about a retry below.
    req.fail_on_status = false;
    req.max_body_bytes = request.max_body_bytes;
    std::string used_token;
    if (request.authenticated) {
      auto token = access_token();
      if (!token) return Error(ErrorKind::Generic, "matrix client: not signed in");
      // Kept apart from req.bearer so that recovery can tell whether the session's token has
      // changed since this try.
      used_token = *token;
      req.bearer = std::move(*token);
    }
    // The body goes to the transport in place, on every try: the request outlives the call.
    if (request.body || request.body_view) {
      req.body_view = request.body ? std::string_view(*request.body) : *request.body_view;
      req.headers.emplace_back("Content-Type", request.content_type);
    }
    auto resp = request.download_to ? im.http.stream_to_file(ctx, req, *request.download_to)
                                    : im.http.send(ctx, req);
    if (!resp) return std::move(resp).error();
    if (is_success(resp->status)) return std::move(resp).value();

    // stream_to_file keeps the body of an answer outside 2xx in memory.
    std::optional<std::string> retry_header = resp->header("retry-after");
    Error err = api_error(resp->status, std::move(resp->body));

    if (is_rate_limited(err) && rate_limited < im.config.max_rate_limit_retries) {
      // One second is the fallback when neither the body nor the header gives a usable wait.
      auto wait = retry_after(err.body, retry_header).value_or(std::chrono::milliseconds(1000));
      auto left = ctx.remaining();
      // A wait above the configured cap, or one that would not end before the deadline, is not
      // started. With 5 s asked and 3 s left, the caller gets the rate-limit error at once instead
      // of a time-out later.
      bool fits = wait <= im.config.max_rate_limit_wait && (!left || wait < *left);
      if (fits) {
        ++rate_limited;
        MVX_TRY(ctx.sleep_for(wait));
        continue;
      }
      return err;
    }
    if (is_unknown_token(err) && request.authenticated && request.refresh_on_unknown_token && !refreshed) {
      // Set before the attempt, so if the renewed token is rejected too, that error is returned
      // rather than starting another renewal.
      refreshed = true;
      // When recovery fails, the caller gets its error: the original rejection if there is no
      // refresh token, otherwise the failure of the renewal.
      MVX_TRY(im.recover_unknown_token(ctx, used_token, err));
      continue;
    }
    return err;
  }
}

Result<Json> Client::request(const Context& ctx, std::string_view method, std::vector<std::string> path,
                             Query query, std::optional<Json> body) {
  ApiRequest req;
  req.method = std::string(method);
  req.path = std::move(path);
  req.query = std::move(query);
  if (body) req.body = dump_json(*body);
  auto resp = MVX_TRY(send(ctx, req));
  // Calls whose success answer has no body would otherwise fail as parse errors.
  if (resp.body.empty()) return Json::object();
  return parse_json(resp.body, req.path.empty() ? std::string_view("request") : std::string_view(req.path.back()));
}

Status Client::Impl::recover_unknown_token(const Context& ctx, const std::string& used_token,
                                           const Error& rejection) {
  // Requests rejected at the same time queue here, and the session is read only once the lock is
  // held. The first one renews; the others then find a token different from used_token and go
  // straight back to retry, without spending the refresh token again.
  auto guard = MVX_TRY(refresh_lock.lock(ctx));
  auto current = session.with([](const auto& s) { return s; });
  if (!current) return rejection;
  if (current->access_token != used_token) return ok_status();  // renewed meanwhile
  // Nothing can renew this session, so listeners are told. The slot itself is not cleared here.
  if (!current->refresh_token) {
    announce(SessionChange{SessionChange::UnknownToken{is_soft_logout(rejection)}});
    return rejection;
  }
  Status s = refresh_locked(ctx);
  if (s) return ok_status();
  // A 429 is left out of the test below because a rate limit does not judge the token either: a
  // 401 is announced, a 429 or 503 is only returned. The soft-logout flag comes from the original
  // rejection, not from the refresh answer.
  const Error& e = s.error();
  // The refresh token was refused: the session is over. A transport failure or time-out says
  // nothing about the token, so nothing is announced for it.
  if (e.kind == ErrorKind::Http && e.http_status >= 400 && e.http_status < 500 && e.http_status != 429)
    announce(SessionChange{SessionChange::UnknownToken{is_soft_logout(rejection)}});
  return std::move(s).error();
}

// The caller must hold refresh_lock, as recover_unknown_token and refresh_access_token do. Works
// on a copy of the session, so the slot is not held during the network call, and writes the tokens
// back at the end. OAuth sessions post a form to their own token endpoint, others send JSON to the
// homeserver.
Status Client::Impl::refresh_locked(const Context& ctx) {
  auto current = session.with([](const auto& s) { return s; });
  if (!current) return Error(ErrorKind::Generic, "matrix client: not signed in");
  if (!current->refresh_token) return Error(ErrorKind::Generic, "matrix client: the session has no refresh token");
  RefreshResponse renewed;
  if (current->oauth) {
    http::Request req;
    req.method = "POST";
    req.url = current->oauth->token_endpoint;
    req.timeout = config.request_timeout;
    req.fail_on_status = false;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.headers.emplace_back("Accept", "application/json");
    req.body = http::form_encode({{"grant_type", "refresh_token"},
                                  {"refresh_token", *current->refresh_token},
                                  {"client_id", current->oauth->client_id}});
    auto resp = MVX_TRY(http.send(ctx, req));
    if (!is_success(resp.status)) return api_error(resp.status, std::move(resp.body));
    Json body = MVX_TRY(parse_json(resp.body, "OAuth token refresh"));
    renewed = MVX_TRY(parse_oauth_token_response(body));
  } else {
    http::Request req;
    req.method = "POST";
    req.url = build_url(config.homeserver_url, {"_matrix", "client", "v3", "refresh"});
    req.timeout = config.request_timeout;
    req.fail_on_status = false;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_json(Json{{"refresh_token", *current->refresh_token}});
    auto resp = MVX_TRY(http.send(ctx, req));
    if (!is_success(resp.status)) return api_error(resp.status, std::move(resp.body));
    Json body = MVX_TRY(parse_json(resp.body, "refresh"));
    renewed = MVX_TRY(parse_refresh_response(body));
  }
  // The session may have been cleared or replaced while the request ran. Comparing user and device
  // keeps the new tokens out of a session they do not belong to.
  bool still_same = session.with([&](auto& s) {
    if (!s || s->user_id != current->user_id || s->device_id != current->device_id) return false;
    s->access_token = renewed.access_token;
    // An answer without a refresh token means the old one stays in use; overwriting it with
    // nothing would make the next renewal impossible.
    if (renewed.refresh_token) s->refresh_token = renewed.refresh_token;
    return true;
  });
  if (!still_same) return Error(ErrorKind::Generic, "matrix client: the session changed during the token refresh");
  // Sent after the slot is updated, so a listener that reads session() at once sees the new
  // tokens.
  announce(SessionChange{SessionChange::TokensRefreshed{}});
  return ok_status();
}

// Renews without asking whether the current token still works, so two calls in a row renew twice.
// A failure is returned but not announced.
Status Client::refresh_access_token(const Context& ctx) {
  auto guard = MVX_TRY(m_impl->refresh_lock.lock(ctx));
  return m_impl->refresh_locked(ctx);
}

void Client::set_decryptor(std::shared_ptr<Decryptor> decryptor) {
  // Replacing null with NoDecryptor lets resolve_event call the decryptor without a test.
  if (!decryptor) decryptor = std::make_shared<NoDecryptor>();
  m_impl->decryptor.with([&](auto& d) { d = std::move(decryptor); });
}

// Null is stored as it is, unlike in set_decryptor, so users of encryptor() have to check for it.
void Client::set_encryptor(std::shared_ptr<Encryptor> encryptor) {
  m_impl->encryptor.with([&](auto& e) { e = std::move(encryptor); });
}

std::shared_ptr<Encryptor> Client::encryptor() const {
  return m_impl->encryptor.with([](auto& e) { return e; });
}

// The event comes back in out.event in every case. A plain or redacted one has neither decrypted
// nor utd_reason set; an encrypted one gets the clear event or the reason it stayed encrypted, so
// a failed decryption is data, not an error.
TimelineEvent Client::resolve_event(const Context& ctx, const RoomId& room, Event event) const {
  TimelineEvent out{std::move(event), std::nullopt, std::nullopt};
  // A redacted encrypted event is a deleted message with nothing left to decrypt.
  if (!out.event.is_encrypted() || out.event.is_redacted()) return out;
  // Copying the pointer keeps the decryptor alive through the call even if set_decryptor replaces
  // it, and lets decryption run outside with.
  auto decryptor = m_impl->decryptor.with([](auto& d) { return d; });
  DecryptOutcome outcome = decryptor->decrypt_room_event(ctx, room, out.event);
  if (auto* clear = std::get_if<Event>(&outcome))
    out.decrypted = std::move(*clear);
  else
    out.utd_reason = std::get<StillEncrypted>(outcome).reason;
  return out;
}

}  // namespace mvx::matrix
