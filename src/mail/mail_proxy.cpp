/*
 * Sends one mail request to the backend and hands the answer back as JSON text. The registered
 * command fills a MailProxyRequest from its arguments, mail_request_bytes checks and sends it and
 * keeps only a 2xx body, and mail_request writes that body as a JSON string. A failing step ends
 * the call with its own error, so the request is not sent until path, token and method have
 * passed.
 */
#include "mail/mail_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "app/dispatcher.h"
#include "app/error_mappers.h"
#include "app/json_string_text.h"
#include "app/utf8.h"
#include "mail/mail_backend.h"
#include "platform/http/http.h"
#include "session/client_access.h"

namespace mvx::mail {
namespace {

constexpr uint64_t kDefaultTimeoutSecs = 90;
constexpr uint64_t kMaxTimeoutSecs = 180;
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

}  // namespace

std::chrono::seconds mail_request_timeout(std::optional<uint64_t> secs) {
  // No value gives 90, 0 becomes 1 and 600 becomes 180. The upper bound also keeps the cast below
  // from changing the value.
  const uint64_t s = std::clamp<uint64_t>(secs.value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
  return std::chrono::seconds(static_cast<int64_t>(s));
}

namespace {

// The body of a 2xx answer as the backend sent it, or the error of the first failing step.
Result<std::string> mail_request_bytes(const Context& ctx, app::AppState& state, const MailProxyRequest& request) {
  MVX_TRY(check_mail_path(MailPathScope::Api, request.method, request.path));
  auto token = MVX_TRY(session::current_access_token(state));
  if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end())
    return make_error(fmt::format("mail_request: неподдерживаемый HTTP-метод «{}»", request.method));
  auto req = MVX_TRY(mail_backend_request(MailPathScope::Api, request.method, request.path, std::move(token)));
  req.timeout = mail_request_timeout(request.timeout_secs);
  // A 404 or 500 must come back as a response, because the status check below puts its body into
  // the error text.
  req.fail_on_status = false;
  req.max_body_bytes = kMailAnswerMaxBytes;
  // Tests presence, not length: a body given as an empty string still sets the header.
  if (request.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *request.body;
  }
  const http::Client client;  // one client per call: nothing is shared or kept
  auto resp = client.send(ctx, req);
  if (!resp) return make_error(app::req_err(resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return make_error(fmt::format("HTTP {}: {}", resp->status, app::utf8::lossy(resp->body)));
  // A plain return would copy this member of `resp`, and the body can be large.
  return std::move(resp->body);
}

}  // namespace

Result<shell::JsonText> mail_request(const Context& ctx, app::AppState& state, const MailProxyRequest& request) {
  return shell::JsonText{app::json_string_text(MVX_TRY(mail_request_bytes(ctx, state, request)))};
}

void register_mail_proxy_commands(app::CommandRegistry& registry) {
  registry.add_text("mail_request", [](app::Invocation& inv) -> Result<shell::JsonText> {
    MailProxyRequest r;
    r.method = MVX_TRY(inv.args.req<std::string>("method"));
    r.path = MVX_TRY(inv.args.req<std::string>("path"));
    r.body = MVX_TRY(inv.args.opt<std::string>("body"));
    r.timeout_secs = MVX_TRY(inv.args.opt<uint64_t>("timeoutSecs"));
    return mail_request(inv.ctx, inv.app.state(), r);
  });
}

}  // namespace mvx::mail
