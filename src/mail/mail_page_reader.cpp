#include "mail/mail_page_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace mvx::mail {

namespace {

namespace dom = simdjson::dom;

// An object's keys, checked for a repeat. Rows have about ten keys: compared pairwise from a
// small array; a larger object is sorted. Kept out of line: plain_value recurses as deep as
// the text nests, and this frame must not be part of each level.
[[gnu::noinline]] bool keys_unique(dom::object obj) {
  constexpr size_t kSmall = 16;
  std::array<std::string_view, kSmall> small{};
  std::vector<std::string_view> large;
  size_t n = 0;
  for (auto field : obj) {
    if (n < kSmall) {
      small[n] = field.key;
    } else {
      if (large.empty()) large.assign(small.begin(), small.end());
      large.push_back(field.key);
    }
    ++n;
  }
  if (n <= kSmall) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (small[i] == small[j]) return false;
    return true;
  }
  std::sort(large.begin(), large.end());
  return std::adjacent_find(large.begin(), large.end()) == large.end();
}

// A value the page does not read: only its objects' keys matter (a repeat anywhere refuses the
// whole text).
bool plain_value(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    if (!keys_unique(obj)) return false;
    for (auto field : obj)
      if (!plain_value(field.value)) return false;
    return true;
  }
  dom::array arr;
  if (e.get_array().get(arr) == simdjson::SUCCESS) {
    for (dom::element child : arr)
      if (!plain_value(child)) return false;
  }
  return true;
}

bool read_text(dom::element e, std::string& out) {
  if (e.type() != dom::element_type::STRING) return false;
  out.assign(e.get_string().value_unsafe());
  return true;
}

// Text or null.
bool read_opt_text(dom::element e, std::optional<std::string>& out) {
  if (e.type() == dom::element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  if (e.type() != dom::element_type::STRING) return false;
  out.emplace(e.get_string().value_unsafe());
  return true;
}

bool read_bool(dom::element e, bool& out) {
  if (e.type() != dom::element_type::BOOL) return false;
  out = e.get_bool().value_unsafe();
  return true;
}

bool read_addr(dom::element e, std::optional<AddrIn>& out) {
  if (e.type() == dom::element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS || !keys_unique(obj)) return false;
  AddrIn a;
  for (auto field : obj) {
    bool ok = true;
    if (field.key == "name") {
      ok = read_opt_text(field.value, a.name);
    } else if (field.key == "email") {
      ok = read_opt_text(field.value, a.email);
    } else {
      ok = plain_value(field.value);
    }
    if (!ok) return false;
  }
  out = std::move(a);
  return true;
}

bool read_item(dom::element e, ListItemIn& it) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS || !keys_unique(obj)) return false;
  bool have_id = false;
  for (auto field : obj) {
    const std::string_view key = field.key;
    const dom::element v = field.value;
    bool ok = true;
    if (key == "id") {
      ok = have_id = read_text(v, it.id);
    } else if (key == "account_id") {
      ok = read_opt_text(v, it.account_id);
    } else if (key == "conversation_id") {
      ok = read_opt_text(v, it.conversation_id);
    } else if (key == "subject") {
      ok = read_opt_text(v, it.subject);
    } else if (key == "from") {
      ok = read_addr(v, it.from);
    } else if (key == "preview") {
      ok = read_opt_text(v, it.preview);
    } else if (key == "ts") {
      ok = read_opt_text(v, it.ts);
    } else if (key == "is_read") {
      ok = read_bool(v, it.is_read);
    } else if (key == "flagged") {
      ok = read_bool(v, it.flagged);
    } else if (key == "has_attachments") {
      ok = read_bool(v, it.has_attachments);
    } else if (key == "sort_key") {
      // The parser keeps integers above the signed range as unsigned: those, and numbers
      // with a fraction or an exponent, are the strict reader's to refuse.
      if (v.type() == dom::element_type::NULL_VALUE) {
        it.sort_key.reset();
      } else if (v.type() == dom::element_type::INT64) {
        it.sort_key = v.get_int64().value_unsafe();
      } else {
        ok = false;
      }
    } else {
      ok = plain_value(v);
    }
    if (!ok) return false;
  }
  return have_id;
}

struct KeptParser {
  std::mutex mu;
  dom::parser parser;
};

KeptParser& kept_parser() {
  static KeptParser kept;
  return kept;
}

}  // namespace

void release_kept_page_parser() {
  KeptParser& kept = kept_parser();
  std::lock_guard g(kept.mu);
  kept.parser = dom::parser();
}

std::optional<UpsertListPayload> read_plain_upsert_list(std::string_view text) {
  // One parser for the process for pages of a usual size, kept with its buffers (a page of
  // 1,000 rows is half a megabyte; fresh buffers for it are several megabytes to allocate and
  // fault in); a larger text, or a page read while another one is, gets its own for the call.
  // One kept parser, not one per thread: the pool's threads would each keep its buffers.
  constexpr size_t kKeptParserBytes = 2 << 20;
  KeptParser& kept = kept_parser();
  std::unique_lock lock(kept.mu, std::defer_lock);
  dom::parser own;
  dom::parser& parser = text.size() <= kKeptParserBytes && lock.try_lock() ? kept.parser : own;
  dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS || !keys_unique(obj)) return std::nullopt;
  UpsertListPayload page;
  bool have_folder = false, have_items = false;
  for (auto field : obj) {
    bool ok = true;
    if (field.key == "folder") {
      ok = have_folder = read_text(field.value, page.folder);
    } else if (field.key == "items") {
      dom::array items;
      if (field.value.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
      page.items.reserve(items.size());
      for (dom::element item : items) {
        ListItemIn it;
        if (!read_item(item, it)) return std::nullopt;
        page.items.push_back(std::move(it));
      }
      have_items = true;
    } else {
      ok = plain_value(field.value);
    }
    if (!ok) return std::nullopt;
  }
  if (!have_folder || !have_items) return std::nullopt;
  return page;
}

}  // namespace mvx::mail
