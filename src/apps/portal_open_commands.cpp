// The portal file opener commands: arguments first, then the download on the blocking pool.
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "apps/portal_open.h"
#include "platform/runtime/task.h"

namespace mvx::apps {
namespace {

using app::Invocation;
using app::Json;

// Passes an error on unchanged; true means the file was opened and false that it was only
// revealed, so false is not a failure.
Result<Json> as_bool_answer(Result<bool> r) {
  if (!r) return std::move(r).error();
  return Json(*r);
}

Result<Json> cmd_kb_file_open(Invocation& inv) {
  auto url = MVX_TRY(inv.args.req<std::string>("url"));
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  // The lambda borrows locals by reference, which holds because run_blocking hands back the
  // finished result before this function returns. The work uses the context it is given, `c`, not
  // the outer one.
  return as_bool_answer(rt::run_blocking(inv.ctx, [&](const Context& c) { return kb_file_open(c, inv.app, url, name); }));
}

Result<Json> cmd_vacancy_resume_open(Invocation& inv) {
  auto file_id = MVX_TRY(inv.args.req<uint64_t>("fileId"));
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  // A missing session stays empty and leaves the choice of session to the opener.
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  return as_bool_answer(rt::run_blocking(
      inv.ctx, [&](const Context& c) { return vacancy_resume_open(c, inv.app, file_id, name, session); }));
}

}  // namespace

void register_portal_open_commands(app::CommandRegistry& r) {
  r.add("kb_file_open", cmd_kb_file_open);
  r.add("vacancy_resume_open", cmd_vacancy_resume_open);
}

}  // namespace mvx::apps
