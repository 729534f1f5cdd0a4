#include "platform/matrix/push_evaluator.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace mvx::matrix {

namespace {

constexpr PushRuleKind kKinds[] = {PushRuleKind::Override, PushRuleKind::Content, PushRuleKind::Room,
                                   PushRuleKind::Sender, PushRuleKind::Underride};
constexpr int64_t kDefaultNotificationLevel = 50;

// `literal`: '*' and '?' are plain characters.
bool glob_match(std::string_view pattern, std::string_view value, bool word_boundary, bool literal);

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool is_legacy_mention_rule(std::string_view id) {
  return id == ".m.rule.contains_display_name" || id == ".m.rule.contains_user_name" || id == ".m.rule.roomnotif";
}

std::optional<std::string> localpart_of(std::string_view user_id) {
  if (!user_id.starts_with('@')) return std::nullopt;
  auto colon = user_id.find(':');
  std::string_view local = user_id.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
  if (local.empty()) return std::nullopt;
  return std::string(local);
}

// --- default rules ---

Json cond_match(std::string_view key, std::string_view pattern) {
  return {{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
}
Json cond_is(std::string_view key, Json value) {
  return {{"kind", "event_property_is"}, {"key", key}, {"value", std::move(value)}};
}
Json sound(std::string_view s) { return {{"set_tweak", "sound"}, {"value", s}}; }
Json highlight() { return {{"set_tweak", "highlight"}}; }

PushRule rule(PushRuleKind kind, std::string id, Json conditions, Json actions, bool enabled = true) {
  PushRule r;
  r.kind = kind;
  r.rule_id = std::move(id);
  r.is_default = true;
  r.enabled = enabled;
  r.conditions = std::move(conditions);
  r.actions = std::move(actions);
  return r;
}

// --- conditions ---

bool condition_holds(const Json& cond, const Json& event, const PushRoomContext& room) {
  if (!cond.is_object()) return false;
  const auto kind = string_member(cond, "kind").value_or("");
  if (kind == "event_match") {
    auto key = string_member(cond, "key");
    auto pattern = string_member(cond, "pattern");
    if (!key || !pattern) return false;
    const Json* v = push_event_value(event, *key);
    if (!v || !v->is_string()) return false;
    return push_glob_match(*pattern, v->get_ref<const std::string&>(), *key == "content.body");
  }
  if (kind == "event_property_is" || kind == "event_property_contains") {
    auto key = string_member(cond, "key");
    const Json* want = member(cond, "value");
    if (!key || !want) return false;
    if (!(want->is_string() || want->is_number_integer() || want->is_boolean() || want->is_null())) return false;
    const Json* v = push_event_value(event, *key);
    if (!v) return false;
    if (kind == "event_property_is") return *v == *want;
    return v->is_array() && std::find(v->begin(), v->end(), *want) != v->end();
  }
  if (kind == "contains_display_name") {
    if (room.own_display_name.empty()) return false;
    const Json* body = push_event_value(event, "content.body");
    if (!body || !body->is_string()) return false;
    // The name is matched literally: a '*' in someone's name is no wildcard.
    return glob_match(room.own_display_name, body->get_ref<const std::string&>(), true, true);
  }
  if (kind == "room_member_count") {
    auto is = string_member(cond, "is");
    if (!is) return false;
    std::string_view text = *is;
    std::string_view op = "==";
    for (std::string_view candidate : {"==", "<=", ">=", "<", ">"}) {
      if (text.starts_with(candidate)) {
        op = candidate;
        text.remove_prefix(candidate.size());
        break;
      }
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    const int64_t c = room.member_count;
    if (op == "==") return c == n;
    if (op == "<") return c < n;
    if (op == ">") return c > n;
    if (op == "<=") return c <= n;
    return c >= n;
  }
  if (kind == "sender_notification_permission") {
    auto key = string_member(cond, "key");
    if (!key) return false;
    auto it = room.notification_power_levels.find(*key);
    const int64_t needed = it == room.notification_power_levels.end() ? kDefaultNotificationLevel : it->second;
    return room.sender_power_level >= needed;
  }
  return false;  // a condition this client does not know
}

bool rule_matches(const PushRule& r, const Json& event, const PushRoomContext& room) {
  switch (r.kind) {
    case PushRuleKind::Content: {
      if (!r.pattern) return false;
      const Json* body = push_event_value(event, "content.body");
      return body && body->is_string() && push_glob_match(*r.pattern, body->get_ref<const std::string&>(), true);
    }
    case PushRuleKind::Room: return !room.room_id.empty() && r.rule_id == room.room_id;
    case PushRuleKind::Sender: return string_member(event, "sender") == r.rule_id;
    case PushRuleKind::Override:
    case PushRuleKind::Underride:
      if (!r.conditions.is_array()) return false;
      for (const Json& c : r.conditions)
        if (!condition_holds(c, event, room)) return false;
      return true;
  }
  return false;
}

bool has_mentions(const Json& event) {
  const Json* content = object_member(event, "content");
  return content && object_member(*content, "m.mentions") != nullptr;
}

}  // namespace

bool push_glob_match(std::string_view pattern, std::string_view value, bool word_boundary) {
  return glob_match(pattern, value, word_boundary, false);
}

namespace {

bool glob_match(std::string_view pattern, std::string_view value, bool word_boundary, bool literal) {
  const size_t n = value.size();
  // reach[p]: the pattern read so far can end just before value[p].
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  if (word_boundary) {
    for (size_t p = 0; p <= n; ++p)
      reach[p] = p == 0 || !is_word_byte(static_cast<unsigned char>(value[p - 1]));
  } else {
    reach[0] = 1;
  }
  for (char pc : pattern) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (pc == '*' && !literal) {
      size_t first = 0;
      while (first <= n && !reach[first]) ++first;
      for (size_t p = first; p <= n; ++p) next[p] = 1;
      any = first <= n;
    } else if (pc == '?' && !literal) {
      for (size_t p = 0; p < n; ++p) {
        if (!reach[p]) continue;
        size_t q = p + 1;  // one character: a lead byte and its continuation bytes
        while (q < n && (static_cast<unsigned char>(value[q]) & 0xC0) == 0x80) ++q;
        next[q] = 1;
        any = true;
      }
    } else {
      const unsigned char want = fold(static_cast<unsigned char>(pc));
      for (size_t p = 0; p < n; ++p) {
        if (reach[p] && fold(static_cast<unsigned char>(value[p])) == want) {
          next[p + 1] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  if (!word_boundary) return reach[n] != 0;
  for (size_t p = 0; p <= n; ++p)
    if (reach[p] && (p == n || !is_word_byte(static_cast<unsigned char>(value[p])))) return true;
  return false;
}

}  // namespace

const Json* push_event_value(const Json& event, std::string_view dotted_key) {
  const Json* at = &event;
  std::string part;
  auto step = [&]() -> bool {
    at = at->is_object() ? member(*at, part) : nullptr;
    part.clear();
    return at != nullptr;
  };
  for (size_t i = 0; i < dotted_key.size(); ++i) {
    const char c = dotted_key[i];
    if (c == '\\' && i + 1 < dotted_key.size() && (dotted_key[i + 1] == '.' || dotted_key[i + 1] == '\\')) {
      part += dotted_key[++i];
    } else if (c == '.') {
      if (!step()) return nullptr;
    } else {
      part += c;
    }
  }
  if (!step()) return nullptr;
  return at;
}

PushRuleEvaluator::PushRuleEvaluator(std::optional<PushRuleset> rules, std::string own_user_id)
    : m_rules(rules ? std::move(*rules) : default_rules(own_user_id)), m_own(std::move(own_user_id)) {}

const PushRule* PushRuleEvaluator::matching_rule(const Json& event, const PushRoomContext& room) const {
  const bool mentions = has_mentions(event);
  for (PushRuleKind kind : kKinds) {
    for (const PushRule& r : m_rules.rules) {
      if (r.kind != kind || !r.enabled) continue;
      if (mentions && is_legacy_mention_rule(r.rule_id)) continue;
      if (rule_matches(r, event, room)) return &r;
    }
  }
  return nullptr;
}

PushActions PushRuleEvaluator::evaluate(const Json& event, const PushRoomContext& room) const {
  const PushRule* r = matching_rule(event, room);
  return r ? actions_of(r->actions) : PushActions{};
}

PushActions PushRuleEvaluator::actions_of(const Json& actions) {
  PushActions out;
  if (!actions.is_array()) return out;
  for (const Json& a : actions) {
    if (a.is_string()) {
      if (a.get_ref<const std::string&>() == "notify") out.notify = true;
      continue;
    }
    auto tweak = string_member(a, "set_tweak");
    if (tweak == "highlight") {
      const Json* v = member(a, "value");
      out.highlight = !v || (v->is_boolean() && v->get<bool>());
    } else if (tweak == "sound") {
      out.sound = string_member(a, "value");
    }
  }
  return out;
}

PushRuleset PushRuleEvaluator::default_rules(std::string_view own_user_id) {
  using K = PushRuleKind;
  const std::string own(own_user_id);
  const Json notify_sound_highlight = Json::array({"notify", sound("default"), highlight()});
  const Json notify_highlight = Json::array({"notify", highlight()});
  const Json notify_sound = Json::array({"notify", sound("default")});
  const Json none = Json::array();
  auto of_type = [](std::string_view type) { return cond_match("type", type); };
  auto members = [](std::string_view is) { return Json{{"kind", "room_member_count"}, {"is", is}}; };
  const Json room_permission = {{"kind", "sender_notification_permission"}, {"key", "room"}};

  PushRuleset s;
  auto& r = s.rules;
  r.push_back(rule(K::Override, ".m.rule.master", Json::array(), none, false));
  r.push_back(rule(K::Override, ".m.rule.suppress_notices", Json::array({cond_match("content.msgtype", "m.notice")}), none));
  r.push_back(rule(K::Override, ".m.rule.invite_for_me",
                   Json::array({of_type("m.room.member"), cond_match("content.membership", "invite"),
                                cond_match("state_key", own)}),
                   notify_sound));
  r.push_back(rule(K::Override, ".m.rule.member_event", Json::array({of_type("m.room.member")}), none));
  r.push_back(rule(K::Override, ".m.rule.is_user_mention",
                   Json::array({{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"}, {"value", own}}}),
                   notify_sound_highlight));
  r.push_back(rule(K::Override, ".m.rule.contains_display_name", Json::array({{{"kind", "contains_display_name"}}}),
                   notify_sound_highlight));
  r.push_back(rule(K::Override, ".m.rule.is_room_mention",
                   Json::array({cond_is("content.m\\.mentions.room", true), room_permission}), notify_highlight));
  r.push_back(rule(K::Override, ".m.rule.roomnotif", Json::array({room_permission, cond_match("content.body", "@room")}),
                   notify_highlight));
  r.push_back(rule(K::Override, ".m.rule.tombstone", Json::array({of_type("m.room.tombstone"), cond_match("state_key", "")}),
                   notify_highlight));
  r.push_back(rule(K::Override, ".m.rule.reaction", Json::array({of_type("m.reaction")}), none));
  r.push_back(rule(K::Override, ".m.rule.room.server_acl",
                   Json::array({of_type("m.room.server_acl"), cond_match("state_key", "")}), none));
  r.push_back(rule(K::Override, ".m.rule.suppress_edits",
                   Json::array({cond_is("content.m\\.relates_to.rel_type", "m.replace")}), none));
  if (auto local = localpart_of(own_user_id)) {
    PushRule c = rule(K::Content, ".m.rule.contains_user_name", Json::array(), notify_sound_highlight);
    c.pattern = *local;
    r.push_back(std::move(c));
  }
  r.push_back(rule(K::Underride, ".m.rule.call", Json::array({of_type("m.call.invite")}),
                   Json::array({"notify", sound("ring")})));
  r.push_back(rule(K::Underride, ".m.rule.encrypted_room_one_to_one", Json::array({members("2"), of_type("m.room.encrypted")}),
                   notify_sound));
  r.push_back(rule(K::Underride, ".m.rule.room_one_to_one", Json::array({members("2"), of_type("m.room.message")}),
                   notify_sound));
  r.push_back(rule(K::Underride, ".m.rule.message", Json::array({of_type("m.room.message")}), Json::array({"notify"})));
  r.push_back(rule(K::Underride, ".m.rule.encrypted", Json::array({of_type("m.room.encrypted")}), Json::array({"notify"})));
  r.push_back(rule(K::Underride, ".m.rule.poll_start_one_to_one", Json::array({members("2"), of_type("m.poll.start")}),
                   notify_sound));
  r.push_back(rule(K::Underride, ".m.rule.poll_start", Json::array({of_type("m.poll.start")}), Json::array({"notify"})));
  r.push_back(rule(K::Underride, ".m.rule.poll_end_one_to_one", Json::array({members("2"), of_type("m.poll.end")}),
                   notify_sound));
  r.push_back(rule(K::Underride, ".m.rule.poll_end", Json::array({of_type("m.poll.end")}), Json::array({"notify"})));
  return s;
}

}  // namespace mvx::matrix
