/*
 * Turns a sliding-sync answer into a SlidingSyncResponse. Text is parsed by simdjson, or by
 * nlohmann when simdjson refuses one of its numbers, and a ready tree can be passed in directly;
 * either way one Walker template reads it through a thin node class. Invalid JSON, a root that is
 * no object or a missing "pos" fails the whole answer, while malformed parts further down are
 * dropped and counted in `skipped`. Nodes are views, so the parser or tree behind them has to
 * outlive the walk, and strings are copied into the response.
 */
#include "platform/matrix/sync/sync_response.h"

#include <simdjson.h>

#include <utility>

namespace mvx::matrix::sync {

namespace {

namespace dom = simdjson::dom;

// Read access to a parsed JSON value, over a simdjson element or an nlohmann tree, so that one
// walk serves both parsers.
class SimdNode {
 public:
  // A handle into the parser's document, not a copy: it dangles once the parser is destroyed or
  // parses something else.
  explicit SimdNode(dom::element e) : m_e(e) {}
  bool is_object() const { return m_e.type() == dom::element_type::OBJECT; }
  bool is_array() const { return m_e.type() == dom::element_type::ARRAY; }
  // Answers nothing for a value that is no object, so lookups can be chained. The scan stops at
  // the first match, so of duplicate keys the first is found here, unlike in text_event().
  std::optional<SimdNode> get(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    dom::object obj;
    dom::element out;
    if (m_e.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    if (obj.at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
    return SimdNode(out);
  }
  std::optional<std::string_view> str() const {
    std::string_view s;
    if (m_e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
  }
  std::optional<int64_t> integer() const {
    // A number written as 1.0 is a double and refused here. An unsigned value above INT64_MAX
    // passes this test and fails in get_int64() below.
    if (m_e.type() != dom::element_type::INT64 && m_e.type() != dom::element_type::UINT64) return std::nullopt;
    int64_t v;
    if (m_e.get_int64().get(v) != simdjson::SUCCESS) return std::nullopt;
    return v;
  }
  std::optional<bool> boolean() const {
    bool b;
    if (m_e.get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
    return b;
  }
  template <class F>
  void members(F&& f) const {
    dom::object obj;
    if (m_e.get_object().get(obj) != simdjson::SUCCESS) return;
    // Runs in document order and does not merge duplicates: a key that appears twice calls f
    // twice.
    for (auto field : obj) f(field.key, SimdNode(field.value));
  }
  template <class F>
  void elements(F&& f) const {
    dom::array arr;
    if (m_e.get_array().get(arr) != simdjson::SUCCESS) return;
    for (dom::element child : arr) f(SimdNode(child));
  }
  Json json() const { return json_from_simdjson(m_e); }
  // The event as its compact text, its tree built when something reads it; nothing when this
  // is no event. Of duplicate keys the last counts, as in the tree (the first "type" must be a
  // string too, as event() asks).
  std::optional<Event> text_event() const {
    dom::object obj;
    if (m_e.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    std::optional<std::string_view> type, state_key;
    bool first_type = true, first_type_is_string = false;
    for (auto field : obj) {
      if (field.key == "type") {
        // Overwritten by each "type" met, so {"type":"a","type":5} ends with no type and is
        // refused. {"type":5,"type":"a"} ends with "a" but is refused as well, because
        // first_type_is_string stayed false.
        type = SimdNode(field.value).str();
        if (first_type) first_type_is_string = type.has_value();
        first_type = false;
      } else if (field.key == "state_key") {
        state_key = SimdNode(field.value).str();
      }
    }
    if (!type || !first_type_is_string) return std::nullopt;  // as event() decides
    // Type and state key are copied into strings because the views point into the parser's buffer,
    // which is gone when the parse call returns.
    return Event::from_checked_text(std::string(*type), state_key ? std::optional<std::string>(*state_key) : std::nullopt,
                                    compact_json_text(m_e));
  }

 private:
  dom::element m_e;
};

class JsonNode {
 public:
  // Keeps the address of the caller's value; a node made from a temporary Json would dangle.
  explicit JsonNode(const Json& j) : m_j(&j) {}
  bool is_object() const { return m_j->is_object(); }
  bool is_array() const { return m_j->is_array(); }
  std::optional<JsonNode> get(std::string_view key) const {
    const Json* m = member(*m_j, key);
    if (!m) return std::nullopt;
    return JsonNode(*m);
  }
  std::optional<std::string_view> str() const {
    if (!m_j->is_string()) return std::nullopt;
    return std::string_view(m_j->get_ref<const std::string&>());
  }
  std::optional<int64_t> integer() const {
    // Must come before the is_number_integer() test, which is also true for unsigned values:
    // 9223372036854775808 would otherwise come out of get<int64_t>() as a negative number instead
    // of being refused.
    if (m_j->is_number_unsigned()) {
      auto u = m_j->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (m_j->is_number_integer()) return m_j->get<int64_t>();
    return std::nullopt;
  }
  std::optional<bool> boolean() const {
    if (!m_j->is_boolean()) return std::nullopt;
    return m_j->get<bool>();
  }
  template <class F>
  void members(F&& f) const {
    if (!is_object()) return;
    for (auto it = m_j->begin(); it != m_j->end(); ++it) f(std::string_view(it.key()), JsonNode(it.value()));
  }
  template <class F>
  void elements(F&& f) const {
    if (!is_array()) return;
    for (const auto& child : *m_j) f(JsonNode(child));
  }
  Json json() const { return *m_j; }
  std::optional<Event> text_event() const { return std::nullopt; }

 private:
  const Json* m_j;
};

// N is SimdNode or JsonNode, which offer the same reading methods. The helpers share one counter
// that belongs to the caller, so a part dropped at any depth shows up in the same total.
template <class N>
class Walker {
 public:
  explicit Walker(size_t& skipped) : m_skipped(skipped) {}

  Result<SlidingSyncResponse> response(const N& root) {
    if (!root.is_object()) return Error(ErrorKind::Parse, "sliding sync: the answer is not a JSON object");
    SlidingSyncResponse out;
    // Read before anything else, since without a position the next request could not continue from
    // this answer. A "pos" that is no string fails in the same way as an absent one.
    auto pos = root.get("pos");
    auto pos_text = pos ? pos->str() : std::nullopt;
    if (!pos_text) return Error(ErrorKind::Parse, "sliding sync: the answer has no \"pos\"");
    out.pos = std::string(*pos_text);

    if (auto lists = object_at(root, "lists")) {
      lists->members([&](std::string_view name, const N& list) {
        if (!list.is_object()) return skip();
        // A list whose "count" is absent or no integer is still reported, with an empty count; the
        // wrong type also adds one to the counter.
        out.lists.push_back({std::string(name), integer_at(list, "count")});
      });
    }
    if (auto rooms = object_at(root, "rooms")) {
      rooms->members([&](std::string_view id, const N& value) {
        auto room_id = RoomId::parse(id);
        // One bad id or value costs that room alone: it counts once, whatever it holds, and the
        // rooms after it are still read.
        if (!room_id || !value.is_object()) return skip();
        out.rooms.push_back(room(std::move(room_id).value(), value));
      });
    }
    if (auto ext = object_at(root, "extensions")) extensions(*ext, out.extensions);
    return out;
  }

 private:
  void skip() { ++m_skipped; }

  // The member `key` when it is an object; a member of another type is counted.
  std::optional<N> object_at(const N& obj, std::string_view key) {
    auto m = obj.get(key);
    // An absent member is normal and not counted; this is what separates "not sent" from "sent
    // with the wrong type" in the helpers below too.
    if (!m) return std::nullopt;
    if (!m->is_object()) {
      skip();
      return std::nullopt;
    }
    return m;
  }
  std::optional<N> array_at(const N& obj, std::string_view key) {
    auto m = obj.get(key);
    if (!m) return std::nullopt;
    if (!m->is_array()) {
      skip();
      return std::nullopt;
    }
    return m;
  }
  std::optional<std::string> string_at(const N& obj, std::string_view key) {
    auto m = obj.get(key);
    if (!m) return std::nullopt;
    auto s = m->str();
    if (!s) {
      skip();
      return std::nullopt;
    }
    return std::string(*s);
  }
  std::optional<int64_t> integer_at(const N& obj, std::string_view key) {
    auto m = obj.get(key);
    if (!m) return std::nullopt;
    auto v = m->integer();
    if (!v) skip();
    return v;
  }
  std::optional<bool> bool_at(const N& obj, std::string_view key) {
    auto m = obj.get(key);
    if (!m) return std::nullopt;
    auto v = m->boolean();
    if (!v) skip();
    return v;
  }

  std::optional<Event> event(const N& node) {
    // The type is checked on the node first, so that a value which is plainly no event is dropped
    // before json() makes a whole tree of it. Event::from_json() then has the final say, and a
    // refusal at either stage counts once.
    auto type = node.get("type");
    if (!node.is_object() || !type || !type->str()) {
      skip();
      return std::nullopt;
    }
    auto ev = Event::from_json(node.json());
    if (!ev) {
      skip();
      return std::nullopt;
    }
    return std::move(ev).value();
  }
  // Takes an optional so that the result of array_at() can be passed straight in. Order is kept
  // and bad elements leave no gap: three elements with a number in the middle give two events and
  // one skip.
  std::vector<Event> events(const std::optional<N>& array) {
    std::vector<Event> out;
    if (!array) return out;
    array->elements([&](const N& el) {
      if (auto ev = event(el)) out.push_back(std::move(*ev));
    });
    return out;
  }
  // A room's state and timeline: each event as its text, its tree built when something asks
  // (most events of most rooms are written to the store or passed on and never read).
  std::vector<Event> kept_events(const std::optional<N>& array) {
    std::vector<Event> out;
    if (!array) return out;
    array->elements([&](const N& el) {
      auto ev = el.text_event();
      // text_event() refuses without counting, so the element has to go through event() as well;
      // without this call a malformed event would disappear without a trace in `skipped`.
      if (!ev) ev = event(el);  // an nlohmann tree, or no event (counted)
      if (ev) out.push_back(std::move(*ev));
    });
    return out;
  }
  std::vector<std::string> strings(const std::optional<N>& array) {
    std::vector<std::string> out;
    if (!array) return out;
    array->elements([&](const N& el) {
      if (auto s = el.str()) {
        out.emplace_back(*s);
      } else {
        skip();
      }
    });
    return out;
  }

  SlidingSyncRoom room(RoomId id, const N& r) {
    SlidingSyncRoom out(std::move(id));
    // Absent and wrongly typed both read as false here; the wrong type is counted as well.
    out.initial = bool_at(r, "initial").value_or(false);
    out.name = string_at(r, "name");
    out.avatar = string_at(r, "avatar");
    out.is_dm = bool_at(r, "is_dm");
    if (auto heroes = array_at(r, "heroes")) {
      std::vector<SyncHero> list;
      heroes->elements([&](const N& h) {
        auto user = h.is_object() ? h.get("user_id") : std::nullopt;
        auto user_text = user ? user->str() : std::nullopt;
        // The user id is the one part a hero cannot do without. A malformed display name or avatar
        // is counted by string_at() and leaves the hero in the list without it.
        if (!user_text) return skip();
        list.push_back({std::string(*user_text), string_at(h, "displayname"), string_at(h, "avatar_url")});
      });
      out.heroes = std::move(list);
    }
    out.required_state = kept_events(array_at(r, "required_state"));
    out.timeline = kept_events(array_at(r, "timeline"));
    // Assigned only when the array is there, unlike required_state and timeline above, so an
    // answer without it leaves the field as constructed.
    if (auto invite = array_at(r, "invite_state")) out.invite_state = kept_events(invite);
    out.prev_batch = string_at(r, "prev_batch");
    out.limited = bool_at(r, "limited").value_or(false);
    // These numbers keep "not sent" apart from zero: an absent one stays empty, and a consumer
    // should not read that as a count of 0.
    out.num_live = integer_at(r, "num_live");
    out.joined_count = integer_at(r, "joined_count");
    out.invited_count = integer_at(r, "invited_count");
    out.notification_count = integer_at(r, "notification_count");
    out.highlight_count = integer_at(r, "highlight_count");
    out.bump_stamp = integer_at(r, "bump_stamp");
    return out;
  }

  template <class F>
  void rooms_of(const N& ext, F&& per_room) {
    auto rooms = object_at(ext, "rooms");
    if (!rooms) return;
    rooms->members([&](std::string_view id, const N& value) {
      auto room_id = RoomId::parse(id);
      if (!room_id) return skip();
      per_room(std::move(room_id).value(), value);
    });
  }

  // Each extension is read on its own, so a malformed one is counted and the others still fill
  // their part of `out`.
  void extensions(const N& ext, SlidingSyncExtensionsResult& out) {
    if (auto td = object_at(ext, "to_device")) {
      // The token is taken whether or not the events beside it parse: a malformed event is dropped
      // and counted, and next_batch still moves on.
      out.to_device_next_batch = string_at(*td, "next_batch");
      out.to_device_events = events(array_at(*td, "events"));
    }
    if (auto e2ee = object_at(ext, "e2ee")) {
      if (auto lists = object_at(*e2ee, "device_lists")) {
        out.device_lists_changed = strings(array_at(*lists, "changed"));
        out.device_lists_left = strings(array_at(*lists, "left"));
      }
      if (auto counts = object_at(*e2ee, "device_one_time_keys_count")) {
        counts->members([&](std::string_view alg, const N& v) {
          if (auto n = v.integer()) {
            // Stored as given, with no range check; a name that appears twice keeps its later
            // value.
            out.one_time_keys_count[std::string(alg)] = *n;
          } else {
            skip();
          }
        });
      }
      if (auto fallback = array_at(*e2ee, "device_unused_fallback_key_types"))
        out.unused_fallback_key_types = strings(fallback);
    }
    if (auto ad = object_at(ext, "account_data")) {
      out.global_account_data = events(array_at(*ad, "global"));
      rooms_of(*ad, [&](RoomId id, const N& value) {
        if (!value.is_array()) return skip();
        // The room gets an entry even when none of its events parse; the list is then empty.
        out.room_account_data.emplace_back(std::move(id), events(value));
      });
    }
    if (auto receipts = object_at(ext, "receipts")) {
      rooms_of(*receipts, [&](RoomId id, const N& value) {
        // The value is itself the event, not an array of them. event() has already counted a
        // refusal, so nothing is added here.
        if (auto ev = event(value)) out.receipts.emplace_back(std::move(id), std::move(*ev));
      });
    }
    if (auto typing = object_at(ext, "typing")) {
      rooms_of(*typing, [&](RoomId id, const N& value) {
        auto content = value.is_object() ? object_at(value, "content") : std::nullopt;
        if (!content) return skip();
        // An absent or empty "user_ids" still adds the room, with an empty list, so it differs
        // from a room the extension does not mention.
        out.typing.emplace_back(std::move(id), strings(array_at(*content, "user_ids")));
      });
    }
  }

  size_t& m_skipped;
};

}  // namespace

Result<SlidingSyncResponse> parse_sliding_sync_json(const Json& body) {
  size_t skipped = 0;
  Walker<JsonNode> walker(skipped);
  auto out = MVX_TRY(walker.response(JsonNode(body)));
  // Copied after the walk because response() does not set it; on an error MVX_TRY has already
  // returned and the count is lost.
  out.skipped = skipped;
  return out;
}

Result<SlidingSyncResponse> parse_sliding_sync_response(std::string_view body, size_t spare) {
  dom::parser parser;
  dom::element root;
  // simdjson reads up to SIMDJSON_PADDING bytes past the end of its input. `spare` is the caller's
  // promise of how many bytes behind `body` are readable: with exactly the padding the text is
  // parsed in place, with one byte less it is copied first. A value set too high lets the parser
  // read outside the buffer.
  const bool copy = spare < simdjson::SIMDJSON_PADDING;
  auto err = parser.parse(body.data(), body.size(), copy).get(root);
  if (err == simdjson::SUCCESS) {
    size_t skipped = 0;
    Walker<SimdNode> walker(skipped);
    auto out = MVX_TRY(walker.response(SimdNode(root)));
    out.skipped = skipped;
    return out;
  }
  if (err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) {
    // Valid JSON that simdjson does not represent; nlohmann keeps such numbers as doubles.
    auto tree = MVX_TRY(parse_json(body, "sliding sync"));
    // The text is parsed a second time and walked through JsonNode, where events take the event()
    // path. A number held as a double is refused by integer(), so an oversized room count is
    // skipped while the rest of the answer is still used.
    return parse_sliding_sync_json(tree);
  }
  return Error(ErrorKind::Parse, std::string("sliding sync: the answer is not valid JSON: ") +
                                     simdjson::error_message(err));
}

}  // namespace mvx::matrix::sync
