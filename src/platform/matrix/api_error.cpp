/*
 * Turns an HTTP answer outside 2xx into an Error and classifies such errors afterwards. api_error
 * reads the errcode and message from the body, then keeps the whole body in the Error, which lets
 * is_soft_logout and retry_after parse it again later. A body that is not a standard Matrix error
 * leaves errcode empty.
 */
#include "platform/matrix/api_error.h"

#include <fmt/format.h>

#include "platform/matrix/json_util.h"

namespace mvx::matrix {

namespace {

constexpr size_t kMaxServerText = 300;

// One line of at most kMaxServerText bytes, never cutting a UTF-8 sequence.
std::string server_text(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // A run of control characters is held back as one pending space, written only before the
      // next ordinary character. CR LF, "A", CR LF, "B", LF becomes "A B".
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    out += c;
  }
  if (out.size() <= kMaxServerText) return out;
  // Steps back while the first dropped byte continues a character. With a three-byte character at
  // offsets 298 to 300, cut goes 300, 299, 298 and the character is dropped whole. The dots come
  // on top of the limit.
  size_t cut = kMaxServerText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

}  // namespace

std::optional<MatrixErrorBody> parse_matrix_error(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto errcode = string_member(parsed, "errcode");
  if (!errcode) return std::nullopt;
  MatrixErrorBody out;
  out.errcode = std::move(*errcode);
  out.error = string_member(parsed, "error").value_or("");
  out.soft_logout = bool_member(parsed, "soft_logout").value_or(false);
  // A negative wait is ignored, so retry_after falls back to the header.
  if (auto ms = int_member(parsed, "retry_after_ms"); ms && *ms >= 0) out.retry_after_ms = *ms;
  return out;
}

Error api_error(long status, std::string body) {
  Error e(ErrorKind::Http, {});
  e.http_status = static_cast<int>(status);
  if (auto m = parse_matrix_error(body)) {
    e.errcode = m->errcode;
    std::string text = server_text(m->error);
    e.message = text.empty() ? fmt::format("{} (HTTP {})", server_text(m->errcode), status)
                             : fmt::format("{}: {} (HTTP {})", server_text(m->errcode), text, status);
  } else {
    std::string text = server_text(body);
    e.message = text.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, text);
  }
  e.body = std::move(body);
  return e;
}

bool is_unknown_token(const Error& e) {
  return e.kind == ErrorKind::Http && e.errcode == kUnknownToken;
}

bool is_soft_logout(const Error& e) {
  if (!is_unknown_token(e)) return false;
  auto m = parse_matrix_error(e.body);
  return m && m->soft_logout;
}

bool is_rate_limited(const Error& e) {
  return e.kind == ErrorKind::Http && (e.http_status == 429 || e.errcode == kLimitExceeded);
}

std::optional<std::chrono::milliseconds> retry_after(std::string_view body,
                                                     std::optional<std::string_view> header) {
  if (auto m = parse_matrix_error(body); m && m->retry_after_ms)
    return std::chrono::milliseconds(*m->retry_after_ms);
  // At most nine digits keep seconds * 1000 inside int64_t: "120" gives 120000 ms. An HTTP date is
  // longer and yields nothing.
  if (header && !header->empty() && header->size() <= 9) {
    int64_t seconds = 0;
    for (char c : *header) {
      if (c < '0' || c > '9') return std::nullopt;
      seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::milliseconds(seconds * 1000);
  }
  return std::nullopt;
}

}  // namespace mvx::matrix
