// The meeting-recording upload: the form family, below the mail backend base.
#include "apps/portal_upload.h"
#include "mail/mail_backend.h"
#include "session/client_access.h"

namespace mvx::apps {

Result<std::string> meeting_recording_upload(const Context& ctx, app::AppState& state, const MeetingRecording& rec) {
  const std::string token = MVX_TRY(session::current_access_token(state));
  if (rec.file.bytes.size() > kFormMaxBytes) return make_error(form_too_large_text());
  std::vector<FormField> fields{{"started_ms", rec.started_ms}, {"ended_ms", rec.ended_ms}};
  if (rec.subject) fields.push_back({"subject", *rec.subject});
  if (rec.event_id) fields.push_back({"event_id", *rec.event_id});
  if (rec.note_sections) fields.push_back({"note_sections", *rec.note_sections});
  auto body = MVX_TRY(build_multipart({rec.file.bytes, rec.filename, rec.mime}, fields));
  // The mail layer builds every request that carries the token to the mail origin: the path
  // check, the base and no redirects.
  auto req = MVX_TRY(mail::mail_backend_request(mail::MailPathScope::Api, "POST", "/v1/meeting-recording", token));
  return send_portal_upload(ctx, std::move(req), std::move(body), kFormUpload, false);
}

}  // namespace mvx::apps
