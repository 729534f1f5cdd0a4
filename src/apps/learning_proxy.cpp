// The learning API base, the path check below it and the generic proxy command.
#include "apps/learning_proxy.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "app/dispatcher.h"
#include "app/error_mappers.h"
#include "app/json_string_text.h"
#include "app/utf8.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/matrix/client.h"
#include "session/client_access.h"

namespace mvx::apps {
namespace {

// Folds A to Z only and leaves other bytes alone, so the comparisons below don't depend on the
// locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// Writing the bound as a sum avoids unsigned underflow when the needle is longer than the text;
// the loop then doesn't run and the answer is false.
bool contains_nocase(std::string_view text, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (iequals(text.substr(i, needle.size()), needle)) return true;
  return false;
}

// The bytes a browser percent-encodes in a path or a query of an http(s) URL.
bool encode_in_path(unsigned char c) {
  // "%" is not in the set, so escapes already present in the path pass through unchanged instead
  // of becoming "%25".
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
}
bool encode_in_query(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\'';
}

// `encode` decides per byte, so non-ASCII text is escaped byte by byte: 0xC3 0xA9 becomes
// "%C3%A9".
template <class Pred>
std::string percent_encode(std::string_view text, Pred encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative, miss the upper
    // range test and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (encode(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "%2e" is an escaped dot, so the mixed spellings count as dot segments too; otherwise "%2e%2e"
// would pass through resolve_dots as an ordinary name.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Whether a segment of `path` is ".." followed by parameters (";…"), which servlet-style
// servers read as ".." while a browser keeps it as a name.
bool has_dot_dot_with_parameters(std::string_view path) {
  // Examples: "/a/..;x/b" and "/a/%2e%2e;x" give true, while "/a/b;x" and a plain "/a/.." give
  // false; the plain form is left to resolve_dots.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (const size_t semi = seg.find(';'); semi != std::string_view::npos && double_dot(seg.substr(0, semi)))
      return true;
    start = end + 1;
  }
  return false;
}

// An absolute path with its "." and ".." segments resolved as a browser does: a dot segment
// at the end leaves a trailing "/", and ".." never climbs above the root.
std::string resolve_dots(std::string_view path) {
  // The path must begin with "/", since the first byte is skipped unread. The views in both
  // vectors point into `path`, which must outlive the call's work.
  std::vector<std::string_view> in;
  size_t start = 1;  // past the leading "/"
  while (true) {
    const size_t end = path.find('/', start);
    in.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i < in.size(); ++i) {
    const bool last = i + 1 == in.size();
    // "/learning/api/a/../b" keeps learning, api and b, giving "/learning/api/b". With ".." last,
    // as in "/learning/api/a/..", an empty segment is added after the pop, giving
    // "/learning/api/". Popping is skipped when nothing is left, which stops the climb at the
    // root.
    if (double_dot(in[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single_dot(in[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(in[i]);
    }
  }
  std::string joined;
  for (auto seg : out) {
    joined += '/';
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

Error forbidden() { return make_error(std::string(kForbiddenPath)); }

}  // namespace

Result<std::string> learning_api_base(const settings::Settings& s) {
  std::string origin = s.learning_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return make_error("learningOrigin: не задан");
  if (std::string why = http::insecure_url_reason(origin); !why.empty())
    return make_error(fmt::format("learningOrigin: {}", why));
  auto parts = MVX_TRY(http::parse_url(origin));
  if (parts.path != "/" || parts.query || parts.fragment)
    return make_error("learningOrigin: ожидается только схема, хост и порт");
  return origin + std::string(kLearningBasePath);
}

Result<std::string> learning_api_base() { return learning_api_base(settings::current()); }

Result<std::string> confine_to_base(std::string_view base, std::string_view path) {
  // The base is "scheme://authority/api/path": split off the origin.
  const size_t scheme_end = base.find("://");
  const size_t path_at = scheme_end == std::string_view::npos ? std::string_view::npos : base.find('/', scheme_end + 3);
  if (path_at == std::string_view::npos) return make_error("learning: база без пути API");
  const std::string_view origin = base.substr(0, path_at);
  const std::string_view base_path = base.substr(path_at);

  // The fragment is cut before the "?" is looked for, so a "?" behind "#" doesn't start a query.
  std::string_view rest = path.substr(0, path.find('#'));  // the fragment is never sent
  const size_t q = rest.find('?');
  const std::string_view path_part = rest.substr(0, q);
  const std::optional<std::string_view> query =
      q == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(rest.substr(q + 1));

  // The base path is joined on before dots are resolved, so a climb shows in the result:
  // "/../../x" becomes "/learning/api/../../x", resolves to "/x" and is refused below.
  std::string joined = std::string(base_path) + std::string(path_part);
  // Backslashes must be turned into slashes before encoding and resolving, or "\..\" would not be
  // split into segments. The query is already separate and keeps its own.
  for (char& c : joined)
    if (c == '\\') c = '/';
  joined = percent_encode(joined, encode_in_path);
  // Tested before resolving, on the whole joined path, so a segment that a later ".." would remove
  // still causes a refusal.
  if (contains_nocase(joined, "%2f") || contains_nocase(joined, "%5c") || has_dot_dot_with_parameters(joined))
    return forbidden();
  const std::string resolved = resolve_dots(joined);
  // The closing "/" makes the match end at a segment border: a path "x" without its leading slash
  // gives "/learning/apix", which fails, and so does an empty path.
  const std::string prefix = std::string(base_path) + "/";
  if (!resolved.starts_with(prefix)) return forbidden();

  std::string url = std::string(origin) + resolved;
  if (query) url += "?" + percent_encode(*query, encode_in_query);
  // The origin cannot change by construction; the URL layer confirms it reads the same host.
  auto parts = http::parse_url(url);
  auto base_parts = http::parse_url(base);
  if (!parts.ok() || !base_parts.ok() || parts->host != base_parts->host || parts->port != base_parts->port ||
      parts->scheme != base_parts->scheme || parts->has_user_info)
    return forbidden();
  return url;
}

Result<std::string> learning_url(std::string_view path) {
  auto base = MVX_TRY(learning_api_base());
  return confine_to_base(base, path);
}

namespace {

// The body of a 2xx answer as the portal sent it, or the error of the first failing step.
Result<std::string> learning_request_bytes(const Context& ctx, app::AppState& state, std::string_view method,
                                           std::string_view path, const std::optional<std::string>& body,
                                           const LearningRequestOptions& options) {
  // The token is read first, so a signed-out call fails on that before the path or method is
  // looked at.
  auto token = MVX_TRY(session::current_access_token(state));
  auto url = MVX_TRY(learning_url(path));
  // The match is exact and case-sensitive: "get" is refused.
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    return make_error(fmt::format("learning_request: метод {} не поддержан", method));

  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.bearer = std::move(token);
  // Statuses outside 2xx must come back as answers, not request errors, because the body of such
  // an answer goes into the error text below.
  req.fail_on_status = false;
  req.follow_redirects = false;
  req.timeout = options.timeout;
  req.max_body_bytes = kLearningAnswerMaxBytes;
  // An absent body sends no Content-Type, while an empty string counts as a body and gets the JSON
  // header.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  const http::Client http;  // one client per call: nothing is shared or kept
  auto resp = http.send(ctx, req);
  if (!resp.ok()) return make_error(app::req_err(resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return make_error(fmt::format("HTTP {}: {}", resp->status, app::utf8::lossy(resp->body)));
  return std::move(resp->body);
}

}  // namespace

Result<shell::JsonText> learning_request(const Context& ctx, app::AppState& state, std::string_view method,
                                         std::string_view path, const std::optional<std::string>& body,
                                         const LearningRequestOptions& options) {
  // A failed request returns its error from here; only a success is turned into JSON text.
  return shell::JsonText{
      app::json_string_text(MVX_TRY(learning_request_bytes(ctx, state, method, path, body, options)))};
}

void register_learning_commands(app::CommandRegistry& r) {
  // Registered as a text command because the reply is already serialised JSON. The body is the
  // only optional argument, and the default 60 s time-out applies.
  r.add_text("learning_request", [](app::Invocation& inv) -> Result<shell::JsonText> {
    auto method = MVX_TRY(inv.args.req<std::string>("method"));
    auto path = MVX_TRY(inv.args.req<std::string>("path"));
    auto body = MVX_TRY(inv.args.opt<std::string>("body"));
    return learning_request(inv.ctx, inv.app.state(), method, path, body);
  });
}

}  // namespace mvx::apps
