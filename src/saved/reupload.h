// Re-uploading an encrypted attachment as a plain file, for saved copies and for forwards into
// rooms that are not encrypted (no copy may carry the file's key).
//
//   auto url = MVX_TRY(saved::reupload_encrypted_media_bounded(ctx, client, content, txn,
//                                                               "Не удалось сохранить вложение"));
//   // url: the new plain mxc URI, or none when the content has no encrypted main file.
//
// The file is downloaded, its hash checked and decrypted, and uploaded again, within a time
// budget that grows with the declared size (360 to 900 s); files above 100 MiB are refused.
// The new URI is remembered per (session nonce, transaction id, source file URL), so a
// retried send with the same `txn` reuses it, and two sends of that key at once upload once
// (one flight per key). A failure remembers nothing. Errors are the caller's label followed
// by the reason in parentheses; every one is a rejection (nothing was sent).
//
// Threads: two blocking mutexes (the memo and the flight map) held for a few map operations;
// a flight's async mutex is held across the download and upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"

namespace mvx::saved {

inline constexpr uint64_t kReuploadSizeLimit = 104'857'600;
inline constexpr size_t kReuploadMemoLimit = 200;

// What a re-upload is remembered under: the session, the send's transaction id and the
// encrypted file it replaces. A transaction id alone is chosen by the UI and is not enough:
// another session, or another file under the same id, must never get this upload back.
struct ReuploadKey {
  uint64_t session = 0;
  std::string txn;
  std::string source;  // the "file"."url" of the encrypted attachment
  auto operator<=>(const ReuploadKey&) const = default;
};

// The budget for a content's declared "info"."size" (absent or negative: the size limit).
std::chrono::seconds reupload_budget(const matrix::Json& content);
// The upload's time-out for a number of bytes: bytes / 125,000 seconds, at least 300.
std::chrono::seconds reupload_upload_timeout(uint64_t bytes);

std::optional<std::string> saved_reupload_lookup(const ReuploadKey& key);
void saved_reupload_remember(const ReuploadKey& key, std::string uri);
// Forgets every upload remembered for this session and transaction id.
void saved_reupload_forget(uint64_t session, std::string_view txn);

// A holder of the flight of one key; the flight leaves the map with its last holder.
class ReuploadFlightGuard {
 public:
  explicit ReuploadFlightGuard(ReuploadKey key);
  ~ReuploadFlightGuard();
  ReuploadFlightGuard(const ReuploadFlightGuard&) = delete;
  ReuploadFlightGuard& operator=(const ReuploadFlightGuard&) = delete;
  rt::AsyncMutex<>& mutex();

  struct Flight;

 private:
  ReuploadKey m_key;
  std::shared_ptr<Flight> m_flight;
};
size_t reupload_flight_count();

// Download, decrypt and upload (no memo, no flight).
Result<std::string> saved_reupload_download_upload(const Context& ctx, matrix::Client& client,
                                                   const matrix::Json& content);
// The single-flight body: none when "file" is not an object.
Result<std::optional<std::string>> saved_reupload_encrypted_media(const Context& ctx, matrix::Client& client,
                                                                  const matrix::Json& content, uint64_t session,
                                                                  std::string_view txn);
// The whole step within its budget; errors carry `label`.
Result<std::optional<std::string>> reupload_encrypted_media_bounded(const Context& ctx, matrix::Client& client,
                                                                    const matrix::Json& content, uint64_t session,
                                                                    std::string_view txn, std::string_view label);

// For a saved room found encrypted: the file downloaded, its hash checked, decrypted,
// encrypted again under a new key and uploaded; the "file" object of the new upload (its URL
// inside). Within the same budget as the plain re-upload, without memo; errors carry `label`.
Result<matrix::Json> saved_reupload_encrypted_again(const Context& ctx, matrix::Client& client,
                                                    const matrix::Json& content, std::string_view label);

// Test seam: replaces the download-and-upload step (null restores it).
using ReuploadTransfer =
    std::function<Result<std::string>(const Context&, matrix::Client&, const matrix::Json& content)>;
void set_reupload_transfer_for_tests(ReuploadTransfer transfer);

}  // namespace mvx::saved
