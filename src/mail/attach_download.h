// Attachment downloads from the mail backend: into the encrypted cache (mail_attachment_cached),
// as Base64 to the UI (mail_attachment), and into a plain temporary copy opened with the
// system (mail_attachment_open_raveda).
//
//   auto out = MVX_TRY(mail_attachment_cached(ctx, app, args));   // {path, downloaded, bytes, dropped}
//
// Every download goes through the mail backend's path check and request (mail_backend.h: the
// bearer token never leaves the mail origin, redirects are not followed), has a size cap
// (512 MiB streamed to disk, 64 MiB for the Base64 answer held in memory) and a time-out
// (download_timeouts: a whole-transfer bound and a stall bound), besides the call's context.
// The signed-in user is checked before and after the transfer: a file fetched for one user
// is never kept or opened after a switch. No lane or lock is held during the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "platform/shell/call.h"

namespace mvx::mail {

inline constexpr uint64_t kDownloadCeiling = 536870912;    // 512 MiB
inline constexpr int64_t kCachedFileCeiling = 67108864;    // 64 MiB
inline constexpr uint64_t kBase64DownloadCap = 67108864;   // 64 MiB before encoding

struct DownloadTimeouts {
  std::chrono::milliseconds whole{std::chrono::minutes(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::chrono::milliseconds in_memory{std::chrono::minutes(5)};  // mail_attachment
};
// The process's download time-outs (tests lower them).
DownloadTimeouts& download_timeouts();

struct CachedAttachmentArgs {
  std::string path;
  std::string account_id;
  std::string expect_user;
  uint64_t gen = 0;
  std::string mail_id;
  int64_t idx = 0;
  std::string name;
  int64_t cap_bytes = 0;
  std::optional<int64_t> max_bytes;
  bool background = false;
};

struct CachedAttachmentOut {
  std::string path;
  bool downloaded = false;
  int64_t bytes = 0;
  bool dropped = false;
};
nlohmann::ordered_json to_json(const CachedAttachmentOut& o);

// The download limit: `max_bytes` when 0 < max_bytes < 512 MiB, else 512 MiB.
uint64_t download_limit(std::optional<int64_t> max_bytes);
// The largest cached file: `cap_bytes` when 1 <= cap_bytes < 64 MiB, else 64 MiB.
int64_t file_cap(int64_t cap_bytes);

Result<CachedAttachmentOut> mail_attachment_cached(const Context& ctx, app::AppHandle& app,
                                                   const CachedAttachmentArgs& args);
// The whole attachment as standard Base64, written as the JSON string the page receives: made
// from the bytes in one allocation of its size, the bytes let go before it returns (at most
// the attachment and its text are held at once).
Result<shell::JsonText> mail_attachment_reply(const Context& ctx, app::AppHandle& app, const std::string& path);
// Downloads into "open-tmp" and opens (true) or reveals (false) the copy.
Result<bool> mail_attachment_open_raveda(const Context& ctx, app::AppHandle& app, const std::string& path,
                                         const std::string& expect_user, const std::string& name);

void register_attach_download_commands(app::CommandRegistry& registry);

}  // namespace mvx::mail
