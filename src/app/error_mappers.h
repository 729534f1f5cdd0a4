// Error mappers and shared request helpers: turn failures into the texts commands return,
// classify failed sends, encode request path segments and name the data directory.
// All of them are pure and safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace mvx::app {

// The failure class of an outgoing message.
enum class FailClass {
  Rejected,  // refused by the homeserver or by a local check: resending unchanged won't help
  Unknown,   // the outcome is not known: the message may or may not have arrived
};

// "rejected" or "unknown".
std::string_view fail_class_text(FailClass c);

// The failure record of every outgoing-message path.
struct SendFail {
  std::string text;
  FailClass fail_class = FailClass::Unknown;

  std::string_view class_text() const { return fail_class_text(fail_class); }
  bool operator==(const SendFail&) const = default;
};

// A send refused by one of our own checks before anything reached the homeserver.
SendFail local_fail(std::string_view text);

// A failure of the Matrix client layer. Rejected only for an HTTP answer with a status from
// 400 to 499 whose body was a standard Matrix error carrying one of the fixed error codes
// (the Matrix layer sets `errcode` only for standard error bodies); unknown otherwise.
SendFail sdk_fail(Error error);

// True when `errcode` is one of the codes that make a 4xx answer count as rejected.
bool is_rejecting_errcode(std::string_view errcode);

// The error's text followed by each underlying cause, joined with " ← ".
std::string req_err(const Error& error);

// The user-facing text of an error answer of the phone-login service: a non-blank
// "message" as sent; else the default text with the retry hint when "retry_after" is a
// non-negative integer; else the default text.
std::string phone_api_err(const nlohmann::json& body, std::string_view default_text);

// True when the JSON value is an integer from 0 to 2^64-1 (not fractional, not a string).
bool is_whole_non_negative(const nlohmann::json& v);

// Percent-encodes one path segment: every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX
// with upper-case hex digits.
std::string pct(std::string_view text);

// The application's bundle identifier, the name of its data directory.
inline constexpr std::string_view kBundleId = "raveda.quorvel.call.desktop";

// The data directory under the platform's local application-data root, or "." when the
// root is not known. Neither creates nor checks the directory.
std::filesystem::path data_dir_from(const std::optional<std::filesystem::path>& local_data_root);

}  // namespace mvx::app
