/*
 * Turns raw event JSON into call summaries, button cards, thread roots and bodies without their
 * quoted reply. Nearly every field read goes through obj_member, which takes null, so lookups can
 * be chained and a missing or mistyped field simply ends up as nothing, zero or empty. For calls,
 * CallScan::add gathers answers, hang-ups, missed markers, rings and log candidates, and
 * CallScan::finish then tests the candidates with call_log_row. That test needs the complete
 * ringer map, so finish must follow the last add, and is_chosen_log has an answer only after
 * finish.
 */
#include "timeline/content_readers.h"

#include <algorithm>
#include <limits>

#include "platform/matrix/ids.h"
#include "platform/settings/settings.h"

namespace mvx::timeline {

// A null or non-object input gives null, so the result of one lookup can be passed straight to the
// next. The pointer refers into the caller's JSON and must not outlive it.
const OJson* obj_member(const OJson* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

const OJson* obj_member(const OJson& obj, std::string_view key) { return obj_member(&obj, key); }

std::optional<std::string> str_member(const OJson* obj, std::string_view key) {
  const OJson* v = obj_member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string str_or_empty(const OJson* obj, std::string_view key) { return str_member(obj, key).value_or(""); }

int64_t ts_or_zero(const OJson* obj, std::string_view key) {
  const OJson* v = obj_member(obj, key);
  if (!v) return 0;
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // reading 2^63 as int64_t would turn it negative. Here it becomes 0.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

std::optional<uint64_t> uint_member(const OJson* obj, std::string_view key) {
  const OJson* v = obj_member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // An integer may also be stored as signed, for instance when code built the JSON from an
  // int64_t: 5 is still accepted, -5 gives nothing.
  if (v->is_number_integer()) {
    int64_t s = v->get<int64_t>();
    if (s >= 0) return static_cast<uint64_t>(s);
  }
  return std::nullopt;
}

namespace {

// Treats an empty string as missing, which keeps events with an empty call_id from being lumped
// together under one map key.
std::optional<std::string> nonempty_str(const OJson* obj, std::string_view key) {
  auto s = str_member(obj, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

bool is_call_member_type(std::string_view type) {
  return type == "m.call.member" || type == "org.matrix.msc3401.call.member";
}

// Byte order with a proper prefix first: std::string's own comparison.
bool log_key_less(int64_t ts_a, const std::string& id_a, int64_t ts_b, const std::string& id_b) {
  // Equal timestamps fall back to the event id, so the log chosen does not depend on the order in
  // which events were fed.
  if (ts_a != ts_b) return ts_a < ts_b;
  return id_a < id_b;
}

// Only `text` is folded to lower case, so `lower_word` must already be lower-case ASCII or it
// can't match. Other bytes are compared as they are.
bool ascii_ieq(std::string_view text, size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > text.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

size_t find_ci(std::string_view text, size_t from, std::string_view lower_word) {
  for (size_t i = from; i + lower_word.size() <= text.size(); ++i)
    if (ascii_ieq(text, i, lower_word)) return i;
  return std::string_view::npos;
}

bool http_url(std::string_view url) {
  return ascii_ieq(url, 0, "https://") || ascii_ieq(url, 0, "http://");
}

}  // namespace

void CallScan::add(const OJson& event, std::string_view own_user_id) {
  add(event, own_user_id, ts_or_zero(&event, "origin_server_ts"));
}

// `item_ts` is used for call logs only; answers and hang-ups are timed by the event's own
// origin_server_ts.
void CallScan::add(const OJson& event, std::string_view own_user_id, int64_t item_ts) {
  auto type = str_member(&event, "type");
  if (!type) return;
  const OJson* content = obj_member(&event, "content");
  if (*type == kCallMissed || *type == kCallAnswer || *type == kCallHangup) {
    auto call_id = nonempty_str(content, "call_id");
    if (!call_id) return;
    const int64_t ts = ts_or_zero(&event, "origin_server_ts");
    auto& o = outcomes[*call_id];
    if (*type == kCallMissed) {
      o.missed = true;
    } else if (*type == kCallAnswer) {
      o.answer_ts = o.answer_ts ? std::min(*o.answer_ts, ts) : ts;
    } else {
      // Must run before hangup_ts is updated, since it compares with the latest hang-up known so
      // far. With hang-ups at 100 by the other side and at 200 by the user, either order ends with
      // 200 and true; on equal times the one fed last decides.
      if (!o.hangup_ts || ts >= *o.hangup_ts) o.hung_up_by_me = str_or_empty(&event, "sender") == own_user_id;
      o.hangup_ts = o.hangup_ts ? std::max(*o.hangup_ts, ts) : ts;
    }
    return;
  }
  if (is_call_member_type(*type)) {
    if (str_member(content, "org_quorvel_notify") != "ring") return;
    auto call_id = str_member(content, "call_id");
    auto sender = str_member(&event, "sender");
    auto state_key = str_member(&event, "state_key");
    if (!call_id || !sender || !state_key) return;
    // The user inside the state key must be the sender; otherwise the event could name a ringer on
    // behalf of another user's membership.
    if (call_member_key_user(*state_key) != *sender) return;
    // try_emplace leaves an existing entry alone, which is what makes the first ring fed the one
    // that counts.
    ringers.try_emplace(*call_id, *sender);
    return;
  }
  if (*type == kCallLog) {
    auto call_id = nonempty_str(content, "call_id");
    if (!call_id || !content->is_object()) return;
    // Content and own id are copied because the candidate waits for finish, when the caller's
    // event and string view may be gone. A negative timestamp is raised to 0.
    m_logs.push_back({*call_id, std::max<int64_t>(item_ts, 0), str_or_empty(&event, "event_id"),
                      str_or_empty(&event, "sender"), *content, std::string(own_user_id)});
  }
}

// Validity is tested before the choice, so a rejected log can't win by being earlier. Of two valid
// logs (100, "$b") and (100, "$a") the second is chosen. The candidates are then dropped, so
// another call without new events changes nothing.
void CallScan::finish() {
  for (auto& log : m_logs) {
    if (!call_log_row(log.content, log.sender, log.own, ringers)) continue;
    auto it = chosen_logs.find(log.call_id);
    if (it == chosen_logs.end()) {
      chosen_logs.emplace(log.call_id, ChosenLog{log.ts, log.event_id});
    } else if (log_key_less(log.ts, log.event_id, it->second.ts, it->second.event_id)) {
      it->second = ChosenLog{log.ts, log.event_id};
    }
  }
  m_logs.clear();
}

bool CallScan::is_chosen_log(const std::string& call_id, std::string_view event_id) const {
  auto it = chosen_logs.find(call_id);
  return it != chosen_logs.end() && it->second.event_id == event_id;
}

// Settles first who called, then the outcome. With a known ringer, only the ringer or the
// signed-in user may log the call, and a caller_id must agree with the ringer. Without one, a
// sender may log a call as its own caller, and the signed-in user may name somebody else as
// caller; a log in which another user names a third person is refused.
std::optional<CallSummary> call_log_row(const OJson& content, std::string_view sender, std::string_view own_user_id,
                                        const std::unordered_map<std::string, std::string>& ringers) {
  auto call_id = nonempty_str(&content, "call_id");
  if (!call_id) return std::nullopt;
  const std::string caller_id = str_or_empty(&content, "caller_id");
  std::string caller;
  if (auto it = ringers.find(*call_id); it != ringers.end()) {
    const std::string& ringer = it->second;
    if (sender != ringer && sender != own_user_id) return std::nullopt;
    if (!caller_id.empty() && caller_id != ringer) return std::nullopt;
    caller = ringer;
  } else if (caller_id.empty() || caller_id == sender) {
    caller = std::string(sender);
  } else if (sender == own_user_id) {
    caller = caller_id;
  } else {
    return std::nullopt;
  }
  const bool outgoing = caller == own_user_id;
  const OJson* answered_v = obj_member(&content, "answered");
  const OJson* declined_v = obj_member(&content, "declined");
  const bool answered = answered_v && answered_v->is_boolean() && answered_v->get<bool>();
  const bool declined = declined_v && declined_v->is_boolean() && declined_v->get<bool>();
  CallSummary out;
  out.direction = outgoing ? "outgoing" : "incoming";
  // An answered flag outranks a declined one. For an outgoing call that was not answered, both
  // remaining cases read as cancelled.
  if (answered) {
    out.outcome = "answered";
  } else if (declined) {
    out.outcome = outgoing ? "cancelled" : "declined";
  } else {
    out.outcome = outgoing ? "cancelled" : "missed";
  }
  const int64_t started = ts_or_zero(&content, "started_ts");
  const int64_t ended = ts_or_zero(&content, "ended_ts");
  // The duration is set only for an answered call with a positive start and a later end: 1000 to
  // 61000 gives 60000 ms.
  if (answered && started > 0 && ended > started) out.duration_ms = ended - started;
  return out;
}

// An answer outranks a missed marker, and a marker outranks the hang-up. An incoming call counts
// as declined only if the latest hang-up was the user's own. A hang-up stamped before the answer,
// say 4000 against 5000, gives a duration of 0 rather than -1000.
CallSummary call_invite_summary(const CallOutcome* o, bool outgoing) {
  CallSummary out;
  out.direction = outgoing ? "outgoing" : "incoming";
  if (o && o->answer_ts) {
    out.outcome = "answered";
    if (o->hangup_ts) out.duration_ms = std::max<int64_t>(*o->hangup_ts - *o->answer_ts, 0);
  } else if (o && o->missed) {
    out.outcome = "missed";
  } else if (!outgoing) {
    out.outcome = (o && o->hangup_ts && o->hung_up_by_me) ? "declined" : "missed";
  } else {
    out.outcome = "cancelled";
  }
  return out;
}

std::optional<InlineButtonCardDto> inline_buttons_for(bool buttons_disabled, std::string_view sender,
                                                      const OJson* content,
                                                      const std::vector<std::string>& trusted_bots) {
  // Text is limited in characters, data and URL in bytes.
  constexpr size_t kMaxRows = 32, kMaxButtons = 12, kMaxText = 256, kMaxData = 512, kMaxUrl = 2048;
  if (buttons_disabled) return std::nullopt;
  if (std::find(trusted_bots.begin(), trusted_bots.end(), sender) == trusted_bots.end()) return std::nullopt;
  const OJson* card = obj_member(content, "raveda.quorvel.buttons");
  const OJson* rows = obj_member(card, "rows");
  if (!rows || !rows->is_array()) return std::nullopt;
  InlineButtonCardDto out;
  const OJson* single = obj_member(card, "single_use");
  out.single_use = single && single->is_boolean() && single->get<bool>();
  for (const auto& row : *rows) {
    // The limit counts rows kept, so malformed rows and rows without a usable button don't use it
    // up.
    if (out.rows.size() >= kMaxRows) break;
    if (!row.is_array()) continue;
    std::vector<InlineButtonDto> buttons;
    for (const auto& b : row) {
      if (buttons.size() >= kMaxButtons) break;
      auto text = nonempty_str(&b, "text");
      if (!text) continue;
      InlineButtonDto dto;
      dto.text = utf8_prefix(*text, kMaxText);
      // Overlong data is dropped whole, not cut as the text is: a shortened payload would be a
      // different one.
      if (auto data = str_member(&b, "data"); data && data->size() <= kMaxData) dto.data = std::move(*data);
      // Only web links: a javascript:, data: or custom-scheme target is not taken.
      if (auto url = str_member(&b, "url"); url && url->size() <= kMaxUrl && http_url(*url)) dto.url = std::move(*url);
      // A button needs at least one action left after the checks above; a label alone is skipped.
      if (!dto.data && !dto.url) continue;
      if (auto style = str_member(&b, "style"); style == "attention" || style == "primary") dto.style = std::move(*style);
      buttons.push_back(std::move(dto));
    }
    if (!buttons.empty()) out.rows.push_back(std::move(buttons));
  }
  if (out.rows.empty()) return std::nullopt;
  return out;
}

std::optional<InlineButtonCardDto> inline_buttons_for(bool buttons_disabled, std::string_view sender,
                                                      const OJson* content) {
  // The bot list is read from the settings on each call, so this overload, unlike the other,
  // depends on more than its arguments.
  return inline_buttons_for(buttons_disabled, sender, content, settings::current().trusted_bot_accounts);
}

std::optional<std::string> thread_root_from_content(const OJson* content) {
  const OJson* rel = obj_member(content, "m.relates_to");
  auto rel_type = str_member(rel, "rel_type");
  // A missing rel_type is an empty optional, which differs from both literals and so returns here
  // too.
  if (rel_type != "m.thread" && rel_type != "io.element.thread") return std::nullopt;
  return nonempty_str(rel, "event_id");
}

std::optional<std::string> fmt_html(const std::optional<std::string>& format, const std::optional<std::string>& body) {
  if (!format || !body || *format != kHtmlFormat) return std::nullopt;
  return body;
}

// Splits the body into lines, skips the quoted ones at the start and joins the rest. "> a\n>
// b\n\nhi" becomes "\nhi": the blank separator line stays. A single line end at the very end of
// the body is not kept.
std::string strip_reply_fallback(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Stops at the first unquoted line, so quotes further down survive; ">x" without the space is
  // not taken for a quote.
  size_t first = 0;
  while (first < lines.size() && (lines[first] == ">" || lines[first].starts_with("> "))) ++first;
  std::string out;
  out.reserve(body.size());
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Copies the text between reply blocks and skips the blocks: "a<mx-reply>q</mx-reply>b" gives
// "ab". Tag names match in any letter case.
std::string strip_reply_fallback_html(std::string_view html) {
  // "<mx-reply" has nine characters, so a shorter text can't contain it.
  if (html.size() <= 8) return std::string(html);
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  while (true) {
    // The next opening tag: "<mx-reply" followed by white space, "/" or ">".
    size_t tag = std::string_view::npos;
    for (size_t from = pos;;) {
      size_t at = find_ci(html, from, "<mx-reply");
      if (at == std::string_view::npos) break;
      size_t after = at + 9;
      if (after < html.size()) {
        char c = html[after];
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>') {
          tag = at;
          break;
        }
      }
      // A longer name such as "<mx-replyx>" is no match; the search resumes one character on.
      from = at + 1;
    }
    if (tag == std::string_view::npos) {
      out.append(html.substr(pos));
      return out;
    }
    size_t gt = html.find('>', tag + 9);
    if (gt == std::string_view::npos) {
      out.append(html.substr(pos));
      return out;
    }
    out.append(html.substr(pos, tag - pos));
    size_t close = find_ci(html, gt + 1, "</mx-reply");
    size_t close_len = 10;
    // Without a closing mx-reply tag, the first closing blockquote after the opening tag ends the
    // block instead. The lengths 10 and 12 are those of the two search words, so the search for
    // ">" starts just behind the name.
    if (close == std::string_view::npos) {
      close = find_ci(html, gt + 1, "</blockquote");
      close_len = 12;
    }
    // With neither closing tag, the input is returned unchanged, including blocks already skipped
    // in earlier rounds.
    if (close == std::string_view::npos) return std::string(html);
    size_t end = html.find('>', close + close_len);
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// Accepts "@u:hs", "@u:hs_DEV" and "_@u:hs_DEV", all giving "@u:hs". A leading underscore requires
// a device part, so "_@u:hs" gives nothing, as does "@u:hs_".
std::optional<std::string> call_member_key_user(std::string_view key) {
  bool had_underscore = false;
  if (key.starts_with('_')) {
    key.remove_prefix(1);
    had_underscore = true;
  }
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view user = key;
  // The search starts behind the colon because the local part may itself contain underscores:
  // "@a_b:hs_DEV" gives "@a_b:hs".
  size_t us = key.find('_', colon + 1);
  if (us != std::string_view::npos) {
    user = key.substr(0, us);
    if (us + 1 >= key.size()) return std::nullopt;  // empty device id
  } else if (had_underscore) {
    return std::nullopt;
  }
  if (!matrix::UserId::parse(user).ok()) return std::nullopt;
  return std::string(user);
}

std::string utf8_prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The cut falls
    // just before the start of character max_chars + 1, so none is split: "héllo" with 2 gives the
    // three bytes of "hé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace mvx::timeline
