// The rendezvous of the QR sign-in: a short-lived mailbox on the homeserver through which the
// two devices pass text messages. One side creates it (POST), both then take turns: a PUT
// replaces the content (If-Match: the last ETag seen, so a stale writer is refused), a GET
// with If-None-Match waits for content the reader has not seen yet (304 meanwhile).
//
// A session the server no longer knows (expired, deleted) is the error "The rendezvous
// session was not found and might have expired".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

inline constexpr std::string_view kRendezvousNotFound =
    "The rendezvous session was not found and might have expired";

class RendezvousChannel {
 public:
  // Creates a rendezvous session on the homeserver (MSC4108 endpoint).
  static Result<RendezvousChannel> create(const Context& ctx, std::shared_ptr<const http::Client> http,
                                          const std::string& homeserver_url);
  // Joins an existing session by its URL (from a QR code).
  static Result<RendezvousChannel> join(const Context& ctx, std::shared_ptr<const http::Client> http,
                                        const std::string& url);

  const std::string& url() const { return m_url; }

  // Replaces the content with `message`.
  Status send(const Context& ctx, const std::string& message);
  // Waits for content this side has not seen (neither read nor written) and answers it.
  Result<std::string> receive(const Context& ctx);
  // Ends the session on the server (best effort).
  void close(const Context& ctx);

  void set_poll_interval(std::chrono::milliseconds d) { m_poll = d; }

 private:
  RendezvousChannel(std::shared_ptr<const http::Client> http, std::string url, std::string etag)
      : m_http(std::move(http)), m_url(std::move(url)), m_etag(std::move(etag)) {}
  std::shared_ptr<const http::Client> m_http;
  std::string m_url;
  std::string m_etag;
  std::chrono::milliseconds m_poll{500};
};

}  // namespace mvx::matrix::oauth
