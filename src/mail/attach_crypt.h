// The encrypted attachment file format: XChaCha20-Poly1305 in the STREAM construction, one
// file read and written as a stream of 64 KiB chunks.
//
//   auto key = MVX_TRY(file_key(*cache.key_snapshot()));
//   MVX_TRY(encrypt_file_stream(part, final_path, key, att_aad(attach_dir, final_name)));
//   fs::path copy = MVX_TRY(decrypt_cached_to_temp(final_path, attach_dir, key));   // "open-tmp"
//
// Layout: a 19-byte random nonce prefix, then the chunks, each the ciphertext of 65,536
// plaintext bytes (the last one: 0 to 65,536) followed by its 16-byte tag. The nonce of chunk i
// is the prefix, i as 32-bit big-endian and a flag byte (1 on the last chunk only), so a file
// cut short, chunks swapped or a chunk boundary moved fail authentication. Every chunk carries
// the file's associated data (att_aad), which binds the file to its own name and its owner's
// directory: a renamed file, or one copied into another user's directory, is refused.
//
// Key: derived from the store key with HKDF-SHA256 under a label of our own, so the database
// and the files never share a key. A failed encryption or decryption leaves no output behind;
// plaintext copies are created 0600 (never through a symbolic link) in the 0700 "open-tmp".
//
// Threads: plain blocking functions; call them from a task, never from the UI thread: the
// "oversize" file they also open may hold up to 512 MiB.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "mail/mail_cache.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

inline constexpr size_t kAttChunk = 65536;
inline constexpr size_t kAttTag = 16;
inline constexpr size_t kAttPrefix = 19;
// The smallest valid file: the prefix and the tag of an empty last chunk.
inline constexpr uint64_t kAttMinFile = kAttPrefix + kAttTag;
// The HKDF label (info) of the attachment file key.
inline constexpr std::string_view kAttKeyLabel = "morvex mail attachment files v1";

inline constexpr std::string_view kAttCorrupt = "шифр-файл вложения повреждён";
inline constexpr std::string_view kAttAuthFailed = "att dec (auth)";

// The 32-byte attachment file key; zeroed when it goes.
class FileKey {
 public:
  FileKey() = default;
  FileKey(const FileKey&) = default;
  FileKey& operator=(const FileKey&) = default;
  ~FileKey();
  std::array<uint8_t, 32> bytes{};
  bool operator==(const FileKey& o) const { return bytes == o.bytes; }
};

// HKDF-SHA256 of the store key (no salt, info kAttKeyLabel).
Result<FileKey> file_key(const MailCache::Key& store_key);

// The encrypted size of a plaintext of `plain` bytes.
constexpr uint64_t encrypted_size(uint64_t plain) {
  const uint64_t chunks = plain == 0 ? 1 : (plain + kAttChunk - 1) / kAttChunk;
  return kAttPrefix + plain + kAttTag * chunks;
}

// Encrypts the plaintext file `source` into `dest` (created or truncated, 0600); the source
// stays. On failure `dest` is deleted.
Status encrypt_file_stream(const std::filesystem::path& source, const std::filesystem::path& dest, const FileKey& key,
                           std::string_view aad);

// The chunk loop of decrypt_cached_to_temp: decrypts `total` bytes of `src_fd` (positioned
// after the prefix) into `dst_fd`.
Status decrypt_file_stream(int src_fd, int dst_fd, uint64_t total, const std::array<uint8_t, kAttPrefix>& prefix,
                           const FileKey& key, std::string_view aad);

// Decrypts a cached (or oversize) file of the attachment directory into a fresh copy in its
// "open-tmp" (0600); answers the copy's path. On failure nothing of the copy remains.
Result<std::filesystem::path> decrypt_cached_to_temp(const std::filesystem::path& cached,
                                                     const std::filesystem::path& attach_dir, const FileKey& key);

}  // namespace mvx::mail
