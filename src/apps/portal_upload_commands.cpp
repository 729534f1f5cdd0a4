// The portal upload commands: each reads its arguments, then runs the upload on the blocking
// pool (a file of many megabytes is copied and sent there, never on the UI thread).
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "apps/portal_upload.h"
#include "platform/runtime/task.h"

namespace mvx::apps {
namespace {

using app::Invocation;
using app::Json;

// The answer travels as a JSON string: a body of {"id":1} reaches the caller as text that it must
// parse itself. An error passes through unchanged.
Result<Json> as_answer(Result<std::string> r) {
  if (!r) return std::move(r).error();
  return Json(std::move(r).value());
}

// The callables below capture locals and the invocation by reference. That holds because the
// result of run_blocking is taken here, before the command returns; a variant that did not wait
// would leave them dangling.
template <class F>
Result<Json> blocking(Invocation& inv, F&& f) {
  return as_answer(rt::run_blocking(inv.ctx, std::forward<F>(f)));
}

Result<Json> cmd_learning_upload(Invocation& inv) {
  // The arguments are read before the pool is involved, so a missing or badly typed one ends the
  // command without starting an upload.
  auto file = MVX_TRY(inv.args.req<FileBytes>("fileBytes"));
  auto material = MVX_TRY(inv.args.req<int64_t>("materialId"));
  auto filename = MVX_TRY(inv.args.req<std::string>("filename"));
  auto mime = MVX_TRY(inv.args.req<std::string>("mime"));
  return blocking(inv, [&](const Context& c) {
    return learning_upload(c, inv.app.state(), file, material, filename, mime);
  });
}

Result<Json> cmd_meeting_recording_upload(Invocation& inv) {
  MeetingRecording rec;
  rec.file = MVX_TRY(inv.args.req<FileBytes>("fileBytes"));
  rec.filename = MVX_TRY(inv.args.req<std::string>("filename"));
  rec.mime = MVX_TRY(inv.args.req<std::string>("mime"));
  rec.started_ms = MVX_TRY(inv.args.req<std::string>("startedMs"));
  rec.ended_ms = MVX_TRY(inv.args.req<std::string>("endedMs"));
  // The optional texts stay apart from empty ones up to the upload: an absent one is nullopt, not
  // "".
  rec.subject = MVX_TRY(inv.args.opt<std::string>("subject"));
  rec.event_id = MVX_TRY(inv.args.opt<std::string>("eventId"));
  rec.note_sections = MVX_TRY(inv.args.opt<std::string>("noteSections"));
  return blocking(inv, [&](const Context& c) { return meeting_recording_upload(c, inv.app.state(), rec); });
}

// No argument is read here: bytes and metadata are in inv.call, and the upload function checks
// them itself on the pool. The same holds for the next two commands.
Result<Json> cmd_hr_news_file_upload(Invocation& inv) {
  return blocking(inv, [&](const Context& c) { return hr_news_file_upload(c, inv.app.state(), inv.call); });
}

Result<Json> cmd_kb_file_upload(Invocation& inv) {
  return blocking(inv, [&](const Context& c) { return kb_file_upload(c, inv.app.state(), inv.call); });
}

Result<Json> cmd_vacancy_resume_upload(Invocation& inv) {
  return blocking(inv, [&](const Context& c) { return vacancy_resume_upload(c, inv.app.state(), inv.call); });
}

}  // namespace

// The strings are the names under which callers reach the commands, so renaming a function is free
// while changing a string breaks its callers.
void register_portal_upload_commands(app::CommandRegistry& r) {
  r.add("learning_upload", cmd_learning_upload);
  r.add("meeting_recording_upload", cmd_meeting_recording_upload);
  r.add("hr_news_file_upload", cmd_hr_news_file_upload);
  r.add("kb_file_upload", cmd_kb_file_upload);
  r.add("vacancy_resume_upload", cmd_vacancy_resume_upload);
}

}  // namespace mvx::apps
