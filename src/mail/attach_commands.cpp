// The attachment commands of the mail cache: opening a cached file, the downloads, and the
// saving of an exported message into Downloads.
#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/attach_crypt.h"
#include "mail/attach_download.h"
#include "mail/attach_files.h"
#include "mail/commands.h"
#include "mail/mail_scope.h"
#include "send/files.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "session/securekv_paths.h"

namespace mvx::mail {
namespace {

using app::Invocation;
using app::Json;

namespace fs = std::filesystem;

constexpr size_t kEmlBase64Limit = 83886080;

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  return c;
}

Result<Json> cmd_open_cached_attachment(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto path = MVX_TRY(inv.args.req<std::string>("path"));
  auto& state = inv.app.state();
  auto user = session::current_user_id(state);
  if (!user) return make_error("нет сессии");
  if (expect.empty() || expect != *user) return make_error("OWNER_MISMATCH: пользователь сменился — вложение не открыто");
  auto store_key = ensure_mail_key(inv.ctx, state);
  if (!store_key) return make_error("mail-cache off (keychain недоступен) — вложение online-only");
  const fs::path dir = session::mail_attach_dir(inv.app.data_dir(), *user);
  const fs::path file = MVX_TRY(canonical_of(path));
  const fs::path dir_c = MVX_TRY(canonical_of(dir));
  if (!lies_inside(file, dir_c)) return make_error("путь вне кэша вложений");
  const FileKey key = MVX_TRY(file_key(*store_key));
  const fs::path copy = MVX_TRY(decrypt_cached_to_temp(file, dir, key));
  hold_for_viewer(copy);
  return Json(MVX_TRY(send::open_or_reveal(inv.app, copy)));
}

Result<Json> cmd_save_bytes_to_downloads(Invocation& inv) {
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  auto data = MVX_TRY(inv.args.req<std::string>("dataB64"));
  // The name is checked as it will be written: its folder part goes, so "../x.eml" lands in
  // Downloads as "x.eml", and a name that only ends in ".eml" inside a folder part is refused.
  const send::FileName clean = send::clean_file_name(name);
  std::string ext = clean.ext;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext != ".eml" || clean.stem.empty()) return make_error("только .eml");
  if (data.size() > kEmlBase64Limit) return make_error("файл больше лимита");
  auto bytes = MVX_TRY(session::base64_decode_strict(data));
  if (bytes.empty()) return make_error("пустой файл");
  return Json(MVX_TRY(send::write_to_downloads(inv.app, clean.whole(), bytes)));
}

}  // namespace

void register_attach_commands(app::CommandRegistry& registry) {
  registry.add("open_cached_attachment", cmd_open_cached_attachment);
  registry.add("save_bytes_to_downloads", cmd_save_bytes_to_downloads);
  register_attach_download_commands(registry);
}

}  // namespace mvx::mail
