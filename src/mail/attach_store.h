// The attachment cache's database side: the look-up of a cached file and the stores of a
// downloaded one (a cached file with its `attachments` row, or the one oversize file).
//
//   auto hit = MVX_TRY(get_cached_attachment(ctx, cache, db, acc, mail, idx, background));
//   if (!hit) path = MVX_TRY(put_attachment_file(ctx, cache, db, dir, {acc, mail, idx, name}, part, size, gen, bg));
//
// A store encrypts the plain download into a sealed working file ("dl-*-sealed.part")
// before it asks for the Write lane, so a large attachment never holds the database; under
// the lane it checks the epoch and the removed accounts, moves the sealed file into its final
// name (one rename) and records it. The download part is deleted as soon as it is sealed, and
// every failing path removes what it made. A crash leaves at most a working file (removed by
// the session sweep) or a file no row names yet (removed by sweep_unreferenced): never a row
// without its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kNoKeyToStore = "mail-cache off (нет ключа) — вложение не кэшируем";

struct CachedFile {
  std::string path;  // as recorded in `attachments.path`
  int64_t size = 0;
};

// Which attachment a store is for.
struct AttachmentKey {
  std::string account;
  std::string mail_id;
  int64_t idx = 0;
  std::string name;  // as the backend names it (gives the extension)
};

// The recorded file of the attachment when the row is not reserved for eviction and its file
// exists; a foreground look-up stamps `opened_at`. On the Read lane.
Result<std::optional<CachedFile>> get_cached_attachment(const Context& ctx, MailCache& cache,
                                                        const std::filesystem::path& db_path, const std::string& account,
                                                        const std::string& mail_id, int64_t idx, bool background);

// Encrypts the download `part` (deleted in every case) into the attachment directory under
// attach_filename and records it; answers the recorded path, "stale" (account removed, epoch
// moved, or the file is being evicted right now), the no-key text, or an error text.
Result<std::string> put_attachment_file(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                        const std::filesystem::path& attach_dir, const AttachmentKey& key,
                                        const std::filesystem::path& part, int64_t downloaded, uint64_t gen,
                                        bool background);

// Encrypts the download `part` (deleted in every case) as the one file of "oversize"; no row.
Result<std::string> put_oversize_file(const Context& ctx, MailCache& cache, const std::filesystem::path& attach_dir,
                                      const std::string& account, const std::string& name,
                                      const std::filesystem::path& part, uint64_t gen);

}  // namespace mvx::mail
