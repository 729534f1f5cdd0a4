// Names and small file routines of the attachment store, shared by the downloads, the
// eviction and the openers.
//
// The cached file name and the associated data of an attachment file length-prefix their
// variable fields ("<bytes>:<text>"), so two different (account, mail id, index) triples, or a
// file and a directory whose names contain the separator, never share a name or associated
// data. The cache can be refilled from the backend, so no stored file needs another form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mail/mail_cache.h"
#include "platform/db/database.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// The format label of the associated data (13 ASCII characters).
inline constexpr std::string_view kAttachmentLabel = "morvex-att-v1";

// 16 hex digits of FNV-1a 64 over the length-prefixed key, "-", the index, and the lower-cased
// extension of `name` when it has 1 to 8 ASCII letters or digits (trailing ".", " " and tab
// ignored).
std::string attach_filename(std::string_view account, std::string_view mail_id, int64_t idx, std::string_view name);
// The last component of `name` after "/" or "\", without ":" and control characters, trimmed;
// "attachment" when nothing (or only "." or "..") is left; a name longer than the per-user
// names' limit (247 bytes) is cut there, at a character boundary, keeping an extension of up
// to 15 characters.
std::string oversize_filename(std::string_view name);
// "morvex-att-v1|<n>:<directory name>|<n>:<file name>".
std::string att_aad(const std::filesystem::path& attach_dir, std::string_view file_name);
enum class RemoveOutcome { Removed, Failed, Stale };
// Deletes the file unless `stale()` says the work is out of date; a failed deletion joins the
// stuck-file set, a removed (or absent) file leaves it.
RemoveOutcome remove_file_if_current(MailCache& cache, const std::filesystem::path& path, const std::function<bool()>& stale);

// Bytes the cache accounts for: attachment sizes plus body bytes.
Result<int64_t> used_bytes(db::Database& conn);
// Whether a stored body still lacks its byte count.
Result<bool> bodies_pending(db::Database& conn);

}  // namespace mvx::mail
