// The sending and media commands: thin handlers that read the arguments and call the
// operations of this folder.
#include <string>

#include "app/dispatcher.h"
#include "send/attachments.h"
#include "send/commands.h"
#include "send/files.h"
#include "send/light_sends.h"
#include "send/media_commands.h"
#include "send/text.h"
#include "session/base64.h"
#include "session/neighbours.h"

namespace mvx::send {
namespace {

using app::Invocation;
using app::Json;

// A send's answer: null, or its failure text as the command's error.
Result<Json> sent_or_error(const std::optional<std::string>& failure) {
  // Tests whether a text is present, not whether it is empty: an empty failure text is still an
  // error. This matches finish_send, which returns nothing for a sent event.
  if (failure) return make_error(*failure);
  return Json(nullptr);
}

// For operations that have no value to give back: success becomes JSON null, and a failure leaves
// through MVX_TRY with its error unchanged.
Result<Json> null_or_error(Result<void> r) {
  MVX_TRY(std::move(r));
  return Json(nullptr);
}

// Bytes from the UI: a JSON array of byte values, or standard Base64 text.
Result<std::string> read_bytes(const json::Args& args, std::string_view key) {
  // Read as raw JSON first, because the type of the value decides which of the two forms is
  // decoded.
  auto v = MVX_TRY(args.req<Json>(key));
  if (v.is_string()) return session::base64_decode_strict(v.get<std::string>());
  if (!v.is_array()) return make_error(fmt::format("invalid args `{}`: expected a sequence of bytes", key));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // The type is tested first, as get<int64_t> would throw on a string. A fraction such as 1.0 is
    // refused too. An unsigned value too large for int64_t turns negative in the conversion and is
    // caught by the lower bound.
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
      return make_error(fmt::format("invalid args `{}`: expected bytes 0 to 255", key));
    // Values above 127 keep their bit pattern: 200 is stored as byte 0xC8. The array [72, 105]
    // gives "Hi", and an empty array gives an empty string.
    out.push_back(static_cast<char>(b.get<int64_t>()));
  }
  return out;
}

// Shared by send, reply and edit, so a new text argument added here reaches all three. roomId and
// body are required; the first one that fails to read ends the command with its error.
Result<TextArgs> text_args(const json::Args& args) {
  TextArgs a;
  a.room_id = MVX_TRY(args.req<std::string>("roomId"));
  a.body = MVX_TRY(args.req<std::string>("body"));
  a.formatted_body = MVX_TRY(args.opt<std::string>("formattedBody"));
  a.txn = MVX_TRY(args.opt<std::string>("txn"));
  a.session = MVX_TRY(args.opt<std::string>("session"));
  // A missing "signed" means an ordinary send, so a publication has to be asked for explicitly.
  a.signed_send = MVX_TRY(args.opt<bool>("signed")).value_or(false);
  return a;
}

Result<Json> cmd_send_message(Invocation& inv) {
  auto a = MVX_TRY(text_args(inv.args));
  return sent_or_error(send_message(inv.ctx, inv.app, a));
}

// Takes the shared text arguments plus the event replied to and its sender; both extras are
// required, so the command fails before send_reply runs if either is absent.
Result<Json> cmd_send_reply(Invocation& inv) {
  auto a = MVX_TRY(text_args(inv.args));
  auto in_reply_to = MVX_TRY(inv.args.req<std::string>("inReplyTo"));
  auto sender = MVX_TRY(inv.args.req<std::string>("sender"));
  return sent_or_error(send_reply(inv.ctx, inv.app, a, in_reply_to, sender));
}

Result<Json> cmd_edit_message(Invocation& inv) {
  auto a = MVX_TRY(text_args(inv.args));
  a.signed_send = false;  // edits are never signed publications
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  return sent_or_error(edit_message(inv.ctx, inv.app, a, event_id));
}

// Takes neither a transaction id nor a session from the UI, unlike the text commands, so
// send_reaction gets only the room, the event and the key.
Result<Json> cmd_send_reaction(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto key = MVX_TRY(inv.args.req<std::string>("key"));
  return null_or_error(send_reaction(inv.ctx, inv.app, room_id, event_id, key));
}

Result<Json> cmd_send_typing(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const bool typing = MVX_TRY(inv.args.req<bool>("typing"));
  return null_or_error(send_typing(inv.ctx, inv.app, room_id, typing));
}

// Both card commands differ only in the kind and in the name of the argument that carries the
// portal id, so they share this body. Success answers with the value of send_portal_card instead
// of null.
Result<Json> card(Invocation& inv, CardKind kind, const char* id_key) {
  CardArgs a;
  a.kind = kind;
  a.room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  a.body = MVX_TRY(inv.args.req<std::string>("body"));
  a.portal_id = MVX_TRY(inv.args.req<uint64_t>(id_key));
  a.session = MVX_TRY(inv.args.opt<std::string>("session"));
  a.txn = MVX_TRY(inv.args.opt<std::string>("txn"));
  a.signed_send = MVX_TRY(inv.args.opt<bool>("signed")).value_or(false);
  return Json(MVX_TRY(send_portal_card(inv.ctx, inv.app, a)));
}

Result<Json> cmd_send_survey_card(Invocation& inv) { return card(inv, CardKind::Survey, "surveyId"); }
// "eventId" is a number here, the portal id of the card. In the reaction, edit and media commands
// the same argument name holds a string that names a room event.
Result<Json> cmd_send_event_card(Invocation& inv) { return card(inv, CardKind::Event, "eventId"); }

Result<Json> cmd_send_button_callback(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto data = MVX_TRY(inv.args.req<std::string>("data"));
  return null_or_error(send_button_callback(inv.ctx, inv.app, room_id, event_id, data));
}

// The file arrives as bytes inside the arguments and is held whole in memory; cmd_send_file_path
// passes a path argument instead.
Result<Json> cmd_send_media(Invocation& inv) {
  MediaArgs a;
  a.room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  a.filename = MVX_TRY(inv.args.req<std::string>("filename"));
  a.mime = MVX_TRY(inv.args.req<std::string>("mimeType"));
  // Accepts both forms of read_bytes, while cmd_media_upload takes only Base64 text.
  a.bytes = MVX_TRY(read_bytes(inv.args, "data"));
  a.in_reply_to = MVX_TRY(inv.args.opt<std::string>("inReplyTo"));
  a.caption = MVX_TRY(inv.args.opt<std::string>("caption"));
  a.txn = MVX_TRY(inv.args.opt<std::string>("txn"));
  a.session = MVX_TRY(inv.args.opt<std::string>("session"));
  a.signed_send = MVX_TRY(inv.args.opt<bool>("signed")).value_or(false);
  // Moved so that the file's bytes are not copied again on the way into send_media.
  return sent_or_error(send_media(inv.ctx, inv.app, std::move(a)));
}

// No name or MIME type is read here, unlike cmd_send_media: the operation gets only the "path"
// string and the options.
Result<Json> cmd_send_file_path(Invocation& inv) {
  FilePathArgs a;
  a.room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  a.path_token = MVX_TRY(inv.args.req<std::string>("path"));
  a.txn = MVX_TRY(inv.args.opt<std::string>("txn"));
  a.session = MVX_TRY(inv.args.opt<std::string>("session"));
  a.caption = MVX_TRY(inv.args.opt<std::string>("caption"));
  a.in_reply_to = MVX_TRY(inv.args.opt<std::string>("inReplyTo"));
  // Missing means false, so sending as a plain file has to be requested.
  a.as_file = MVX_TRY(inv.args.opt<bool>("asFile")).value_or(false);
  a.signed_send = MVX_TRY(inv.args.opt<bool>("signed")).value_or(false);
  return sent_or_error(send_file_path(inv.ctx, inv.app, a));
}

// The caption is required, so a call that leaves it out is an error and not a request to clear it.
Result<Json> cmd_edit_media_caption(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto caption = MVX_TRY(inv.args.req<std::string>("caption"));
  return null_or_error(edit_media_caption(inv.ctx, inv.app, room_id, event_id, caption));
}

// The Base64 text is handed on undecoded; decoding and its errors belong to media_upload.
Result<Json> cmd_media_upload(Invocation& inv) {
  auto mime = MVX_TRY(inv.args.req<std::string>("mimeType"));
  auto data = MVX_TRY(inv.args.req<std::string>("dataB64"));
  return Json(MVX_TRY(media_upload(inv.ctx, inv.app, mime, data)));
}

Result<Json> cmd_get_media(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  return Json(MVX_TRY(get_media(inv.ctx, inv.app, room_id, event_id)));
}

// The size stays optional on the way down, so a missing size is not confused with 0.
Result<Json> cmd_mxc_thumbnail(Invocation& inv) {
  auto uri = MVX_TRY(inv.args.req<std::string>("uri"));
  auto size = MVX_TRY(inv.args.opt<uint64_t>("size"));
  return Json(MVX_TRY(mxc_thumbnail(inv.ctx, inv.app, uri, size)));
}

Result<Json> cmd_save_media_to_downloads(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  return Json(MVX_TRY(save_media_to_downloads(inv.ctx, inv.app, room_id, event_id, name)));
}

Result<Json> cmd_open_media_in_system(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  return Json(MVX_TRY(open_media_in_system(inv.ctx, inv.app, room_id, event_id)));
}

// inv.ctx is not passed on, as open_bytes_in_system takes no context; the handler returns once
// that call is done.
Result<Json> cmd_open_bytes_in_system(Invocation& inv) {
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  auto b64 = MVX_TRY(inv.args.req<std::string>("b64"));
  return Json(MVX_TRY(open_bytes_in_system(inv.app, name, b64)));
}

// storage_cache_size returns a plain number and not a Result, so this command has no error path of
// its own.
Result<Json> cmd_storage_cache_size(Invocation& inv) { return Json(storage_cache_size(inv.app)); }

Result<Json> cmd_clear_media_cache(Invocation& inv) { return Json(MVX_TRY(clear_media_cache(inv.app))); }

// "days" is read as uint64_t and passed on without a range check here; any limit has to come from
// set_media_retention_days.
Result<Json> cmd_set_media_retention_days(Invocation& inv) {
  const uint64_t days = MVX_TRY(inv.args.req<uint64_t>("days"));
  return null_or_error(set_media_retention_days(inv.app, days));
}

Result<Json> cmd_media_retention_days(Invocation& inv) { return Json(MVX_TRY(media_retention_days(inv.app))); }

}  // namespace

// Binds each command name to its handler. The strings are the names commands are called by, so
// renaming one breaks its callers even though the code still compiles.
void register_send_commands(app::CommandRegistry& r) {
  // The session code gets a hook for removing opened temporary files without calling this folder
  // directly. The lambda captures nothing, so it can be kept after this function returns, and it
  // drops whatever clear_open_temp returns.
  session::neighbours::set_open_files_cleanup_hook([] { clear_open_temp(); });
  r.add("send_message", cmd_send_message);
  r.add("send_reply", cmd_send_reply);
  r.add("edit_message", cmd_edit_message);
  r.add("send_reaction", cmd_send_reaction);
  r.add("send_typing", cmd_send_typing);
  r.add("send_survey_card", cmd_send_survey_card);
  r.add("send_event_card", cmd_send_event_card);
  r.add("send_button_callback", cmd_send_button_callback);
  r.add("send_media", cmd_send_media);
  r.add("send_file_path", cmd_send_file_path);
  r.add("edit_media_caption", cmd_edit_media_caption);
  r.add("media_upload", cmd_media_upload);
  r.add("get_media", cmd_get_media);
  r.add("mxc_thumbnail", cmd_mxc_thumbnail);
  r.add("save_media_to_downloads", cmd_save_media_to_downloads);
  r.add("open_media_in_system", cmd_open_media_in_system);
  r.add("open_bytes_in_system", cmd_open_bytes_in_system);
  r.add("storage_cache_size", cmd_storage_cache_size);
  r.add("clear_media_cache", cmd_clear_media_cache);
  r.add("set_media_retention_days", cmd_set_media_retention_days);
  r.add("media_retention_days", cmd_media_retention_days);
}

}  // namespace mvx::send
