/*
 * Turns a user id into the names of that user's files. The store and mail cache names both come
 * from `per_user_file_name`; the attachment directory reuses the middle part taken out of the mail
 * cache name, so shortening a long id affects both alike.
 */
#include "session/securekv_paths.h"

#include <fmt/format.h>

namespace mvx::session {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string sanitize_file_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_ascii_alnum(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // "a.b" and "a_b" both come out as "a_b"; the hash in the file name tells them apart.
    out.push_back('_');
    // The continuation bytes of a multi-byte character belong to the same "_".
    while (c >= 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char ch : bytes) {
    // Without the cast a signed char would sign-extend bytes from 0x80 up and give another hash,
    // hence another file name.
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string per_user_file_name(std::string_view prefix, std::string_view user_id, std::string_view suffix) {
  std::string part = sanitize_file_part(user_id);  // ASCII only: any cut is a character boundary
  // For the store this is 10 + 1 + 16 + 7 = 34, which leaves 213 bytes for the id; the mail cache
  // prefix is one byte longer and leaves 212.
  const size_t fixed = prefix.size() + 1 + 16 + suffix.size();
  if (fixed + part.size() > kMaxPerUserName) part.resize(kMaxPerUserName > fixed ? kMaxPerUserName - fixed : 0);
  return fmt::format("{}{}-{:016x}{}", prefix, part, fnv1a_64(user_id), suffix);
}

std::filesystem::path secure_kv_path(const std::filesystem::path& data_dir, std::string_view user_id) {
  return data_dir / per_user_file_name("secure-kv-", user_id, ".sqlite");
}

namespace {

constexpr std::string_view kMailCachePrefix = "mail-cache-";
constexpr std::string_view kMailCacheSuffix = ".sqlite";

}  // namespace

std::string mail_user_part(std::string_view user_id) {
  const std::string db = per_user_file_name(kMailCachePrefix, user_id, kMailCacheSuffix);
  return db.substr(kMailCachePrefix.size(), db.size() - kMailCachePrefix.size() - kMailCacheSuffix.size());
}

std::filesystem::path mail_cache_path(const std::filesystem::path& data_dir, std::string_view user_id) {
  return data_dir / fmt::format("{}{}{}", kMailCachePrefix, mail_user_part(user_id), kMailCacheSuffix);
}

std::filesystem::path mail_attach_dir(const std::filesystem::path& data_dir, std::string_view user_id) {
  return data_dir / fmt::format("mail-attach-{}", mail_user_part(user_id));
}

}  // namespace mvx::session
