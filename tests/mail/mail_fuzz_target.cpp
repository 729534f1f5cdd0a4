// Fuzz target: list pages and row patches as the UI sends them, through the payload readers
// into the cache (an in-memory database under a key), then read back: every row a page wrote
// lists as the page gave it. The first byte picks
// the operation and the account; the rest is the payload ("IDS\nPATCH" for a patch, "IDS" for
// a local removal).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_reached.h"
#include "mail/mail_cache.h"
#include "mail/mail_page_reader.h"
#include "mail/mail_patch.h"
#include "mail/mail_records.h"
#include "mail/mail_rows.h"

namespace {

using namespace mvx::mail;

constexpr int kRunsPerCache = 2000;
const mvx::testutil::fuzz::MustReach kRowReadBack("a row of a page read back as written");
const std::filesystem::path kDb = ":memory:";

// Ids a patch hid: the lists leave such a row out for a while, also after a page lists it again.
std::set<std::string>& hidden_ids() {
  static auto* ids = new std::set<std::string>();
  return *ids;
}

MailCache& cache() {
  static std::unique_ptr<MailCache> current;
  static int runs = 0;
  if (!current || ++runs % kRunsPerCache == 0) {
    hidden_ids().clear();
    current = std::make_unique<MailCache>();
    MailCache::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    current->set_key(key);
  }
  return *current;
}

// Every row of a page the cache took reads back from the folder's list as the page gave it
// (the last item of an account and id counting), unless a patch hid its id.
void check_read_back(const mvx::Context& ctx, MailCache& c, const std::string& account, const UpsertListPayload& page) {
  std::map<std::pair<std::string, std::string>, const ListItemIn*> last;
  for (const auto& it : page.items)
    last[{it.account_id && !it.account_id->empty() ? *it.account_id : account, it.id}] = &it;
  auto rows = get_list(ctx, c, kDb, "", page.folder, 1 << 20, 0);
  if (!rows.ok()) __builtin_trap();
  std::map<std::pair<std::string, std::string>, const MailRowOut*> listed;
  for (const auto& r : *rows) listed[{r.account_id.value_or(""), r.id}] = &r;
  for (const auto& [key, it] : last) {
    if (c.is_removed(key.first) || hidden_ids().contains(key.second)) continue;
    auto found = listed.find(key);
    if (found == listed.end()) __builtin_trap();  // a row the page wrote is not listed
    const MailRowOut& r = *found->second;
    auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    const bool same = r.conversation_id == it->conversation_id && text(r.subject) == text(it->subject) &&
                      r.from.name == (it->from ? text(it->from->name) : "") &&
                      r.from.email == (it->from ? text(it->from->email) : "") && text(r.preview) == text(it->preview) &&
                      r.ts == it->ts && r.is_read == it->is_read && r.flagged == it->flagged &&
                      r.has_attachments == it->has_attachments;
    if (!same) __builtin_trap();  // a row reads back other than the page gave it
    kRowReadBack.hit();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  MailCache& c = cache();
  const auto ctx = mvx::Context::background().with_timeout(std::chrono::seconds(10));
  static const char* const kAccounts[] = {"acc", "other", ""};
  const std::string account = kAccounts[(data[0] >> 2) % 3];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint64_t gen = c.epoch();
  std::string folder = "inbox";
  switch (data[0] & 3) {
    case 0: {
      // Whatever the quick reader reads, the strict reader reads the same.
      if (auto quick = read_plain_upsert_list(rest)) {
        auto strict = read_upsert_list_payload_strict(rest);
        if (!strict.ok() || strict->folder != quick->folder || strict->items.size() != quick->items.size()) __builtin_trap();
        for (size_t i = 0; i < quick->items.size(); ++i) {
          const ListItemIn& q = quick->items[i];
          const ListItemIn& s = strict->items[i];
          const bool same_from = q.from.has_value() == s.from.has_value() &&
                                 (!q.from || (q.from->name == s.from->name && q.from->email == s.from->email));
          if (q.id != s.id || q.account_id != s.account_id || q.conversation_id != s.conversation_id ||
              q.subject != s.subject || !same_from || q.preview != s.preview || q.ts != s.ts || q.is_read != s.is_read ||
              q.flagged != s.flagged || q.has_attachments != s.has_attachments || q.sort_key != s.sort_key)
            __builtin_trap();
        }
      }
      auto saved = upsert_list(ctx, c, kDb, account, gen, rest);
      if (auto page = read_upsert_list_payload(rest); page.ok()) {
        folder = page->folder;
        if (saved.ok() && saved->saved) check_read_back(ctx, c, account, *page);
      }
      break;
    }
    case 1: {
      const size_t nl = rest.find('\n');
      auto ids = read_id_list(rest.substr(0, nl));
      auto patch = read_row_patch(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
      if (ids.ok() && patch.ok()) {
        if (patch->kind == RowPatch::Kind::Hide) hidden_ids().insert(ids->begin(), ids->end());
        (void)patch_rows(ctx, c, kDb, account, *ids, *patch, gen);
        if (patch->kind == RowPatch::Kind::Move) folder = patch->folder;
      }
      break;
    }
    case 2:
      (void)remove_local(ctx, c, kDb, account, rest, std::nullopt, std::string("sent"), gen);
      break;
    default:
      (void)read_folder_sync_patch(rest);
      break;
  }
  if (auto rows = get_list(ctx, c, kDb, account, folder, 50, 0); rows.ok())
    for (const auto& r : *rows) (void)to_list_item(r).dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)get_thread(ctx, c, kDb, account, "c1");
  return 0;
}
