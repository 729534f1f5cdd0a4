/*
 * Sends one text to a translation service as a JSON POST and returns the `translatedText` of the
 * answer. The overload without an origin takes it from the current settings and calls the other,
 * which checks the text and then the origin before a request is built. Each refusal or failure
 * comes back as an error text, and no state is kept between calls.
 */
#include "timeline/translation.h"

#include <fmt/format.h>

#include "app/utf8.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"

namespace mvx::timeline {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 letters stay intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

OJson translate_request_body(std::string_view text, std::string_view target) {
  OJson body = OJson::object();
  body["format"] = "text";
  body["q"] = std::string(text);
  body["source"] = "auto";
  body["target"] = target.empty() ? std::string("ru") : std::string(target);
  return body;
}

Result<std::string> checked_translation_origin(std::string_view origin) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return make_error("перевод не настроен");
  const std::string low = lower(base);
  const bool https = low.starts_with("https://");
  const bool http = low.starts_with("http://");
  if (!https && !http) return make_error("перевод: адрес сервиса не https");
  std::string_view rest = std::string_view(low).substr(https ? 8 : 7);
  // The authority ends at the first '/', '?' or '#', so an '@' further along in the path does not
  // cause a refusal.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return make_error("перевод: непригодный адрес сервиса");
  if (base.find_first_of("?#") != std::string::npos) return make_error("перевод: непригодный адрес сервиса");
  if (http) {
    std::string_view host = authority;
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (!loopback_host(host)) return make_error("перевод: адрес сервиса не https");
  }
  return base;
}

Result<std::string> translate_text(const Context& ctx, std::string_view origin, std::string_view text_arg,
                                   std::string_view target_arg) {
  const std::string_view text = app::utf8::trim(text_arg);
  if (text.empty()) return make_error("пустой текст");
  const std::string_view target = app::utf8::trim(target_arg);
  const std::string base = MVX_TRY(checked_translation_origin(origin));

  http::Request req;
  req.method = "POST";
  req.url = base + "/translate";
  req.headers = {{"Content-Type", "application/json"}};
  // The replace handler turns invalid UTF-8 into replacement characters; the default handler would
  // throw from dump.
  req.body = translate_request_body(text, target).dump(-1, ' ', false, OJson::error_handler_t::replace);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTranslateTimeout);
  // Lets a non-2xx answer come back as a response, so that it is reported below by its status and
  // not as a network error.
  req.fail_on_status = false;
  http::Client client;
  auto resp = client.send(ctx, req);
  if (!resp.ok()) return make_error("сеть: " + resp.error().message);
  if (resp->status < 200 || resp->status > 299) return make_error(fmt::format("HTTP {}", resp->status));
  auto json = resp->json();
  if (!json.ok()) return make_error("ответ: " + json.error().message);
  const auto& j = *json;
  auto it = j.is_object() ? j.find("translatedText") : j.end();
  if (!j.is_object() || it == j.end() || !it->is_string()) return make_error("пустой перевод");
  std::string out = it->get<std::string>();
  // A translation of blanks alone counts as none; any other is returned with its outer spaces
  // kept.
  if (app::utf8::trim(out).empty()) return make_error("пустой перевод");
  return out;
}

Result<std::string> translate_text(const Context& ctx, std::string_view text, std::string_view target) {
  return translate_text(ctx, settings::current().translation_origin, text, target);
}

}  // namespace mvx::timeline
