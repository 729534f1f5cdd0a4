// The media cache: what the client downloaded (whole files and thumbnails), kept in
// "matrix-store/matrix-sdk-media.sqlite3" under the data directory, with a retention policy.
//
//   auto cache = media_cache_for(app, client);                   // one per client, opened on use
//   if (auto hit = cache->get(key)) ...; else cache->put(key, bytes);
//   cache->set_policy({.last_access_expiry = std::chrono::days(30)}); cache->clean();
//
// Items are stored as the homeserver sent them: for encrypted media that is the ciphertext,
// so nothing decrypted rests on disk; it is decrypted on every read. clean() removes items not
// read within the expiry, then the least recently read ones beyond the size limit. The policy
// is kept in the same database. Nothing cleans on its own (no periodic clean-up).
//
// Threads: every member may be called from any thread; calls are serialised on the cache's
// own mutex. policy_writes() serialises the commands that replace the policy, so that a policy
// written while the cache is being emptied is not replaced by the one kept across the clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/database.h"
#include "platform/matrix/client_fwd.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::send {

inline constexpr std::string_view kMediaDbName = "matrix-sdk-media.sqlite3";
inline constexpr uint64_t kSecondsPerDay = 86'400;

struct RetentionPolicy {
  std::optional<uint64_t> max_cache_size{};        // bytes of all items
  std::optional<uint64_t> max_file_size{};         // items larger are not kept
  std::optional<uint64_t> last_access_expiry_s{};  // items not read for this long go at clean()
  std::optional<uint64_t> cleanup_frequency_s{};   // kept for the record; nothing cleans by itself
  bool operator==(const RetentionPolicy&) const = default;
};

// In force until a command writes a policy: 400 MiB, 20 MiB a file, 60 days, daily clean-up.
RetentionPolicy default_retention_policy();

class MediaCache {
 public:
  explicit MediaCache(std::filesystem::path db_path);
  ~MediaCache();
  MediaCache(const MediaCache&) = delete;
  MediaCache& operator=(const MediaCache&) = delete;

  // The item, with its last access moved to now; nothing on a miss or a failed read.
  std::optional<std::string> get(std::string_view key);
  // Keeps the item unless the policy's file limit excludes it; failures are ignored.
  void put(std::string_view key, std::string_view bytes);

  Result<RetentionPolicy> policy();
  Status set_policy(const RetentionPolicy& policy);
  // Removes what the current policy says is to go.
  Status clean();

  std::mutex& policy_writes() { return m_policy_writes; }
  const std::filesystem::path& path() const { return m_path; }

  // The clock in seconds since 1970 (tests move it).
  void set_clock_for_tests(std::function<int64_t()> now);

 private:
  Status open_locked();
  int64_t now() const;

  std::filesystem::path m_path;
  std::mutex m_mu;
  std::mutex m_policy_writes;
  std::optional<db::Database> m_db;
  std::function<int64_t()> m_now;
};

// The cache of this client, opened on first use in the data directory's "matrix-store".
std::shared_ptr<MediaCache> media_cache_for(const app::AppHandle& app, const std::shared_ptr<matrix::Client>& client);

// Bytes of the media database and its -wal and -shm files (missing files count 0; the sum
// saturates).
uint64_t media_cache_bytes(const std::filesystem::path& store_dir);

}  // namespace mvx::send
