/*
 * Turns failures into the texts and classes that commands hand back, and builds path segments and
 * the data directory's path. For sends, Rejected needs positive proof of a refusal; whatever is in
 * doubt becomes Unknown, because the message may have arrived.
 */
#include "app/error_mappers.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "app/utf8.h"

namespace mvx::app {
namespace {

// The size is written out: removing a code without lowering it leaves an empty entry, which an
// empty errcode would match.
constexpr std::array<std::string_view, 10> kRejectingErrcodes = {
    "M_BAD_JSON",      "M_BAD_STATE",   "M_FORBIDDEN",   "M_GUEST_ACCESS_FORBIDDEN",
    "M_INVALID_PARAM", "M_MISSING_PARAM", "M_NOT_JSON",  "M_TOO_LARGE",
    "M_UNRECOGNIZED",  "M_UNSUPPORTED_ROOM_VERSION",
};

constexpr std::string_view kCauseSeparator = " \xE2\x86\x90 ";  // " ← "

bool unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

}  // namespace

bool is_whole_non_negative(const nlohmann::json& v) {
  // Parsed non-negative integers are stored unsigned; values built in code may be signed.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

std::string_view fail_class_text(FailClass c) {
  return c == FailClass::Rejected ? "rejected" : "unknown";
}

SendFail local_fail(std::string_view text) { return {std::string(text), FailClass::Rejected}; }

bool is_rejecting_errcode(std::string_view errcode) {
  for (auto code : kRejectingErrcodes)
    if (code == errcode) return true;
  return false;
}

// A 403 with M_FORBIDDEN is Rejected; a 429 with M_LIMIT_EXCEEDED stays Unknown, as that code is
// not in the list. The class is worked out before the message is moved out.
SendFail sdk_fail(Error error) {
  const bool rejected = error.kind == ErrorKind::Http && error.http_status >= 400 &&
                        error.http_status <= 499 && !error.errcode.empty() &&
                        is_rejecting_errcode(error.errcode);
  return {std::move(error.message), rejected ? FailClass::Rejected : FailClass::Unknown};
}

std::string req_err(const Error& error) {
  std::string out = error.message;
  for (const Error* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
    out += kCauseSeparator;
    out += cause->message;
  }
  return out;
}

std::string phone_api_err(const nlohmann::json& body, std::string_view default_text) {
  if (!body.is_object()) return std::string(default_text);
  if (auto it = body.find("message"); it != body.end() && it->is_string()) {
    const auto& message = it->get_ref<const std::string&>();
    // A message that is not valid UTF-8 cannot come out of the JSON parser; guard anyway.
    if (utf8::valid(message) && !utf8::trim(message).empty()) return message;
  }
  // The check keeps -1 from turning into a huge unsigned number; a negative, fractional or text
  // value falls through to the default text.
  if (auto it = body.find("retry_after"); it != body.end() && is_whole_non_negative(*it)) {
    return fmt::format("{} Повторите через {} с.", default_text, it->get<uint64_t>());
  }
  return std::string(default_text);
}

std::string pct(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be negative and would index outside kHex. '/' becomes "%2F", so the value
    // stays one segment; '%' becomes "%25", so text already encoded is encoded again.
    const auto b = static_cast<unsigned char>(ch);
    if (unreserved(b)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::filesystem::path data_dir_from(const std::optional<std::filesystem::path>& local_data_root) {
  // An empty root counts as unknown; joined with kBundleId it would give a relative directory of
  // that name.
  if (!local_data_root || local_data_root->empty()) return ".";
  return *local_data_root / kBundleId;
}

}  // namespace mvx::app
