/*
 * Turns JSON texts into typed records and typed records back into JSON. On the way in,
 * parse_strict drives a StrictBuilder that builds the whole value, then Fields looks up keys,
 * checks their types and words the errors while the read functions fill plain structs that keep no
 * reference to the parsed value. Reading stops at the first problem, so a caller gets a full
 * record or an error. On the way out, the to_ functions assign keys to an ordered object, so the
 * sequence of the assignments is the sequence of the keys in the answer.
 */
#include "mail/mail_records.h"

#include "mail/mail_page_reader.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>

namespace mvx::mail {

namespace {

// Builds the parsed value as the library's own DOM builder does, and notes the first key
// that repeats within one object (the library would keep only the last value). Each key is
// looked up once, when its slot is made, so the check costs no extra search.
class StrictBuilder {
  // The eleven keys that read_item looks up fit with one slot to spare. A larger object still
  // works, its vector just grows.
  static constexpr size_t kObjectReserve = 12;

 public:
  // The builder writes straight into the caller's value, which must outlive it.
  explicit StrictBuilder(Json& root) : m_root(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  // The size argument is ignored, since a text parser cannot know the member count at the opening
  // brace.
  bool start_object(std::size_t) {
    Json* obj = place(Json::object());
    // Room for a list row's keys up front: the object's vector would otherwise grow by
    // copying its members (their keys are const), several times per row.
    obj->get_ref<Json::object_t&>().reserve(kObjectReserve);
    m_open.push_back(obj);
    return true;
  }
  // Makes the slot with a null value that the next place() overwrites. In {"a":1,"a":2} the second
  // emplace finds the old slot, so `fresh` is false, "a" is noted and the slot ends up holding 2.
  // Parsing goes on regardless, and parse_strict refuses the text afterwards.
  bool key(Json::string_t& k) {
    auto& obj = m_open.back()->get_ref<Json::object_t&>();
    auto [it, fresh] = obj.emplace(k, nullptr);
    if (!fresh && !m_duplicate) m_duplicate = k;
    // Taken anew for each key, because adding a member may move the object's storage and a closed
    // child object leaves the pointer on its own last slot.
    m_slot = &it->second;
    return true;
  }
  bool end_object() {
    m_open.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    m_open.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    m_open.pop_back();
    return true;
  }
  // Returning false stops the parser and makes sax_parse return false, which is how parse_strict
  // knows to look at the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    m_error = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return m_error; }
  const std::optional<std::string>& duplicate() const { return m_duplicate; }

 private:
  // Stores `v` where the next value goes: the root, the end of the open array or the slot of
  // the last key of the open object. Pointers into open containers stay valid: nothing is
  // added to a container while one of its children is open.
  Json* place(Json v) {
    // Nothing is open only for the outermost value, so a lone scalar such as 5 lands here too.
    if (m_open.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Json& top = *m_open.back();
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    *m_slot = std::move(v);
    // An object is open, and the parser reports a key before each member's value, so the slot has
    // been set by key().
    return m_slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  Json& m_root;
  std::vector<Json*> m_open;  // the arrays and objects being filled, innermost last
  Json* m_slot = nullptr;     // the value of the open object's last key
  std::optional<std::string> m_duplicate;
  std::optional<std::string> m_error;
};

// Words a value for the "invalid type" errors. Scalars show their content and containers only
// their kind: the text "5" gives string "5" with its quotes, the number 5 gives integer `5`, and
// [1,2] gives sequence.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return v.type_name();
  }
}

// Reads the keys of one JSON object as the fields of a named record.
class Fields {
 public:
  // Keeps a reference to the object, so the parsed value must outlive the Fields. It does not
  // check that the value is an object; of() does, and read_row_patch calls this directly only
  // after of() has passed.
  Fields(const Json& obj, std::string record) : m_obj(obj), m_record(std::move(record)) {}

  static Result<Fields> of(const Json& v, std::string record) {
    if (!v.is_object()) return make_error(fmt::format("invalid type: {}, expected {}", describe(v), record));
    return Fields(v, std::move(record));
  }

  // Returns null only for an absent key. A key holding JSON null gives a pointer to that null
  // value, which lets callers treat the two cases differently.
  const Json* find(std::string_view key) const {
    auto it = m_obj.find(std::string(key));
    return it == m_obj.end() ? nullptr : &*it;
  }

  Error missing(std::string_view key) const { return make_error(fmt::format("missing field `{}` in {}", key, m_record)); }
  Error wrong(std::string_view key, const Json& v, std::string_view expected) const {
    return make_error(fmt::format("invalid type: {}, expected {} for field `{}` in {}", describe(v), expected, key, m_record));
  }

  // JSON null counts as a wrong type here, not as a missing field. An empty string is accepted.
  Result<std::string> req_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return wrong(key, *v, "a string");
    return v->get<std::string>();
  }
  // Text or null, absent meaning null.
  Result<std::optional<std::string>> opt_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrong(key, *v, "a string");
    return std::optional<std::string>(v->get<std::string>());
  }
  // A boolean that may be absent (false) but not null.
  Result<bool> bool_or_false(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    return v->get<bool>();
  }
  Result<bool> req_bool(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    return v->get<bool>();
  }
  // Unlike bool_or_false, this keeps "not given" apart from false, and null is allowed.
  Result<std::optional<bool>> opt_bool(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    return std::optional<bool>(v->get<bool>());
  }
  // A signed 64-bit integer or null, absent meaning null.
  Result<std::optional<int64_t>> opt_int(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<int64_t>{};
    // Must come before the is_number_integer test, which is true for unsigned values as well. The
    // parser stores integers without a minus sign as unsigned, and reading 9223372036854775808 as
    // int64_t would turn it negative, so it is refused here.
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return make_error(fmt::format("invalid value: integer `{}`, expected i64 for field `{}` in {}", v->dump(), key, m_record));
      return std::optional<int64_t>(static_cast<int64_t>(v->get<uint64_t>()));
    }
    // What is left is a negative integer or a wrong type. 5.0 is stored as a float and is refused,
    // although it has no fractional part.
    if (!v->is_number_integer()) return wrong(key, *v, "i64");
    return std::optional<int64_t>(v->get<int64_t>());
  }
  // Refuses any key outside `known`.
  Status only(std::initializer_list<std::string_view> known) const {
    // Walks the object in text order, so the first unknown key is the one reported.
    for (auto it = m_obj.begin(); it != m_obj.end(); ++it) {
      bool ok = false;
      for (auto k : known) ok = ok || it.key() == k;
      if (!ok) return make_error(fmt::format("unknown field `{}` in {}", it.key(), m_record));
    }
    return ok_status();
  }

 private:
  const Json& m_obj;
  std::string m_record;
};

// Both parts are optional, so {} gives an address with neither set. Anything but an object is an
// error, which is why read_item filters out null first.
Result<AddrIn> read_addr(const Json& v) {
  auto f = MVX_TRY(Fields::of(v, "struct AddrIn"));
  AddrIn a;
  a.name = MVX_TRY(f.opt_text("name"));
  a.email = MVX_TRY(f.opt_text("email"));
  return a;
}

// Only `id` is required. The fields are read in the order below, so with several bad ones the
// first in this order is reported, whatever their order in the text.
Result<ListItemIn> read_item(const Json& v) {
  auto f = MVX_TRY(Fields::of(v, "struct ListItemIn"));
  ListItemIn it;
  it.id = MVX_TRY(f.req_string("id"));
  it.account_id = MVX_TRY(f.opt_text("account_id"));
  it.conversation_id = MVX_TRY(f.opt_text("conversation_id"));
  it.subject = MVX_TRY(f.opt_text("subject"));
  // A null `from` is treated as absent. Any other value that is not an object fails in read_addr.
  if (const Json* from = f.find("from"); from && !from->is_null()) it.from = MVX_TRY(read_addr(*from));
  it.preview = MVX_TRY(f.opt_text("preview"));
  it.ts = MVX_TRY(f.opt_text("ts"));
  it.is_read = MVX_TRY(f.bool_or_false("is_read"));
  it.flagged = MVX_TRY(f.bool_or_false("flagged"));
  it.has_attachments = MVX_TRY(f.bool_or_false("has_attachments"));
  it.sort_key = MVX_TRY(f.opt_int("sort_key"));
  return it;
}

// Only an unset value becomes null; an empty string stays "".
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys every row record shares, up to `flagged`, then account_id and conversation_id.
void put_row_head(Json& out, const MailRowOut& r) {
  // A missing subject or preview is answered as "", while a missing ts or conversation_id is
  // answered as null.
  out["subject"] = r.subject.value_or("");
  out["from"] = to_json(r.from);
  out["preview"] = r.preview.value_or("");
  out["ts"] = or_null(r.ts);
  out["is_read"] = r.is_read;
  out["has_attachments"] = r.has_attachments;
  out["flagged"] = r.flagged;
  // An empty account id is left out just like an unset one, so a reader never sees "" under this
  // key.
  if (r.account_id && !r.account_id->empty()) out["account_id"] = *r.account_id;
  out["conversation_id"] = or_null(r.conversation_id);
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  Json value;
  StrictBuilder builder(value);
  // The syntax error is tested before the repeated key: a text that repeats "a" and then breaks
  // off reports the parse error. By default sax_parse also refuses anything but whitespace after
  // the value.
  if (!Json::sax_parse(text.begin(), text.end(), &builder))
    return Error(ErrorKind::Parse, builder.error().value_or("parse error"));
  if (builder.duplicate()) return Error(ErrorKind::Parse, fmt::format("duplicate field `{}`", *builder.duplicate()));
  return value;
}

Result<UpsertListPayload> read_upsert_list_payload(std::string_view text) {
  // A page taken here is not checked again, so the quick reader may accept only what the strict
  // one would read to the same records. When it gives nothing, the strict reader starts over from
  // the beginning of the text.
  if (auto page = read_plain_upsert_list(text)) return std::move(*page);
  return read_upsert_list_payload_strict(text);
}

Result<UpsertListPayload> read_upsert_list_payload_strict(std::string_view text) {
  const Json v = MVX_TRY(parse_strict(text));
  auto f = MVX_TRY(Fields::of(v, "struct UpsertListPayload"));
  UpsertListPayload p;
  p.folder = MVX_TRY(f.req_string("folder"));
  // An empty array is accepted and gives a payload without items, which upsert_list answers with
  // the reason "empty".
  const Json* items = f.find("items");
  if (!items) return f.missing("items");
  if (!items->is_array()) return f.wrong("items", *items, "a sequence");
  p.items.reserve(items->size());
  // One bad row fails the whole page; no rows are skipped.
  for (const auto& item : *items) p.items.push_back(MVX_TRY(read_item(item)));
  return p;
}

// Reads `kind` first, then looks at the same object again through a second Fields whose name puts
// the variant into the error texts. {"kind":"read","value":true} gives Kind::Read with value true,
// while {"kind":"hide","value":true} is refused for its unknown field `value`.
Result<RowPatch> read_row_patch(std::string_view text) {
  const Json v = MVX_TRY(parse_strict(text));
  auto f = MVX_TRY(Fields::of(v, "internally tagged enum RowPatch"));
  const Json* kind = f.find("kind");
  if (!kind) return make_error("missing field `kind` in internally tagged enum RowPatch");
  if (!kind->is_string()) return f.wrong("kind", *kind, "variant identifier");
  const std::string k = kind->get<std::string>();
  RowPatch p;
  if (k == "read" || k == "flagged") {
    Fields variant(v, k == "read" ? "struct variant RowPatch::Read" : "struct variant RowPatch::Flagged");
    // The tag is part of the object being checked, so "kind" has to be in each list. Unknown keys
    // are refused before the value is read.
    MVX_TRY(variant.only({"kind", "value"}));
    p.kind = k == "read" ? RowPatch::Kind::Read : RowPatch::Kind::Flagged;
    p.value = MVX_TRY(variant.req_bool("value"));
  } else if (k == "hide" || k == "unhide") {
    Fields variant(v, k == "hide" ? "struct variant RowPatch::Hide" : "struct variant RowPatch::Unhide");
    MVX_TRY(variant.only({"kind"}));
    p.kind = k == "hide" ? RowPatch::Kind::Hide : RowPatch::Kind::Unhide;
  } else if (k == "move") {
    Fields variant(v, "struct variant RowPatch::Move");
    MVX_TRY(variant.only({"kind", "folder"}));
    p.kind = RowPatch::Kind::Move;
    p.folder = MVX_TRY(variant.req_string("folder"));
  } else {
    // Kinds are compared exactly, so "Read" ends here as well.
    return make_error(fmt::format(
        "unknown variant `{}`, expected one of `read`, `flagged`, `hide`, `unhide`, `move` (variant identifier of "
        "internally tagged enum RowPatch)",
        k));
  }
  return p;
}

// Every field is optional, so {} is a valid patch with nothing set. Null and absent both leave a
// field unset, which stays distinct from 0 and false.
Result<FolderSyncPatch> read_folder_sync_patch(std::string_view text) {
  const Json v = MVX_TRY(parse_strict(text));
  auto f = MVX_TRY(Fields::of(v, "struct FolderSyncPatch"));
  MVX_TRY(f.only({"walked", "walked_at_least", "total", "complete", "reopen", "started_at"}));
  FolderSyncPatch p;
  p.walked = MVX_TRY(f.opt_int("walked"));
  p.walked_at_least = MVX_TRY(f.opt_int("walked_at_least"));
  p.total = MVX_TRY(f.opt_int("total"));
  p.complete = MVX_TRY(f.opt_bool("complete"));
  p.reopen = MVX_TRY(f.opt_bool("reopen"));
  p.started_at = MVX_TRY(f.opt_int("started_at"));
  return p;
}

// Ids keep their order and repeats, and an empty array gives an empty list. One element that is
// not a string fails the whole read.
Result<std::vector<std::string>> read_id_list(std::string_view text) {
  const Json v = MVX_TRY(parse_strict(text));
  if (!v.is_array()) return make_error(fmt::format("invalid type: {}, expected a sequence of strings", describe(v)));
  std::vector<std::string> ids;
  ids.reserve(v.size());
  for (const auto& id : v) {
    if (!id.is_string()) return make_error(fmt::format("invalid type: {}, expected a string", describe(id)));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::string_view reason_text(UpsertReason r) {
  switch (r) {
    case UpsertReason::Ok: return "ok";
    case UpsertReason::Empty: return "empty";
    case UpsertReason::Stale: return "stale";
    case UpsertReason::Removed: return "removed";
    case UpsertReason::Off: return "off";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler
  // that warns about unhandled enumerators can point out a new one.
  return "stale";
}

std::string_view settle_text(SettleOutcome o) {
  switch (o) {
    case SettleOutcome::Kept: return "kept";
    case SettleOutcome::Dropped: return "dropped";
    case SettleOutcome::Absent: return "absent";
    case SettleOutcome::Stale: return "stale";
  }
  return "stale";
}

// Differs from settle_text only in the capital letter, so a new outcome needs an entry in both.
std::string_view settle_name(SettleOutcome o) {
  switch (o) {
    case SettleOutcome::Kept: return "Kept";
    case SettleOutcome::Dropped: return "Dropped";
    case SettleOutcome::Absent: return "Absent";
    case SettleOutcome::Stale: return "Stale";
  }
  return "Stale";
}

Json to_json(const UpsertListOut& o) {
  Json out = Json::object();
  out["saved"] = o.saved;
  out["reason"] = reason_text(o.reason);
  // Null has two meanings that `prev_known` tells apart: with true, none of the page's cached rows
  // had a sort key; with false, upsert_list could not read the earlier state.
  out["prev_max_ord"] = or_null(o.prev_max_ord);
  out["prev_known"] = o.prev_known;
  out["moved"] = o.moved;
  return out;
}

// The answer is a bare JSON string, not an object.
Json to_json(SettleOutcome o) { return Json(settle_text(o)); }

Json to_json(const AddrOut& a) {
  Json out = Json::object();
  out["name"] = a.name;
  out["email"] = a.email;
  return out;
}

// Writes neither folder nor sort_key; get_list's query does not select them.
Json to_list_item(const MailRowOut& r) {
  Json out = Json::object();
  out["id"] = r.id;
  put_row_head(out, r);
  return out;
}

// The folder goes in before the shared head because key order follows assignment order. The sort
// key is answered under the name received_at_ms, null when the row has none.
Json to_feed_row(const MailRowOut& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["folder"] = r.folder.value_or("");
  put_row_head(out, r);
  out["received_at_ms"] = or_null(r.sort_key);
  return out;
}

Json to_thread_item(const MailRowOut& r) {
  Json out = Json::object();
  out["id"] = r.id;
  // The fallback differs from the feed's "". Rows from get_thread do not need it, as its query
  // selects only folders 'inbox' and 'sent'.
  out["folder"] = r.folder.value_or("inbox");
  put_row_head(out, r);
  return out;
}

// With `ok` false the rows are ignored and "rows" is still written, as an empty array, so a reader
// can loop over it in both cases.
Json feed_window_json(bool ok, const std::vector<MailRowOut>& rows) {
  Json out = Json::object();
  out["ok"] = ok;
  Json list = Json::array();
  if (ok)
    for (const auto& r : rows) list.push_back(to_feed_row(r));
  out["rows"] = std::move(list);
  return out;
}

Json to_json(const PatchRowsOut& o) {
  Json out = Json::object();
  out["applied"] = o.applied;
  out["affected"] = o.affected;
  out["folder"] = o.folder;
  return out;
}

Json to_json(const EraseFolderOut& o) {
  Json out = Json::object();
  out["applied"] = o.applied;
  out["erased"] = o.erased;
  out["kept_fresh"] = o.kept_fresh;
  return out;
}

// `total` and `min_ord` may be unknown and are then null; `walked` is a plain number, so 0 is
// written as 0.
Json to_json(const FolderSyncOut& o) {
  Json out = Json::object();
  out["walked"] = o.walked;
  out["total"] = or_null(o.total);
  out["complete"] = o.complete;
  out["covered"] = o.covered;
  out["has_rows"] = o.has_rows;
  out["min_ord"] = or_null(o.min_ord);
  return out;
}

// Both lists are written even when empty, as [], and keep the order of the candidates. An unknown
// sort key or size becomes null, not 0.
Json to_json(const PrefetchCandidates& o) {
  Json out = Json::object();
  Json bodies = Json::array();
  for (const auto& b : o.bodies) {
    Json j = Json::object();
    j["id"] = b.id;
    j["sort_key"] = or_null(b.sort_key);
    j["known_bytes"] = or_null(b.known_bytes);
    bodies.push_back(std::move(j));
  }
  Json atts = Json::array();
  for (const auto& a : o.atts) {
    Json j = Json::object();
    j["id"] = a.id;
    j["sort_key"] = or_null(a.sort_key);
    j["cached"] = a.cached;
    // This is a string field, so it goes out as one JSON string even if its text is itself JSON,
    // while `cached` above becomes an array of numbers.
    j["atts"] = a.atts;
    atts.push_back(std::move(j));
  }
  out["bodies"] = std::move(bodies);
  out["atts"] = std::move(atts);
  out["att_window"] = o.att_window;
  out["att_end"] = o.att_end;
  return out;
}

}  // namespace mvx::mail
