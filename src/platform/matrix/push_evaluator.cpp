/*
 * Decides which push rule an event matches and what that rule asks for. The evaluator's
 * constructor takes a rule set, or builds the default one, and compiles it once: rules that are
 * disabled or can never match are dropped, the rest are put in evaluation order, and the event
 * keys they test become indexes into a shared table. For each event, matching_rule_view walks the
 * compiled rules over a lazy cache of the event's values and stops at the first match.
 * evaluate_view then looks up that rule's ready-made actions. Compiled rules point back into the
 * source set by index, so the two must stay in step.
 */
#include "platform/matrix/push_evaluator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/matrix/json_view.h"

namespace mvx::matrix {

namespace {

// This order is the priority between kinds: the compiler walks it from left to right and the first
// matching rule wins, so moving an entry changes which rule decides.
constexpr PushRuleKind kKinds[] = {PushRuleKind::Override, PushRuleKind::Content, PushRuleKind::Room,
                                   PushRuleKind::Sender, PushRuleKind::Underride};
// Stands in when the room sets no level for a permission key: a sender at 50 may then notify, one
// at 49 may not.
constexpr int64_t kDefaultNotificationLevel = 50;
constexpr std::string_view kBodyKey = "content.body";
constexpr std::string_view kTypeKey = "type";

// `literal`: '*' and '?' are plain characters.
bool glob_match(std::string_view pattern, std::string_view value, bool word_boundary, bool literal);

// Folds ASCII letters only ('A' 65 becomes 'a' 97). Other bytes stay as they are, so UTF-8
// sequences are not damaged, but "É" and "é" remain different.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Bytes from 0x80 up count as word characters, so a boundary never falls inside a UTF-8 character,
// and "caf" is not found as a word in "café".
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// These rules guess mentions from the body text; matching_rule_view passes over them when the
// event carries an m.mentions object.
bool is_legacy_mention_rule(std::string_view id) {
  return id == ".m.rule.contains_display_name" || id == ".m.rule.contains_user_name" || id == ".m.rule.roomnotif";
}

std::optional<std::string> localpart_of(std::string_view user_id) {
  if (!user_id.starts_with('@')) return std::nullopt;
  auto colon = user_id.find(':');
  // For "@alice:example.org" the colon is at 6, so 5 characters from position 1 give "alice".
  // Without a colon the rest of the text is taken.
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

// Content rules start out here without a pattern; the caller has to set it, since compile() drops
// a content rule that has none.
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

// --- matching text ---

bool equal_folded(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An empty word: a place with no word character on either side.
bool contains_word_empty(std::string_view value) {
  const size_t n = value.size();
  // The end position n is tried too, so an empty value qualifies at once. "a  b" qualifies at 2,
  // between the two spaces, while "a b" has no such place.
  for (size_t p = 0; p <= n; ++p) {
    if (p > 0 && is_word_byte(static_cast<unsigned char>(value[p - 1]))) continue;
    if (p < n && is_word_byte(static_cast<unsigned char>(value[p]))) continue;
    return true;
  }
  return false;
}

// `word` (no wildcards) somewhere in `value`, bounded by non-word characters or the ends.
bool contains_word(std::string_view word, std::string_view value) {
  // For "max" in "climax max", the hit at 3 fails because 'i' stands before it, and the one at 7
  // succeeds: a space before it and the end of the text after it.
  const size_t m = word.size(), n = value.size();
  if (m > n) return false;
  if (m == 0) return contains_word_empty(value);
  const unsigned char first = fold(static_cast<unsigned char>(word[0]));
  for (size_t p = 0; p + m <= n; ++p) {
    if (fold(static_cast<unsigned char>(value[p])) != first) continue;  // most places end here
    // Looks at the neighbours outside the word, not at its own first and last characters, so
    // "@room" is found in "hi @room" but not in "hi@room".
    if (p > 0 && is_word_byte(static_cast<unsigned char>(value[p - 1]))) continue;
    if (p + m < n && is_word_byte(static_cast<unsigned char>(value[p + m]))) continue;
    if (equal_folded(word, value.substr(p, m))) return true;
  }
  return false;
}

// A glob read once: a pattern without wildcards is compared directly, others go through the
// general matcher.
struct Glob {
  // An own copy, because the compiled rules keep the glob longer than the text it was made from.
  std::string pattern{};
  bool plain = false;
  bool word_boundary = false;

  static Glob of(std::string_view pattern, bool word_boundary) {
    return {.pattern = std::string(pattern), .plain = pattern.find_first_of("*?") == std::string_view::npos,
            .word_boundary = word_boundary};
  }
  bool matches(std::string_view value) const {
    // For a pattern without wildcards both ways must give the same answer; the direct comparison
    // just saves the matcher's two work arrays. A change to folding or word boundaries has to
    // reach both.
    if (!plain) return glob_match(pattern, value, word_boundary, false);
    return word_boundary ? contains_word(pattern, value) : equal_folded(pattern, value);
  }
};

// --- event values ---

using KeyPath = std::vector<std::string>;

// One member of a key path: the member `member` of the value at the key `parent` (of the event
// itself when none).
struct KeyStep {
  // The largest size_t, which no index into the key table can reach.
  static constexpr size_t kEvent = static_cast<size_t>(-1);
  size_t parent = kEvent;
  std::string member{};
};

// "content.m\.relates_to.rel_type" -> {"content", "m.relates_to", "rel_type"}
KeyPath split_key(std::string_view dotted_key) {
  // Starts with one empty part, so the path is never empty, which key_of relies on when it takes
  // back(). An empty key names the member "", and "a..b" has an empty member in the middle.
  KeyPath parts(1);
  for (size_t i = 0; i < dotted_key.size(); ++i) {
    const char c = dotted_key[i];
    // Only "\." and "\\" are escapes. A backslash before another character, or at the very end,
    // stays in the name as it is.
    if (c == '\\' && i + 1 < dotted_key.size() && (dotted_key[i + 1] == '.' || dotted_key[i + 1] == '\\')) {
      parts.back() += dotted_key[++i];
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Walks the path one object at a time and gives null as soon as a member is missing or the value
// on the way is no object. The result points into the event and lives no longer than it.
const Json* value_at(const Json& event, const KeyPath& path) {
  const Json* at = &event;
  for (const std::string& part : path) {
    at = at->is_object() ? member(*at, part) : nullptr;
    if (!at) return nullptr;
  }
  return at;
}


}  // namespace

// --- the compiled rule set ---

struct detail::CompiledPushRules {
  enum class CountOp { Eq, Lt, Gt, Le, Ge };
  enum class Kind { EventMatch, PropertyIs, PropertyContains, DisplayName, MemberCount, SenderPermission };
  // Just the fields that its kind uses are filled: key and glob for EventMatch, key and value for
  // the two property kinds, key for DisplayName, op and count for MemberCount, permission_key for
  // SenderPermission.
  struct Condition {
    Kind kind = Kind::EventMatch;
    size_t key = 0;  // into `keys`
    Glob glob{};
    Json value{};
    CountOp op = CountOp::Eq;
    int64_t count = 0;
    std::string permission_key{};
  };
  struct Rule {
    // Leads back to the source rule, whose rule_id the room and sender kinds compare, and to its
    // entry in `actions`.
    size_t index = 0;  // into the rule set
    PushRuleKind kind = PushRuleKind::Override;
    bool legacy_mention = false;
    std::vector<Condition> conditions{};  // override and underride rules, tests of the type first
    Glob content{};                       // content rules
  };

  // Grows in step with key_paths, and a parent comes before its children, so following parents
  // ends at the event.
  std::vector<KeyStep> keys{};
  std::vector<KeyPath> key_paths{};  // of each of `keys`
  std::vector<Rule> rules{};  // enabled rules that can match, in evaluation order
  // Holds entries for disabled and dropped rules as well; leaving them out would shift the
  // indexes.
  std::vector<PushActions> actions{};  // of each rule of the set, by its index
  size_t body = 0, sender = 0, mentions = 0;

  size_t key(std::string_view dotted) { return key_of(split_key(dotted)); }
  // A path's key, after the keys of its prefixes ("content" before "content.body"), so that an
  // event's value at a prefix is looked up once for all the keys under it.
  size_t key_of(const KeyPath& path) {
    // Equal paths share one index, which saves lookups and lets compile() recognise a test of the
    // type by comparing indexes.
    auto it = std::find(key_paths.begin(), key_paths.end(), path);
    if (it != key_paths.end()) return static_cast<size_t>(it - key_paths.begin());
    KeyStep step{.member = path.back()};
    // The parent is added before this step is pushed. In an empty table "content.body" puts
    // "content" at 0 and "body" at 1 with parent 0; a later "content.m\.mentions" finds 0 again
    // and adds one step.
    if (path.size() > 1) step.parent = key_of(KeyPath(path.begin(), path.end() - 1));
    keys.push_back(std::move(step));
    key_paths.push_back(path);
    return keys.size() - 1;
  }

  // Nothing for a condition that can never hold.
  std::optional<Condition> condition(const Json& cond) {
    // Each rejection here makes compile() drop the whole rule, as a condition that cannot hold
    // makes the rule unable to match.
    if (!cond.is_object()) return std::nullopt;
    const auto kind = string_member(cond, "kind").value_or("");
    Condition c;
    if (kind == "event_match") {
      auto k = string_member(cond, "key");
      auto pattern = string_member(cond, "pattern");
      if (!k || !pattern) return std::nullopt;
      c.kind = Kind::EventMatch;
      c.key = key(*k);
      // Word matching is for the body alone. Under other keys the pattern must cover the whole
      // value: "m.room" does not match the type "m.room.message", but "m.room.*" does.
      c.glob = Glob::of(*pattern, *k == kBodyKey);
      return c;
    }
    if (kind == "event_property_is" || kind == "event_property_contains") {
      auto k = string_member(cond, "key");
      const Json* want = member(cond, "value");
      if (!k || !want) return std::nullopt;
      // Fractions, arrays and objects are not accepted as the wanted value.
      if (!(want->is_string() || want->is_number_integer() || want->is_boolean() || want->is_null())) return std::nullopt;
      c.kind = kind == "event_property_is" ? Kind::PropertyIs : Kind::PropertyContains;
      c.key = key(*k);
      c.value = *want;
      return c;
    }
    if (kind == "contains_display_name") {
      c.kind = Kind::DisplayName;
      // Copies the index, so `body` must be set before conditions are compiled.
      c.key = body;
      return c;
    }
    if (kind == "room_member_count") {
      auto is = string_member(cond, "is");
      if (!is) return std::nullopt;
      std::string_view text = *is;
      // The two-character operators come first: if "<" were tried before "<=", the text "<=5"
      // would leave "=5", which is no number.
      static constexpr std::pair<std::string_view, CountOp> kOps[] = {
          {"==", CountOp::Eq}, {"<=", CountOp::Le}, {">=", CountOp::Ge}, {"<", CountOp::Lt}, {">", CountOp::Gt}};
      // A bare number means equality: "2" is read like "==2".
      c.op = CountOp::Eq;
      for (const auto& [name, op] : kOps) {
        if (text.starts_with(name)) {
          c.op = op;
          text.remove_prefix(name.size());
          break;
        }
      }
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), c.count);
      // The number must fill the whole rest of the text, so "2x", " 2", an empty rest and a value
      // too large for int64_t all drop the rule.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
      c.kind = Kind::MemberCount;
      return c;
    }
    if (kind == "sender_notification_permission") {
      auto k = string_member(cond, "key");
      if (!k) return std::nullopt;
      c.kind = Kind::SenderPermission;
      c.permission_key = *k;
      return c;
    }
    return std::nullopt;  // a condition this client does not know
  }

  // Nothing for a rule that can never match.
  std::optional<Rule> compile(const PushRule& r, size_t index) {
    Rule out{.index = index, .kind = r.kind, .legacy_mention = is_legacy_mention_rule(r.rule_id)};
    switch (r.kind) {
      case PushRuleKind::Content:
        if (!r.pattern) return std::nullopt;
        out.content = Glob::of(*r.pattern, true);
        return out;
      case PushRuleKind::Room:
      // Nothing to prepare: these kinds compare their rule_id with the room or the sender when an
      // event comes in.
      case PushRuleKind::Sender: return out;
      case PushRuleKind::Override:
      case PushRuleKind::Underride: {
        // An empty array is valid and leaves a rule without conditions, which matches every event;
        // a missing or mistyped one drops the rule.
        if (!r.conditions.is_array()) return std::nullopt;
        const size_t type = key(kTypeKey);
        for (const Json& j : r.conditions) {
          auto c = condition(j);
          if (!c) return std::nullopt;
          out.conditions.push_back(std::move(*c));
        }
        // All conditions must hold, so their order is free: the event's type rules most
        // rules out at once.
        std::stable_partition(out.conditions.begin(), out.conditions.end(),
                              [&](const Condition& c) { return c.kind == Kind::EventMatch && c.key == type; });
        return out;
      }
    }
    return std::nullopt;
  }

  explicit CompiledPushRules(const PushRuleset& set) {
    // The three fixed keys come first, since condition() reads `body` while the rules below are
    // compiled. They end up as body 1, sender 2 and mentions 3, with "content" at 0.
    body = key(kBodyKey);
    sender = key("sender");
    mentions = key("content.m\\.mentions");
    actions.reserve(set.rules.size());
    for (const PushRule& r : set.rules) actions.push_back(PushRuleEvaluator::actions_of(r.actions));
    for (PushRuleKind kind : kKinds) {
      // One pass over the set for each kind sorts the rules by priority and keeps their given
      // order within a kind, even if the set mixes the kinds.
      for (size_t i = 0; i < set.rules.size(); ++i) {
        const PushRule& r = set.rules[i];
        if (r.kind != kind || !r.enabled) continue;
        if (auto c = compile(r, i)) rules.push_back(std::move(*c));
      }
    }
  }
};

namespace {

using Compiled = detail::CompiledPushRules;

// The event's values at the rule set's keys, each looked up once when first needed.
class EventValues {
 public:
  // Keeps a reference to the key table, so it must not outlive the compiled rules. Up to 16 keys
  // fit the inline arrays; with more, both vectors are sized here and the inline arrays stay
  // unused.
  EventValues(JsonView event, const std::vector<KeyStep>& keys) : m_event(event), m_keys(keys) {
    if (keys.size() > m_inline.size()) {
      m_heap.assign(keys.size(), JsonView());
      m_heap_done.assign(keys.size(), 0);
    }
  }
  JsonView at(size_t key) {
    // m_heap is filled only when the keys exceed the inline room, so its being empty tells which
    // storage is in use.
    const bool in_line = m_heap.empty();
    char& done = in_line ? m_inline_done[key] : m_heap_done[key];
    JsonView& value = in_line ? m_inline[key] : m_heap[key];
    // The separate flag lets a missing member be remembered as well, instead of being looked up
    // again for each rule.
    if (!done) {
      const KeyStep& step = m_keys[key];
      // Fetching the parent may recurse into at() and fill other slots. The references above stay
      // valid, because the storage does not change size after construction.
      value = (step.parent == KeyStep::kEvent ? m_event : at(step.parent)).get(step.member);
      done = 1;
    }
    return value;
  }
  // A string at a key, or nothing.
  std::optional<std::string_view> string_at(size_t key) { return at(key).str(); }

 private:
  JsonView m_event;
  const std::vector<KeyStep>& m_keys;
  std::array<JsonView, 16> m_inline{};
  std::array<char, 16> m_inline_done{};
  std::vector<JsonView> m_heap{};
  std::vector<char> m_heap_done{};
};

// The room's count is on the left and the rule's number on the right: with 3 members, ">2" tests 3
// > 2 and holds.
bool count_holds(Compiled::CountOp op, int64_t c, int64_t n) {
  using CountOp = Compiled::CountOp;
  switch (op) {
    case CountOp::Eq: return c == n;
    case CountOp::Lt: return c < n;
    case CountOp::Gt: return c > n;
    case CountOp::Le: return c <= n;
    case CountOp::Ge: return c >= n;
  }
  return false;
}

bool condition_holds(const Compiled::Condition& c, EventValues& event, const PushRoomContext& room) {
  using Kind = Compiled::Kind;
  switch (c.kind) {
    case Kind::EventMatch: {
      auto v = event.string_at(c.key);
      // A value that is missing or no string fails even against the pattern "*".
      return v && c.glob.matches(*v);
    }
    case Kind::PropertyIs: return event.at(c.key).equals(c.value);
    case Kind::PropertyContains: return event.at(c.key).contains(c.value);
    case Kind::DisplayName: {
      // Without this check an empty name would count as found in any body that has an empty word
      // place, for instance two spaces in a row.
      if (room.own_display_name.empty()) return false;
      auto body = event.string_at(c.key);
      // The name is matched literally: a '*' in someone's name is no wildcard.
      return body && contains_word(room.own_display_name, *body);
    }
    case Kind::MemberCount: return count_holds(c.op, room.member_count, c.count);
    case Kind::SenderPermission: {
      auto it = room.notification_power_levels.find(c.permission_key);
      const int64_t needed = it == room.notification_power_levels.end() ? kDefaultNotificationLevel : it->second;
      return room.sender_power_level >= needed;
    }
  }
  return false;
}

// Needs both forms of the rule: the compiled one for the kind, glob and conditions, the source one
// for the rule_id.
bool rule_matches(const Compiled& compiled, const Compiled::Rule& cr, const PushRule& r, EventValues& event,
                  const PushRoomContext& room) {
  switch (cr.kind) {
    case PushRuleKind::Content: {
      auto body = event.string_at(compiled.body);
      return body && cr.content.matches(*body);
    }
    // An unknown room must not match a rule whose id is empty too.
    case PushRuleKind::Room: return !room.room_id.empty() && r.rule_id == room.room_id;
    case PushRuleKind::Sender: {
      auto sender = event.string_at(compiled.sender);
      // User ids are compared exactly, without folding case.
      return sender && *sender == r.rule_id;
    }
    case PushRuleKind::Override:
    case PushRuleKind::Underride:
      // Stops at the first condition that fails, so values tested only by later conditions need
      // not be looked up.
      for (const Compiled::Condition& c : cr.conditions)
        if (!condition_holds(c, event, room)) return false;
      return true;
  }
  return false;
}

// "m.mentions" in the content: an object in an object.
bool has_mentions(const Compiled& compiled, EventValues& event) { return event.at(compiled.mentions).is_object(); }

}  // namespace

bool push_glob_match(std::string_view pattern, std::string_view value, bool word_boundary) {
  // Reads the pattern anew on each call; the compiled rules keep their globs instead.
  return Glob::of(pattern, word_boundary).matches(value);
}

namespace {

// Tracks all positions the pattern can have reached instead of backtracking, so many stars cannot
// blow up the time: it grows with pattern length times value length. For "a*c" on "abc" the
// positions go from {0} to {1}, then {1, 2, 3}, then {3}, the end, so it matches.
bool glob_match(std::string_view pattern, std::string_view value, bool word_boundary, bool literal) {
  const size_t n = value.size();
  // reach[p]: the pattern read so far can end just before value[p].
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  if (word_boundary) {
    // A word may begin at the start of the value or after any non-word byte, so the matcher sets
    // out from all these places at once.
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
      // A star takes any number of bytes, none included, so everything from the first reachable
      // position onwards becomes reachable.
      for (size_t p = first; p <= n; ++p) next[p] = 1;
      any = first <= n;
    } else if (pc == '?' && !literal) {
      for (size_t p = 0; p < n; ++p) {
        if (!reach[p]) continue;
        // Keeps "?" from stopping inside a character: from the first byte of a two-byte "é" it
        // moves on by 2.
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
    // With no position left, the rest of the pattern cannot match.
    if (!any) return false;
    reach.swap(next);
  }
  // The pattern has to use up the whole value here; with word boundaries it may also end before a
  // non-word byte.
  if (!word_boundary) return reach[n] != 0;
  for (size_t p = 0; p <= n; ++p)
    if (reach[p] && (p == n || !is_word_byte(static_cast<unsigned char>(value[p])))) return true;
  return false;
}

}  // namespace

const Json* push_event_value(const Json& event, std::string_view dotted_key) {
  // Splits the key on each call and works without a compiled set; the result points into `event`.
  return value_at(event, split_key(dotted_key));
}

// Members are initialised in the order the class declares them, so m_rules must be declared before
// m_own, which takes the user id away, and before m_compiled, which reads the rules. A rule set
// that is given but empty is kept and not replaced by the defaults.
PushRuleEvaluator::PushRuleEvaluator(std::optional<PushRuleset> rules, std::string own_user_id)
    : m_rules(rules ? std::move(*rules) : default_rules(own_user_id)),
      m_own(std::move(own_user_id)),
      m_compiled(std::make_shared<const detail::CompiledPushRules>(m_rules)) {}

const PushRule* PushRuleEvaluator::matching_rule(const Json& event, const PushRoomContext& room) const {
  // The result points into this evaluator's rules, not into the event, so it may outlive the event
  // but not the evaluator.
  return matching_rule_view(JsonView(event), room);
}

PushActions PushRuleEvaluator::evaluate(const Json& event, const PushRoomContext& room) const {
  return evaluate_view(JsonView(event), room);
}

const PushRule* PushRuleEvaluator::matching_rule_view(const JsonView& event, const PushRoomContext& room) const {
  // Belongs to this one event; the rules below share the values it has looked up.
  EventValues values(event, m_compiled->keys);
  const bool mentions = has_mentions(*m_compiled, values);
  for (const Compiled::Rule& cr : m_compiled->rules) {
    if (mentions && cr.legacy_mention) continue;
    const PushRule& r = m_rules.rules[cr.index];
    if (rule_matches(*m_compiled, cr, r, values, room)) return &r;
  }
  return nullptr;
}

PushActions PushRuleEvaluator::evaluate_view(const JsonView& event, const PushRoomContext& room) const {
  const PushRule* r = matching_rule_view(event, room);
  // r points into m_rules.rules, so its distance from the first element is the index under which
  // the actions were stored. With no match the actions are default-constructed.
  return r ? m_compiled->actions[static_cast<size_t>(r - m_rules.rules.data())] : PushActions{};
}

// Runs once for each rule while the set is compiled. Unknown strings and tweaks are skipped, and
// when a tweak is repeated the last one counts.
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
      // A highlight tweak without a value means true; with one, nothing but a boolean true turns
      // it on.
      out.highlight = !v || (v->is_boolean() && v->get<bool>());
    } else if (tweak == "sound") {
      out.sound = string_member(a, "value");
    }
  }
  return out;
}

// Within a kind the order of the pushes matters, because the first match ends the search: a narrow
// rule has to stand before the wider one that would also match.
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
  // Has no conditions and no actions, so once enabled it matches every event first and silences
  // everything; it starts disabled.
  r.push_back(rule(K::Override, ".m.rule.master", Json::array(), none, false));
  r.push_back(rule(K::Override, ".m.rule.suppress_notices", Json::array({cond_match("content.msgtype", "m.notice")}), none));
  // Must precede the member event rule, which matches the same event and would swallow the invite
  // without a notification.
  r.push_back(rule(K::Override, ".m.rule.invite_for_me",
                   Json::array({of_type("m.room.member"), cond_match("content.membership", "invite"),
                                cond_match("state_key", own)}),
                   notify_sound));
  r.push_back(rule(K::Override, ".m.rule.member_event", Json::array({of_type("m.room.member")}), none));
  // In the source "\\." stands for the text "\.", which split_key reads as a dot within the name:
  // content, then m.mentions, then user_ids.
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
  // Matches an edit before the message rules can, so changing a message does not notify again;
  // mention rules further up still can.
  r.push_back(rule(K::Override, ".m.rule.suppress_edits",
                   Json::array({cond_is("content.m\\.relates_to.rel_type", "m.replace")}), none));
  // Left out when the user id yields no local part, as there would be no name to look for.
  if (auto local = localpart_of(own_user_id)) {
    PushRule c = rule(K::Content, ".m.rule.contains_user_name", Json::array(), notify_sound_highlight);
    c.pattern = *local;
    r.push_back(std::move(c));
  }
  r.push_back(rule(K::Underride, ".m.rule.call", Json::array({of_type("m.call.invite")}),
                   Json::array({"notify", sound("ring")})));
  // The two-member rules stand before the general ones for the same event type; the other way
  // round their sound would never be used.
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
