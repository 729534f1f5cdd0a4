/*
 * Reads an event either from a JSON tree it owns or from compact text shared by its copies. For a
 * text event the accessors try the extracted heads first and fall back to the tree, which is built
 * at most once and then replaces the text. The one-time readers reuse a finished tree but never
 * cause one to be kept. Heads and tree are filled lazily under one mutex and published through
 * atomic pointers, so later readers skip the lock. Both routes must give the same answers, which
 * is why the head scan copies the tree readers' rules on types and duplicate keys.
 */
#include "platform/matrix/event.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/matrix/json_view.h"

namespace mvx::matrix {

namespace {
// What a text that does not parse reads as (parse_json_text answers a null too).
const Json& null_json() {
  // A function-local static, since callers receive a reference that must outlive the call.
  static const Json kNull;
  return kNull;
}
std::optional<Event::TextHeads> heads_of_text(std::string_view text);
}  // namespace

// The text of an event kept as text, and its tree once something read it. The tree is built
// once, under the lock, and never changes after: readers that see it published need no lock.
class Event::Text {
 public:
  Text(std::string text, std::optional<std::string> state_key, std::optional<TextHeads> heads)
      : m_state_key(std::move(state_key)), m_heads(std::move(heads)), m_text(std::move(text)) {
    // The pointer aims into this very object. That holds because the mutex and atomics make Text
    // neither copyable nor movable, and m_heads is not assigned again once it has a value.
    if (m_heads) m_heads_ready.store(&*m_heads, std::memory_order_release);
  }
  const std::optional<std::string>& state_key() const { return m_state_key; }
  // The heads handed over, else read from the text on first use (a parse that builds no
  // tree); nothing once the tree is there (its readers answer then).
  const TextHeads* heads() const {
    // The acquire load pairs with the release stores, so a thread that sees the pointer also sees
    // the complete heads behind it.
    if (const TextHeads* h = m_heads_ready.load(std::memory_order_acquire)) return h;
    std::lock_guard g(m_mu);
    // Checked again under the lock, because another thread may have filled the heads while this
    // one waited.
    if (m_heads) return &*m_heads;
    // tree() has emptied m_text by now, so there is nothing left to scan. The null sends the
    // accessors to the tree.
    if (m_tree) return nullptr;
    m_heads = heads_of_text(m_text);
    if (!m_heads) return nullptr;
    m_heads_ready.store(&*m_heads, std::memory_order_release);
    return &*m_heads;
  }
  const Json& tree() const {
    if (const Json* t = m_ready.load(std::memory_order_acquire)) return *t;
    std::lock_guard g(m_mu);
    if (!m_tree) {
      m_tree = parse_json_text(m_text);
      // Swapping with a temporary frees the buffer, which clear() need not do. From here on m_text
      // is empty, so every reader of it must hold the lock and look at m_tree first.
      std::string().swap(m_text);  // the tree holds it all now
      m_ready.store(&*m_tree, std::memory_order_release);
    }
    return *m_tree;
  }
  const Json& peek(std::optional<Json>& scratch) const {
    if (const Json* t = m_ready.load(std::memory_order_acquire)) return *t;
    std::lock_guard g(m_mu);
    if (m_tree) return *m_tree;
    // Parsed while the lock is held, since a concurrent tree() could empty m_text halfway through.
    // The result belongs to the caller's scratch, and its reference lasts only as long as that.
    scratch = parse_json_text(m_text);
    return *scratch;
  }
  JsonView peek_view(JsonViewParser& parser) const {
    if (const Json* t = m_ready.load(std::memory_order_acquire)) return JsonView(*t);
    std::lock_guard g(m_mu);
    if (m_tree) return JsonView(*m_tree);
    JsonView v = parser.parse(m_text);
    if (!v.present()) return JsonView(null_json());  // as the tree of such a text
    if (!m_heads) {
      // Readers of the heads (the message handlers) need not parse the text again.
      m_heads = Event::heads_of(*v.simd());
      if (m_heads) m_heads_ready.store(&*m_heads, std::memory_order_release);
    }
    return v;
  }
  void append_to(std::string& out) const {
    // Needed even though this only reads: without it tree() could swap the text away during the
    // append.
    std::lock_guard g(m_mu);
    if (m_tree) {
      out += dump_json(*m_tree);
    } else {
      out += m_text;
    }
  }

 private:

  // Const and set at construction, so state_key() and is_state() read it without the lock.
  const std::optional<std::string> m_state_key;
  mutable std::optional<TextHeads> m_heads;
  // Null until m_heads is filled, then points at its value for good. m_ready does the same for
  // m_tree.
  mutable std::atomic<const TextHeads*> m_heads_ready{nullptr};
  // Guards m_heads, m_text and m_tree until their values are published.
  mutable std::mutex m_mu;
  mutable std::string m_text;
  mutable std::optional<Json> m_tree;
  mutable std::atomic<const Json*> m_ready{nullptr};
};

// What the tree's readers would answer for the top-level members (of duplicate keys the last
// counts, as in the tree; a timestamp above INT64_MAX wraps as the tree's signed read does).
std::optional<Event::TextHeads> Event::heads_of(const simdjson::dom::element& value) {
  namespace dom = simdjson::dom;
  dom::object obj;
  if (value.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  // Copies the string, because the parsed one lives in the parser's buffers and goes with its next
  // parse. A value of another type gives nothing, so a later non-string duplicate clears an
  // earlier string.
  auto str = [](dom::element e) -> std::optional<std::string> {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return std::string(s);
  };
  TextHeads h;
  for (auto field : obj) {
    const std::string_view key = field.key;
    if (key == "event_id") {
      h.event_id = str(field.value);
    } else if (key == "sender") {
      h.sender = str(field.value);
    } else if (key == "origin_server_ts") {
      const auto t = field.value.type();
      if (t == dom::element_type::INT64) {
        h.origin_server_ts = field.value.get_int64().value_unsafe();
      } else if (t == dom::element_type::UINT64) {
        // simdjson reports UINT64 only for values above INT64_MAX, so 9223372036854775808 comes
        // out as INT64_MIN.
        h.origin_server_ts = static_cast<int64_t>(field.value.get_uint64().value_unsafe());
      } else {
        // A float, string or other type counts as no timestamp, and also drops one read from an
        // earlier duplicate.
        h.origin_server_ts.reset();
      }
    } else if (key == "unsigned") {
      // Reset for each "unsigned" so that the last one decides: an object with "redacted_because"
      // followed by an empty object reads as not redacted.
      h.redacted = false;
      dom::object u;
      if (field.value.get_object().get(u) == simdjson::SUCCESS)
        for (auto f : u)
          if (f.key == "redacted_because") h.redacted = f.value.type() == dom::element_type::OBJECT;
    }
  }
  return h;
}

namespace {
std::optional<Event::TextHeads> heads_of_text(std::string_view text) {
  thread_local simdjson::dom::parser parser;  // event texts are small: its buffers stay small
  simdjson::dom::element root;
  // The last argument lets simdjson copy the text into a padded buffer of its own, as the string
  // view promises no padding. Reusing the parser is fine because heads_of() copies what it keeps.
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  return Event::heads_of(root);
}
}  // namespace

namespace {
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}
}  // namespace

Result<Event> Event::from_json(Json raw) {
  if (!raw.is_object()) return Error(ErrorKind::Parse, fmt::format("event: a {}, not an object", raw.type_name()));
  // Taken out before raw is moved into the event.
  auto type = string_member(raw, "type");
  if (!type) return Error(ErrorKind::Parse, "event: no string \"type\"");
  return Event(std::move(raw), std::move(*type));
}

Event Event::from_checked_text(std::string type, std::optional<std::string> state_key, std::string text,
                               std::optional<TextHeads> heads) {
  // m_raw stays null here. The accessors tell the two forms apart by whether m_text is set.
  Event ev(Json(), std::move(type));
  ev.m_text = std::make_shared<const Text>(std::move(text), std::move(state_key), std::move(heads));
  return ev;
}

const Json& Event::text_tree() const { return m_text->tree(); }

const Event::TextHeads* Event::heads() const { return m_text ? m_text->heads() : nullptr; }

std::optional<std::string> Event::event_id() const {
  // Once heads exist their answer is final: an empty event_id means the member is missing or no
  // string, and no tree is built to look again.
  if (const TextHeads* h = heads()) return h->event_id;
  return string_member(json(), "event_id");
}

std::optional<std::string> Event::sender() const {
  if (const TextHeads* h = heads()) return h->sender;
  return string_member(json(), "sender");
}

std::optional<int64_t> Event::origin_server_ts() const {
  if (const TextHeads* h = heads()) return h->origin_server_ts;
  return int_member(json(), "origin_server_ts");
}

bool Event::is_redacted() const {
  if (const TextHeads* h = heads()) return h->redacted;
  return event_is_redacted(json());
}

std::optional<std::string> Event::state_key() const {
  if (m_text) return m_text->state_key();
  return string_member(m_raw, "state_key");
}

bool Event::is_state() const {
  if (m_text) return m_text->state_key().has_value();
  const Json* key = member(m_raw, "state_key");
  return key != nullptr && key->is_string();
}

void Event::append_json_text(std::string& out) const {
  if (m_text) {
    m_text->append_to(out);
  } else {
    out += dump_json(m_raw);
  }
}

const Json& Event::peek_json(std::optional<Json>& scratch) const { return m_text ? m_text->peek(scratch) : m_raw; }

JsonView Event::peek_view(JsonViewParser& parser) const {
  return m_text ? m_text->peek_view(parser) : JsonView(m_raw);
}

std::string_view to_string(RoomKeyOrigin origin) {
  switch (origin) {
    case RoomKeyOrigin::Direct: return "direct";
    case RoomKeyOrigin::Forwarded: return "forwarded";
    case RoomKeyOrigin::Backup: return "backup";
    case RoomKeyOrigin::Import: return "import";
  }
  return "direct";
}

std::string_view to_string(SenderTrust trust) {
  switch (trust) {
    case SenderTrust::Authenticated: return "authenticated";
    case SenderTrust::Unauthenticated: return "unauthenticated";
    case SenderTrust::UnknownDevice: return "unknown_device";
  }
  return "unknown_device";
}

const Json& event_content(const Json& event) {
  const Json* c = object_member(event, "content");
  // The fallback is a shared static, so the returned reference is valid in both cases.
  return c ? *c : empty_object();
}

bool event_is_redacted(const Json& event) {
  const Json* u = object_member(event, "unsigned");
  return u && object_member(*u, "redacted_because") != nullptr;
}

const Json& Event::content() const { return event_content(json()); }

const Json& Event::unsigned_data() const {
  const Json* u = object_member(json(), "unsigned");
  return u ? *u : empty_object();
}

std::vector<Event> parse_events(const Json* array, size_t* skipped) {
  std::vector<Event> out;
  if (skipped) *skipped = 0;
  if (array == nullptr || !array->is_array()) return out;
  out.reserve(array->size());
  for (const Json& item : *array) {
    // Copies the element, so the events do not depend on the array afterwards.
    auto ev = Event::from_json(item);
    if (ev)
      out.push_back(std::move(ev).value());
    else if (skipped)
      ++*skipped;
  }
  return out;
}

}  // namespace mvx::matrix
