// Readers of raw event content shared by both message mappers (live items and paged history),
// the thread views and, later, the saved-messages and calls subsystems: the call rules (the
// batch scan of answers, hang-ups, missed markers, rings and call logs; call_log_row; the
// outcome of an invite), the inline-button reader, the thread-root reader, the HTML-format
// test, the reply-fallback strippers and the reader of call-member state keys.
//
//   CallScan calls;
//   for (const auto& ev : events) calls.add(ev, own_user_id);   // either order; see add()
//   auto row = call_log_row(content, sender, own_user_id, calls.ringers);
//
// Everything here is pure: no state, no locks, no input/output. Malformed or mistyped fields
// count as missing; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "timeline/records.h"

namespace mvx::timeline {

// --- small readers of untrusted JSON (never throw) ---
const OJson* obj_member(const OJson* obj, std::string_view key);
const OJson* obj_member(const OJson& obj, std::string_view key);
std::optional<std::string> str_member(const OJson* obj, std::string_view key);
// The text, or empty when missing or not a string.
std::string str_or_empty(const OJson* obj, std::string_view key);
// An integer within the signed 64-bit range as is; anything else (missing, fraction, string,
// above the range) as 0.
int64_t ts_or_zero(const OJson* obj, std::string_view key);
// A non-negative integer (up to 2^64-1).
std::optional<uint64_t> uint_member(const OJson* obj, std::string_view key);

// --- calls ---
inline constexpr std::string_view kCallInvite = "m.call.invite.v2";
inline constexpr std::string_view kCallAnswer = "m.call.answer.v2";
inline constexpr std::string_view kCallHangup = "m.call.hangup.v2";
inline constexpr std::string_view kCallMissed = "raveda.quorvel.call.missed";
inline constexpr std::string_view kCallLog = "raveda.quorvel.call.log.v1";

// What one batch tells of one call.
struct CallOutcome {
  std::optional<int64_t> answer_ts;   // earliest answer
  std::optional<int64_t> hangup_ts;   // latest hang-up
  bool hung_up_by_me = false;         // the latest hang-up came from the signed-in user
  bool missed = false;                // a missed-call marker was seen
};

// The call-id maps of one batch. Feed every event of the batch to add(); the first ring met
// for a call is its ringer (so oldest-first input keeps the oldest ring, newest-first input
// the newest), and the chosen call log is the one with the smallest (timestamp, event id).
struct CallScan {
  std::unordered_map<std::string, CallOutcome> outcomes;
  std::unordered_map<std::string, std::string> ringers;
  struct ChosenLog {
    int64_t ts = 0;
    std::string event_id;
  };
  std::unordered_map<std::string, ChosenLog> chosen_logs;

  // `event` is one whole event; `item_ts` its item timestamp (used for the call-log choice).
  void add(const OJson& event, std::string_view own_user_id, int64_t item_ts);
  void add(const OJson& event, std::string_view own_user_id);  // item_ts from origin_server_ts
  // Chooses the call logs once every event was added (a log's validity needs all ringers).
  void finish();
  bool is_chosen_log(const std::string& call_id, std::string_view event_id) const;

 private:
  struct LogCandidate {
    std::string call_id;
    int64_t ts = 0;
    std::string event_id;
    std::string sender;
    OJson content;
    std::string own;
  };
  std::vector<LogCandidate> m_logs;
};

// Direction, outcome and duration of a call-log event's content, or nothing when the event
// may not speak for the call.
std::optional<CallSummary> call_log_row(const OJson& content, std::string_view sender, std::string_view own_user_id,
                                        const std::unordered_map<std::string, std::string>& ringers);
// The row summary of a call invite from the call's outcome (none: nothing seen).
CallSummary call_invite_summary(const CallOutcome* outcome, bool outgoing);

// --- buttons ---
// The inline-button card of `content` (an event's content or an edit's m.new_content) when the
// sender is one of `trusted_bots` and buttons are not disabled.
std::optional<InlineButtonCardDto> inline_buttons_for(bool buttons_disabled, std::string_view sender,
                                                      const OJson* content,
                                                      const std::vector<std::string>& trusted_bots);
// The same with the installation's trusted bot accounts.
std::optional<InlineButtonCardDto> inline_buttons_for(bool buttons_disabled, std::string_view sender,
                                                      const OJson* content);

// --- relations and bodies ---
// content."m.relates_to".event_id of a thread relation ("m.thread" or "io.element.thread").
std::optional<std::string> thread_root_from_content(const OJson* content);
// The formatted body when its format is exactly "org.matrix.custom.html".
inline constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";
std::optional<std::string> fmt_html(const std::optional<std::string>& format, const std::optional<std::string>& body);
// Drops the leading quoted lines ("> …" or ">") of a plain reply body; line ends become "\n".
std::string strip_reply_fallback(std::string_view body);
// Drops every <mx-reply>…</mx-reply> block of an HTML body (see the .cpp for the exact scan).
std::string strip_reply_fallback_html(std::string_view html);

// The user id of a MatrixRTC call-member state key, or nothing for an invalid key.
std::optional<std::string> call_member_key_user(std::string_view state_key);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t max_chars);

}  // namespace mvx::timeline
