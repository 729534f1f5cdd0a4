#include "session/storecrypto.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace mvx::session::storecrypto {

namespace {

constexpr std::string_view kProbeAccount = "probe-v1";

struct Holder {
  std::mutex mu;
  std::shared_ptr<keychain::Keychain> kc;
  std::shared_future<bool> probe;  // the canary probe of this keychain, once
};

Holder& holder() {
  static auto* h = new Holder();
  return *h;
}

std::shared_ptr<keychain::Keychain> current() {
  auto& h = holder();
  std::lock_guard g(h.mu);
  if (!h.kc) h.kc = keychain::make_secret_service_keychain(std::string(kKeychainService));
  return h.kc;
}

// Writes, reads back and deletes a probe item.
bool run_probe(const std::shared_ptr<keychain::Keychain>& kc) {
  Context ctx = Context::background().with_timeout(std::chrono::seconds(10));
  if (kc->status(ctx) != keychain::KeychainStatus::Available) return false;
  const std::string value = "ok";
  if (!kc->set(ctx, kProbeAccount, value)) return false;
  auto back = kc->get(ctx, kProbeAccount);
  bool good = back.ok() && back.value() && *back.value() == value;
  (void)kc->remove(ctx, kProbeAccount);
  return good;
}

}  // namespace

keychain::Keychain& keychain() { return *current(); }

void set_keychain(std::shared_ptr<keychain::Keychain> kc) {
  auto& h = holder();
  std::lock_guard g(h.mu);
  h.kc = std::move(kc);
  h.probe = {};
}

bool keychain_healthy() {
  auto kc = current();
  std::shared_future<bool> probe;
  {
    auto& h = holder();
    std::lock_guard g(h.mu);
    if (!h.probe.valid()) {
      std::packaged_task<bool()> job([kc] { return run_probe(kc); });
      h.probe = job.get_future().share();
      std::thread(std::move(job)).detach();
    }
    probe = h.probe;
  }
  if (!probe.get()) return false;
  Context ctx = Context::background().with_timeout(std::chrono::seconds(5));
  return kc->status(ctx) == keychain::KeychainStatus::Available;
}

}  // namespace mvx::session::storecrypto
