// Portal files shown with the system: a knowledge-base file given by its link and a
// candidate's resume given by its file number. Each is downloaded into the "open-tmp" folder
// of the signed-in user's mail attachment directory, kept only when the same user (or session)
// is still signed in once it has arrived, and then opened with its default application (true)
// or revealed in the file manager (false).
//
//   bool opened = MVX_TRY(kb_file_open(ctx, app, "https://portal.example/learning/files/a.pdf", "a.pdf"));
//
// Safety. The knowledge-base link must be on the learning API base's origin (scheme, host,
// port) and is fetched without the token; the resume is fetched with it from the base. No
// redirect is followed. Downloads are capped (64 MiB, 10 MiB) and bounded in time (120 s);
// a partial or refused download leaves nothing behind. Temporary copies have random names
// that keep only an extension (for resumes only one of a short list of document types; the
// candidate's file name never reaches the disk), are written 0600, and are opened only when
// their extension is on the system opener's list; anything else is only revealed.
//
// Threads: both block on the network and the file system; the commands run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::apps {

inline constexpr uint64_t kKbOpenMaxBytes = 64ull << 20;
inline constexpr uint64_t kResumeOpenMaxBytes = 10ull << 20;

inline constexpr std::string_view kBadLink = "битая ссылка";
inline constexpr std::string_view kForeignLink = "ссылка ведёт не на наш сервер — файл не открыт";
inline constexpr std::string_view kNoSessionNotOpened = "нет сессии — файл не открыт";
inline constexpr std::string_view kAccountChanged = "аккаунт сменился — файл не открыт";
inline constexpr std::string_view kBadFileId = R"(HTTP 400: {"error":"bad_file_id"})";

// "resume." and the name's lower-cased extension when it is one of pdf, doc, docx, rtf, odt,
// txt, png, jpg, jpeg, heic; "resume" otherwise (also for ".pdf", which has no extension).
std::string vacancy_resume_safe_name(std::string_view name);

// True when the link has the learning API base's scheme, host and port (a default port
// written out counts as none). The base's error text when the base is unusable.
Result<bool> same_origin_as_learning_base(std::string_view url);

Result<bool> kb_file_open(const Context& ctx, app::AppHandle& app, const std::string& url, const std::string& name);
Result<bool> vacancy_resume_open(const Context& ctx, app::AppHandle& app, uint64_t file_id, const std::string& name,
                                 const std::optional<std::string>& session);

void register_portal_open_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps
