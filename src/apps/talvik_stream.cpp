/*
 * Relays the answer to an assistant request, as decoded text, to a caller's callback, and
 * registers the command that plugs a UI channel into that callback. The path check, the token and
 * the request come in that order, and a failure in one returns before the next begins. The only
 * state carried between pieces is the undecoded tail, held in the call's own frame, so streams
 * share nothing here but the limits object.
 */
#include "apps/talvik_stream.h"

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/utf8.h"
#include "mail/mail_backend.h"
#include "platform/http/http.h"
#include "session/client_access.h"

namespace mvx::apps {

TalvikLimits& talvik_limits() {
  static TalvikLimits limits;
  return limits;
}

Status talvik_stream(const Context& ctx, app::AppState& state, const TalvikStreamRequest& request,
                     const std::function<bool(std::string text)>& deliver) {
  using mail::MailPathScope;
  MVX_TRY(mail::check_mail_path(MailPathScope::Assistant, request.method, request.path));
  auto token = MVX_TRY(session::current_access_token(state));
  const std::string method = request.method == "GET" ? "GET" : "POST";
  auto req = MVX_TRY(mail::mail_backend_request(MailPathScope::Assistant, method, request.path, std::move(token)));
  // Copied once per call: a change to the shared limits reaches the next stream set up, not this
  // one.
  const TalvikLimits limits = talvik_limits();
  req.timeout = limits.whole;
  req.stall_timeout = limits.stall;
  req.max_body_bytes = limits.max_bytes;
  // A refusal then comes back as a response, which lets the status check after the stream name it,
  // as in "HTTP 503".
  req.fail_on_status = false;
  if (request.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *request.body;
  }

  std::string pending;  // the start of a character split between two pieces
  const http::Client client;
  auto resp = client.stream(ctx, req, [&](std::string_view piece) {
    std::string text = app::utf8::decode_piece(pending, piece);
    // True means go on. A piece that holds only the start of a character decodes to nothing, and
    // that must not end the stream as a closed channel would.
    return text.empty() || deliver(std::move(text));
  });
  if (!resp) return make_error(resp.error().message);
  if (resp->status < 200 || resp->status > 299) return make_error(fmt::format("HTTP {}", resp->status));
  return {};
}

void register_talvik_commands(app::CommandRegistry& registry) {
  registry.add("talvik_stream", [](app::Invocation& inv) -> Result<app::Json> {
    TalvikStreamRequest r;
    r.method = MVX_TRY(inv.args.req<std::string>("method"));
    r.path = MVX_TRY(inv.args.req<std::string>("path"));
    r.body = MVX_TRY(inv.args.opt<std::string>("body"));
    auto reference = MVX_TRY(inv.args.req<app::Json>("onEvent"));
    auto channel = inv.app.shell().channel(reference);
    if (!channel) return make_error("talvik_stream: `onEvent` не является каналом");
    // Capturing `channel` by reference works because this call returns only once the streaming is
    // over.
    MVX_TRY(talvik_stream(inv.ctx, inv.app.state(), r,
                          [&](std::string text) { return channel->send(app::Json(std::move(text))); }));
    return app::Json(nullptr);
  });
}

}  // namespace mvx::apps
