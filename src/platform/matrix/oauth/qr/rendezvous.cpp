/*
 * Passes text messages through a single-slot HTTP mailbox, using its ETag to tell new content from
 * old. The channel's one piece of changing state is the last ETag it saw: send() makes its write
 * conditional on it and then adopts the new one, and receive() polls until the server reports a
 * different one. Because a side's own writes update that ETag, receive() does not hand them back.
 * Status codes are judged here rather than by the HTTP client, which is why every request turns
 * fail_on_status off.
 */
#include "platform/matrix/oauth/qr/rendezvous.h"

#include <fmt/format.h>

#include "platform/matrix/api_error.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/url.h"

namespace mvx::matrix::oauth {

namespace {

Error not_found() { return Error(ErrorKind::Generic, std::string(kRendezvousNotFound)); }

// In an existing session a 404 means the session is gone and gets the fixed text; other statuses
// keep the server's own error.
Error failed(const http::Response& resp) {
  if (resp.status == 404) return not_found();
  return api_error(resp.status, resp.body);
}

// Empty when the header is missing; the requests then go out without a condition.
std::string etag_of(const http::Response& resp) { return resp.header("etag").value_or(""); }

}  // namespace

Result<RendezvousChannel> RendezvousChannel::create(const Context& ctx, std::shared_ptr<const http::Client> http,
                                                    const std::string& homeserver_url) {
  std::string base = homeserver_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = build_url(base, {"_matrix", "client", "unstable", "org.matrix.msc4108", "rendezvous"});
  req.fail_on_status = false;
  req.headers.emplace_back("Content-Type", "text/plain");
  req.body = "";
  auto resp = MVX_TRY(http->send(ctx, req));
  // Here these statuses mean the endpoint itself is missing, not an expired session, so failed()
  // is not used.
  if (resp.status == 404 || resp.status == 405)
    return Error(ErrorKind::Generic, "the homeserver does not offer a rendezvous for QR sign-in");
  if (resp.status != 200 && resp.status != 201) return api_error(resp.status, std::move(resp.body));
  Json body = MVX_TRY(parse_json(resp.body, "rendezvous"));
  std::string url = MVX_TRY(require_string(body, "url", "rendezvous"));
  // The ETag of the fresh mailbox counts as seen, so the first receive() waits for the other
  // device to write.
  return RendezvousChannel(std::move(http), std::move(url), etag_of(resp));
}

Result<RendezvousChannel> RendezvousChannel::join(const Context& ctx, std::shared_ptr<const http::Client> http,
                                                  const std::string& url) {
  http::Request req;
  req.url = url;
  req.fail_on_status = false;
  auto resp = MVX_TRY(http->send(ctx, req));
  if (resp.status != 200) return failed(resp);
  // The content found on joining is dropped and only its ETag kept, so receive() later answers
  // what is written after this point.
  return RendezvousChannel(std::move(http), url, etag_of(resp));
}

Status RendezvousChannel::send(const Context& ctx, const std::string& message) {
  http::Request req;
  req.method = "PUT";
  req.url = m_url;
  req.fail_on_status = false;
  req.headers.emplace_back("Content-Type", "text/plain");
  if (!m_etag.empty()) req.headers.emplace_back("If-Match", m_etag);
  req.body = message;
  auto resp = MVX_TRY(m_http->send(ctx, req));
  // The content was replaced since this side last looked; overwriting it would lose a message not
  // yet read.
  if (resp.status == 412) return Error(ErrorKind::Generic, "the rendezvous session changed under us");
  if (resp.status < 200 || resp.status > 299) return failed(resp);
  // Without this, the next receive() would return this side's own message, and the next send()
  // would carry an outdated condition.
  m_etag = etag_of(resp);
  return ok_status();
}

Result<std::string> RendezvousChannel::receive(const Context& ctx) {
  for (;;) {
    http::Request req;
    req.url = m_url;
    req.fail_on_status = false;
    if (!m_etag.empty()) req.headers.emplace_back("If-None-Match", m_etag);
    auto resp = MVX_TRY(m_http->send(ctx, req));
    if (resp.status == 200) {
      std::string etag = etag_of(resp);
      // Guards against a server that answers 200 for unchanged content: with "a" stored, a 200
      // tagged "a" is polled again, while one tagged "b" is returned. Without an ETag there is
      // nothing to compare, so the content is taken as new.
      if (etag.empty() || etag != m_etag) {
        m_etag = std::move(etag);
        return std::move(resp.body);
      }
    } else if (resp.status != 304) {
      return failed(resp);
    }
    // An ended context returns from here with its error; otherwise the loop has no limit of its
    // own.
    MVX_TRY(ctx.sleep_for(m_poll));
  }
}

void RendezvousChannel::close(const Context& ctx) {
  http::Request req;
  req.method = "DELETE";
  req.url = m_url;
  req.fail_on_status = false;
  (void)m_http->send(ctx.with_timeout(Millis(5000)), req);
}

}  // namespace mvx::matrix::oauth
