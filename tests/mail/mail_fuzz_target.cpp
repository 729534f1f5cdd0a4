// Fuzz target: list pages and row patches as the UI sends them, through the payload readers
// into the cache (an in-memory database under a key), then read back. The first byte picks
// the operation and the account; the rest is the payload ("IDS\nPATCH" for a patch, "IDS" for
// a local removal).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mail/mail_cache.h"
#include "mail/mail_page_reader.h"
#include "mail/mail_patch.h"
#include "mail/mail_records.h"
#include "mail/mail_rows.h"

namespace {

using namespace mvx::mail;

constexpr int kRunsPerCache = 2000;
const std::filesystem::path kDb = ":memory:";

MailCache& cache() {
  static std::unique_ptr<MailCache> current;
  static int runs = 0;
  if (!current || ++runs % kRunsPerCache == 0) {
    current = std::make_unique<MailCache>();
    MailCache::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    current->set_key(key);
  }
  return *current;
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
      (void)upsert_list(ctx, c, kDb, account, gen, rest);
      if (auto page = read_upsert_list_payload(rest); page.ok()) folder = page->folder;
      break;
    }
    case 1: {
      const size_t nl = rest.find('\n');
      auto ids = read_id_list(rest.substr(0, nl));
      auto patch = read_row_patch(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
      if (ids.ok() && patch.ok()) {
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
