// Per-user file names in the data directory: a prefix, the user id with every character that
// is not an ASCII letter or digit replaced by one "_", "-", and the FNV-1a 64-bit hash of the
// unaltered user id as 16 lower-case hex digits. A user id may be 255 bytes long, so the
// sanitised part is cut where the name (with SQLite's longest companion suffix, "-journal")
// would pass the file system's 255-byte limit; the hash keeps such names apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mvx::session {

// The text with every character that is not an ASCII letter or digit replaced by one "_"
// (a multi-byte UTF-8 character gives one "_").
std::string sanitize_file_part(std::string_view text);
// FNV-1a 64-bit over the bytes.
uint64_t fnv1a_64(std::string_view bytes);
// The longest per-user name: 255 bytes less "-journal".
inline constexpr size_t kMaxPerUserName = 247;
// `prefix` + sanitized user id (cut to keep the whole within kMaxPerUserName) + "-" + hash hex
// + `suffix`.
std::string per_user_file_name(std::string_view prefix, std::string_view user_id, std::string_view suffix);

// "secure-kv-{S}-{H}.sqlite" in the data directory.
std::filesystem::path secure_kv_path(const std::filesystem::path& data_dir, std::string_view user_id);
// "{S}-{H}" of the user's mail cache database, which the attachment folder shares: S is cut
// for the database's longer name, so the folder always follows from the database's name.
std::string mail_user_part(std::string_view user_id);
// "mail-cache-{S}-{H}.sqlite" in the data directory: the user's mail cache database.
std::filesystem::path mail_cache_path(const std::filesystem::path& data_dir, std::string_view user_id);
// "mail-attach-{S}-{H}" in the data directory: the user's attachment directory, with the
// database's {S}-{H}.
std::filesystem::path mail_attach_dir(const std::filesystem::path& data_dir, std::string_view user_id);

}  // namespace mvx::session
