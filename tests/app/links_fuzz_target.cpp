// Fuzz target: links opened by the system, as the deep-link handler and the browser sign-in's
// return read them. The normalised form of a link parses again to itself and carries no raw
// control or non-ASCII byte; the handler takes any batch (with and without a pending sign-in);
// the callback's parameters are read and matched to the redirect, and a link handed to the page as
// the sign-in's return is always one to the sign-in's redirect.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "main/app_commands.h"
#include "app/deep_links.h"
#include "platform/matrix/oauth/auth_code.h"
#include "session/session_types.h"
#include "support/dispatch_harness.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

mvx::testutil::DispatchHarness& harness() {
  static std::unique_ptr<mvx::testutil::DispatchHarness> current;
  static int runs = 0;
  if (!current || ++runs % 1000 == 0) {
    std::cerr.rdbuf(nullptr);  // the handler's "[deep-link]" lines
    current.reset();
    current = std::make_unique<mvx::testutil::DispatchHarness>(false);
    // The probe that tells the handler a browser sign-in is pending, as the application has it.
    mvx::app::install_seams();
    current->shell.set_event_sink([](const mvx::shell::EmittedEvent& e) {
      if (e.event != "oauth-callback") return;
      if (!e.payload.is_string() || !mvx::matrix::oauth::same_redirect_target(e.payload.get<std::string>(), mvx::app::kOidcRedirect))
        fail();
    });
  }
  return *current;
}

void check_normal_form(std::string_view text) {
  auto first = mvx::app::parse_url(text);
  if (!first) return;
  for (unsigned char c : first->text)
    if (c < 0x20 || c >= 0x7f) fail();
  auto again = mvx::app::parse_url(first->text);
  if (!again || again->text != first->text || again->scheme != first->scheme) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_normal_form(text);

  namespace oauth = mvx::matrix::oauth;
  (void)oauth::parse_callback(text);
  (void)oauth::same_redirect_target(text, mvx::app::kOidcRedirect);
  (void)oauth::query_params(text);

  auto& h = harness();
  if (data[0] & 1) h.state.pending_oauth.lock()->emplace();
  else h.state.pending_oauth.lock()->reset();
  nlohmann::ordered_json batch = nlohmann::ordered_json::array({text});
  if (data[0] & 2) batch.push_back("morvex://second");
  mvx::app::on_deep_link_urls(h.handle, batch);
  h.shell.drain_ui_queue();
  return 0;
}
