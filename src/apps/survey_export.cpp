// Survey export: the held workbook, the fetch from the learning API and the save to Downloads.
#include "apps/survey_export.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/error_mappers.h"
#include "app/utf8.h"
#include "apps/learning_proxy.h"
#include "platform/matrix/client.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/task.h"
#include "send/files.h"
#include "session/client_access.h"

namespace mvx::apps::surveyexport {
namespace {

constexpr std::string_view kNoSession = "нет сессии";

struct Held {
  uint64_t id = 0;
  std::string owner;
  std::string bytes;
};

// HELD: the slot, its lock, and the signal the expiry waiters watch.
struct Slot {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Held> held;
};

Slot& HELD() {
  static Slot* slot = new Slot();  // never destroyed: expiry waiters may outlive static teardown
  return *slot;
}

// Takes the export out of the slot (when `id` is given, only that one).
std::optional<Held> take(std::optional<uint64_t> id) {
  auto& s = HELD();
  std::lock_guard g(s.mu);
  if (!s.held || (id && s.held->id != *id)) return std::nullopt;
  std::optional<Held> out = std::move(s.held);
  s.held.reset();
  s.changed.notify_all();
  return out;
}

// Forgets `id` once `hold` has passed, unless the slot moved on before; the waiter ends as
// soon as the slot no longer holds it.
void expire_later(uint64_t id, std::chrono::milliseconds hold) {
  const auto deadline = std::chrono::steady_clock::now() + hold;
  rt::Executor::async_pool().post([id, deadline] {
    auto& s = HELD();
    std::unique_lock lk(s.mu);
    s.changed.wait_until(lk, deadline, [&] { return !s.held || s.held->id != id; });
    if (s.held && s.held->id == id) {
      s.held.reset();
      s.changed.notify_all();
    }
  });
}

// Decodes one code point of valid UTF-8 at `i` and moves past it.
char32_t next_cp(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool replaced_by_space(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

void trim_dots_and_spaces(std::string& s) {
  size_t a = 0;
  while (a < s.size() && (s[a] == '.' || s[a] == ' ')) ++a;
  size_t b = s.size();
  while (b > a && (s[b - 1] == '.' || s[b - 1] == ' ')) --b;
  s = s.substr(a, b - a);
}

bool reserved_device_name(std::string_view stem) {
  std::string up(app::utf8::trim(stem));
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

}  // namespace

nlohmann::ordered_json Fetched::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = status;
  j["id"] = id;
  j["contentDisposition"] = opt(content_disposition);
  j["retryAfter"] = opt(retry_after);
  j["body"] = opt(body);
  return j;
}

bool export_query_ok(std::string_view query) {
  if (query.empty()) return true;
  if (query.front() != '?' || query.size() < 2 || query.size() > kMaxQueryBytes) return false;
  for (char c : query.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '&' || c == '-' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return query.find("confirm_close") == std::string_view::npos;
}

std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    for (char ch : v) {
      const auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    return v;
  }
  return std::nullopt;
}

std::string safe_xlsx_name(std::string_view wanted) {
  const std::string valid = app::utf8::lossy(wanted);
  // 1 and 2: control and forbidden characters become spaces; white-space runs one space.
  std::string text;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!text.empty()) text += ' ';
    text += piece;
    piece.clear();
  };
  for (size_t i = 0; i < valid.size();) {
    const size_t at = i;
    const char32_t cp = next_cp(valid, i);
    if (replaced_by_space(cp) || is_white_space(cp)) {
      flush();
    } else {
      piece.append(valid, at, i - at);
    }
  }
  flush();
  // 3: one ".xlsx" ending goes, in any letter case.
  if (text.size() >= 5) {
    std::string tail = text.substr(text.size() - 5);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".xlsx") text.resize(text.size() - 5);
  }
  // 4 and 5: no leading or trailing dots and spaces; at most 175 bytes, cut on a character.
  trim_dots_and_spaces(text);
  if (text.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    while (cut > 0 && !app::utf8::is_char_start(static_cast<unsigned char>(text[cut]))) --cut;
    text.resize(cut);
    trim_dots_and_spaces(text);
  }
  // 6: names the other desktop system reserves for devices get a "_" in front.
  if (reserved_device_name(std::string_view(text).substr(0, text.find('.')))) text = "_" + text;
  if (text.empty()) text = "survey";
  return fmt::format("{}.xlsx", text);
}

Result<Fetched> fetch(const Context& ctx, app::AppState& state, int64_t survey_id, std::string_view query,
                      const FetchOptions& options) {
  (void)take(std::nullopt);  // every call empties the slot, whatever comes next
  if (survey_id < 1 || !export_query_ok(query)) return make_error(std::string(kBadParams));
  auto client = MVX_TRY(session::client_from(state));
  auto token = client->access_token();
  if (!token || token->empty()) return make_error(std::string(session::kNoToken));
  auto user = client->user_id();
  if (!user) return make_error(std::string(kNoSession));
  auto base = MVX_TRY(learning_api_base());

  http::Request req;
  req.url = fmt::format("{}/admin/surveys/{}/export.xlsx{}", base, survey_id, query);
  req.bearer = *token;
  req.fail_on_status = false;
  req.follow_redirects = false;
  req.timeout = options.timeout;
  // One bound for both kinds of answer (the status is known only once the body comes): an
  // error body past 64 KiB is dropped afterwards.
  req.max_body_bytes = options.max_workbook_bytes;
  const http::Client http;
  auto resp = http.send(ctx, req);
  if (!resp.ok()) {
    if (auto big = http::body_too_large(resp.error())) {
      if (big->status == 200) return make_error(std::string(kTooLarge));
      return Fetched{big->status, 0, std::nullopt, std::nullopt, std::nullopt};
    }
    return make_error(app::req_err(resp.error()));
  }
  if (resp->status != 200) {
    Fetched out{resp->status, 0, std::nullopt, header_text(resp->headers, "retry-after"), std::nullopt};
    if (resp->body.size() <= kMaxErrorBodyBytes) out.body = app::utf8::lossy(resp->body);
    return out;
  }
  auto disposition = header_text(resp->headers, "content-disposition");
  if (!resp->body.starts_with(std::string_view("PK\x03\x04", 4))) return make_error(std::string(kNotExcel));
  const uint64_t id = NEXT_ID.fetch_add(1);
  {
    auto& s = HELD();
    std::lock_guard g(s.mu);
    s.held = Held{id, user->str(), std::move(resp->body)};
    s.changed.notify_all();
  }
  expire_later(id, options.hold);
  return Fetched{200, id, std::move(disposition), std::nullopt, std::nullopt};
}

Result<std::string> save(const app::AppHandle& app, app::AppState& state, uint64_t id, std::string_view name) {
  auto held = take(id);
  if (!held) return make_error(std::string(kNoExport));
  auto user = session::current_user_id(state);
  if (!user || *user != held->owner) return make_error(std::string(kAccountChanged));
  return send::write_to_downloads(app, safe_xlsx_name(name), held->bytes);
}

void forget(uint64_t id) { (void)take(id); }

uint64_t held_id() {
  auto& s = HELD();
  std::lock_guard g(s.mu);
  return s.held ? s.held->id : 0;
}

void register_survey_commands(app::CommandRegistry& r) {
  r.add("survey_export_fetch", [](app::Invocation& inv) -> Result<app::Json> {
    auto survey = MVX_TRY(inv.args.req<int64_t>("surveyId"));
    auto query = MVX_TRY(inv.args.req<std::string>("query"));
    auto out = MVX_TRY(fetch(inv.ctx, inv.app.state(), survey, query));
    return out.to_json();
  });
  r.add("survey_export_save", [](app::Invocation& inv) -> Result<app::Json> {
    auto id = MVX_TRY(inv.args.req<uint64_t>("id"));
    auto name = MVX_TRY(inv.args.req<std::string>("name"));
    // Up to 128 MiB written to disk: the blocking pool, not the command task's worker.
    auto path = MVX_TRY(rt::run_blocking(inv.ctx, [&](const Context&) { return save(inv.app, inv.app.state(), id, name); }));
    return app::Json(std::move(path));
  });
  r.add("survey_export_drop", [](app::Invocation& inv) -> Result<app::Json> {
    forget(MVX_TRY(inv.args.req<uint64_t>("id")));
    return app::Json(nullptr);
  });
}

}  // namespace mvx::apps::surveyexport
