/*
 * Derives the on-disk name and the associated data of cached attachments, reduces a free-form name
 * to one the file system takes, and deletes attachment files while keeping the cache's stuck-file
 * set in step. The name cleaning decodes UTF-8 to scalars, filters and trims those, encodes them
 * back, and only then applies the byte limit. Two short functions over the cache database report
 * the bytes in use and whether any stored body still lacks its size.
 */
#include "mail/mail_files.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "mail/attach_files.h"
#include "mail/cap_bytes.h"
#include "session/securekv_paths.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

std::string prefixed(std::string_view text) { return fmt::format("{}:{}", text.size(), text); }

// Decodes one UTF-8 scalar at `i` (advancing it); invalid bytes come out one by one as 0xFFFD.
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 >> 4 is 0xE, so three bytes. A stray continuation byte
  // gives 0, and a sequence running past the end fails the bound check; either way one byte is
  // consumed.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // For E2 82 AC the mask 0x7F >> 3 leaves 2, and the two 6-bit steps make 0x82 and then 0x20AC.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) {
      // Only the lead byte is skipped, so a valid character right after a broken one is still
      // decoded.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += n;
  return c;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A name the file system takes, cut as the per-user names are: at most kMaxPerUserName bytes,
// the stem shortened at a character boundary and a short extension kept.
std::string within_name_limit(std::string name) {
  constexpr size_t kLimit = session::kMaxPerUserName;
  if (name.size() <= kLimit) return name;
  const size_t dot = name.rfind('.');
  const std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  // The extension's bytes come out of the limit: with 247 and ".pdf" the stem keeps at most 243.
  // The loop then steps back off continuation bytes so that no character is split.
  size_t cut = kLimit - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name + ext;
}

}  // namespace

std::string attach_filename(std::string_view account, std::string_view mail_id, int64_t idx, std::string_view name) {
  const std::string key = fmt::format("{}|{}|{}", prefixed(account), prefixed(mail_id), idx);
  return fmt::format("{:016x}-{}{}", session::fnv1a_64(key), idx, limited_extension(name));
}

std::string oversize_filename(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::u32string kept;
  for (size_t i = 0; i < last.size();) {
    const char32_t c = next_scalar(last, i);
    if (c != U':' && !control(c)) kept.push_back(c);
  }
  size_t b = 0, e = kept.size();
  while (b < e && unicode_space(kept[b])) ++b;
  while (e > b && unicode_space(kept[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    const char32_t c = kept[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // "." and ".." would name the folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "attachment";
  return within_name_limit(std::move(out));
}

std::string att_aad(const fs::path& attach_dir, std::string_view file_name) {
  // A path ending in a separator has an empty filename(), so the parent's last component is used;
  // both spellings of the directory give the same associated data.
  const fs::path last = attach_dir.filename().empty() ? attach_dir.parent_path().filename() : attach_dir.filename();
  return fmt::format("{}|{}|{}", kAttachmentLabel, prefixed(last.string()), prefixed(file_name));
}

RemoveOutcome remove_file_if_current(MailCache& cache, const fs::path& path, const std::function<bool()>& stale) {
  if (stale()) return RemoveOutcome::Stale;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    cache.add_stuck(path);
    return RemoveOutcome::Failed;
  }
  cache.drop_stuck(path);
  return RemoveOutcome::Removed;
}

Result<int64_t> used_bytes(db::Database& conn) { return cached_bytes(conn); }

Result<bool> bodies_pending(db::Database& conn) {
  // INDEXED BY makes SQLite fail the prepare when that index cannot be used, rather than fall back
  // to another plan.
  auto st = MVX_TRY(conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM messages INDEXED BY idx_messages_body_pending WHERE full_json IS NOT NULL AND body_bytes IS NULL)"));
  MVX_TRY(st.step());
  return st.column_int64(0) != 0;
}

}  // namespace mvx::mail
