/*
 * Runs the QR sign-in as two background tasks: login_task drives the login and commits its result,
 * while progress_task turns the broadcast states into events for the page. Both carry the auth
 * epoch of their start and give up once they see that it has moved. The check-code sender passes
 * through app state: progress_task stores it at the scan, and msc4108_check_code takes it out to
 * send the typed code.
 */
#include "session/signin/msc4108.h"

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/oauth/qr/qr_login.h"
#include "platform/runtime/task.h"
#include "session/build_client.h"
#include "session/fresh_signin.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/session_types.h"
#include "session/signin/qr_render.h"
#include "session/signin/signin_common.h"

namespace mvx::session::signin {

namespace {

namespace oauth = matrix::oauth;
using Kind = oauth::QrProgress::Kind;

rt::BlockingMutex<std::function<void(const std::vector<uint8_t>&)>>& qr_observer() {
  static rt::BlockingMutex<std::function<void(const std::vector<uint8_t>&)>> observer;
  return observer;
}

// The events of this sign-in carry its codes: only the main window's page may see them.
void emit_main(app::AppHandle& app, std::string_view event, const shell::Json& payload) {
  app.emit_to("main", event, payload);
}

void progress_task(app::AppHandle& app, rt::Broadcast<oauth::QrProgressPtr>::Receiver progress, uint64_t epoch) {
  for (;;) {
    auto item = progress.recv(Context::background());
    if (!item) return;  // the sign-in ended
    if (current_auth_epoch() != epoch) return;
    auto* shared = std::get_if<oauth::QrProgressPtr>(&*item);
    if (!shared || !*shared) continue;  // fell behind: the next state still comes
    const oauth::QrProgress* p = shared->get();
    switch (p->kind) {
      case Kind::Starting:
      case Kind::SyncingSecrets:
        break;
      case Kind::QrReady:
        // The observer is copied out and the lock released before the call, so it may itself
        // replace the observer.
        if (auto observer = *qr_observer().lock()) observer(p->qr_data);
        if (auto svg = render_qr_data(p->qr_data)) emit_main(app, "msc-qr", shell::Json(*svg));
        break;
      case Kind::QrScanned:
        if (current_auth_epoch() != epoch) return;
        *app.state().msc_check_code.lock() = std::make_pair(epoch, p->check_code);
        // Sent after the slot is filled, so a page that answers at once finds the sender.
        emit_main(app, "msc-scanned", nullptr);
        break;
      case Kind::WaitingForToken:
        emit_main(app, "msc-waiting", shell::Json(p->user_code));
        break;
      case Kind::Done:
        emit_main(app, "msc-done", nullptr);
        return;
    }
  }
}

void login_task(const Context& ctx, app::AppHandle& app, std::shared_ptr<matrix::Client> client,
                matrix::Json registration, uint64_t epoch) {
  oauth::QrLogin login(client, signin_http(), std::move(registration));
  login.set_server_name(configured_server_name());
  // Subscribed before run() starts, so the first states are not missed.
  auto progress = login.subscribe();
  // Detached: it ends with the progress subscription, or when the epoch moves.
  (void)rt::spawn([&app, progress, epoch](const Context&) mutable { progress_task(app, std::move(progress), epoch); },
                  Context::background());
  auto result = login.run(ctx);

  auto& state = app.state();
  // The epoch is compared under auth_lock: a sign-in that moves it while holding the lock, as the
  // phone one does, cannot slip in between this check and the commit.
  auto auth = state.auth_lock.lock(ctx);
  if (!auth) return;  // aborted
  if (current_auth_epoch() != epoch) return;
  if (!result) {
    emit_main(app, "msc-error", shell::Json(result.error().message));
    return;
  }
  if (!owner_probe(ctx, app)) {
    log_line("[msc] коммит отменён: стор забрал другой экземпляр Morvex");
    return;
  }
  // A session that could not be stored would be gone at the next start: that is a failed
  // sign-in, reported as such, not a signed-in device.
  if (auto committed = commit_signin(ctx, app, client, epoch); !committed) {
    if (current_auth_epoch() == epoch) emit_main(app, "msc-error", shell::Json(committed.error().message));
    return;
  }
  emit_main(app, "msc-logged-in", nullptr);
  // The session is committed by now, so the name update need not keep others waiting for
  // auth_lock.
  auth->unlock();
  neighbours::update_device_display_name(ctx, *client);
}

}  // namespace

Status msc4108_begin(const Context& ctx, app::AppHandle& app) {
  PreparedSignin prep = MVX_TRY(prepare_fresh_signin(ctx, app, {.log_tag = "qr", .clear_msc_check_code = true}));
  auto http = signin_http();
  // A failure up to the spawn goes back as this call's Status; later ones reach the page as
  // "msc-error".
  MVX_TRY(discover_with_timeout(ctx, *http));
  matrix::Json registration = MVX_TRY(registration_document(/*device_code=*/true));

  // The background context lets the task outlive this call; app is captured by reference and must
  // outlive the task.
  auto task = rt::spawn(
      [&app, client = prep.client, registration, epoch = prep.epoch](const Context& c) {
        login_task(c, app, client, registration, epoch);
      },
      Context::background());
  std::optional<rt::Task<void>> older;
  {
    auto g = app.state().msc_task.lock();
    older = std::move(*g);
    *g = std::move(task);
  }
  // Aborted only after the new task is in the slot and the msc_task lock is released.
  if (older) older->abort();
  return ok_status();
}

void set_qr_data_observer(std::function<void(const std::vector<uint8_t>&)> observer) {
  *qr_observer().lock() = std::move(observer);
}

Status msc4108_check_code(app::AppHandle& app, uint8_t code) {
  std::optional<std::pair<uint64_t, CheckCodeSender>> taken;
  {
    auto g = app.state().msc_check_code.lock();
    // The sender serves once: a second call gets kNoQrChannel until another scan. One stored under
    // epoch 7 is refused as stale when the current epoch is 8.
    taken = std::move(*g);
    g->reset();
  }
  if (!taken || !taken->second) return make_error(std::string(kNoQrChannel));
  if (taken->first != current_auth_epoch()) return make_error(std::string(kStaleQrSession));
  return taken->second->send(code);
}

}  // namespace mvx::session::signin
