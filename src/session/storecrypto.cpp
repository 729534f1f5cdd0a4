/*
 * Keeps the session's secrets in the system keychain and refuses to work when the keychain cannot
 * prove itself. The operations on the store key, session and passcode first pass
 * keychain_healthy(), which runs a canary probe until one succeeds. All of them share one
 * process-wide state with a separate lock for each concern. Signing out and clearing the passcode
 * write an empty value instead of deleting the item, and the loaders read that as "nothing
 * stored". Canary items that could not be deleted are queued and removed later by a background
 * thread.
 */
#include "session/storecrypto.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/build_info.h"
#include "app/file_util.h"
#include "session/base64.h"

namespace mvx::session::storecrypto {

namespace {

constexpr auto kKeychainCallLimit = std::chrono::seconds(10);

// Each call starts a new 10 s limit that does not depend on the command's context. A function that
// makes several keychain calls can therefore take several times as long.
Context kc_ctx() { return Context::background().with_timeout(kKeychainCallLimit); }

// Everything learnt about the current keychain; replaced whole by set_keychain().
struct State {
  std::mutex kc_mu;
  std::shared_ptr<keychain::Keychain> kc;

  // This lock is taken before the keychain, probe and unswept locks, so code that holds one of
  // those must not ask for the store key.
  std::mutex key_cache_mu;  // KEY_CACHE: held for the whole of get_or_create_store_key
  std::optional<StoreKey> key_cache;

  std::mutex last_session_mu;  // LAST_SESSION_JSON
  std::optional<std::string> last_session_json;

  std::atomic<bool> canary_ok{false};  // CANARY_OK
  std::mutex canary_probe_mu;          // CANARY_PROBE_LOCK

  std::mutex unswept_mu;  // UNSWEPT
  std::vector<std::string> unswept;
  std::atomic<bool> sweeping{false};  // SWEEPING
};

State& st() {
  // Never destroyed, so the detached sweeper can still use it while the process exits.
  static auto* s = new State();
  return *s;
}

void wipe(std::string& s) {
  // Writes through a volatile pointer are not optimised away, although the string is cleared right
  // after.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void add_unswept(const std::string& name) {
  auto& s = st();
  std::lock_guard g(s.unswept_mu);
  if (std::find(s.unswept.begin(), s.unswept.end(), name) == s.unswept.end()) s.unswept.push_back(name);
}

void set_last_session(std::optional<std::string> v) {
  auto& s = st();
  std::lock_guard g(s.last_session_mu);
  s.last_session_json = std::move(v);
}

// One detached thread deletes the leftover canary items; the names whose deletion failed go
// back to the list.
void maybe_start_sweeper() {
  auto& s = st();
  std::vector<std::string> names;
  {
    // Sweeping is optional work, so a health check does not wait for this lock; a later check
    // tries again.
    std::unique_lock g(s.unswept_mu, std::try_to_lock);
    if (!g.owns_lock() || s.unswept.empty()) return;
    bool expected = false;
    // The flag is claimed before the names are taken, so a losing caller leaves the list intact.
    if (!s.sweeping.compare_exchange_strong(expected, true)) return;
    names.swap(s.unswept);
  }
  std::thread([names = std::move(names)] {
    for (const auto& name : names)
      if (!delete_keychain_item_no_read(name)) add_unswept(name);
    st().sweeping.store(false);
  }).detach();
}

}  // namespace

std::shared_ptr<keychain::Keychain> keychain_ptr() {
  auto& s = st();
  std::lock_guard g(s.kc_mu);
  // Made under the lock, so two first callers share one keychain. After set_keychain(nullptr) the
  // next call makes the default one again.
  if (!s.kc) s.kc = keychain::make_secret_service_keychain(std::string(kKeychainService));
  return s.kc;
}

keychain::Keychain& keychain() { return *keychain_ptr(); }

void set_keychain(std::shared_ptr<keychain::Keychain> kc) {
  auto& s = st();
  {
    // The locks are taken one after another, never nested, which avoids a deadlock with
    // get_or_create_store_key. A key request still running holds key_cache_mu, so the key it
    // caches is dropped below.
    std::lock_guard g(s.kc_mu);
    s.kc = std::move(kc);
  }
  {
    std::lock_guard g(s.key_cache_mu);
    s.key_cache.reset();
  }
  set_last_session(std::nullopt);
  {
    std::lock_guard g(s.unswept_mu);
    s.unswept.clear();
  }
  s.canary_ok.store(false);
}

bool default_keychain_locked() { return keychain().status(kc_ctx()) == keychain::KeychainStatus::Locked; }

void to_hex_lower(std::string& out, const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xA7 appends "a7".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
}

namespace {

bool fill_random(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has. On failure errno is left for the caller's message.
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Result<StoreKey> random_key() {
  StoreKey key{};
  if (!fill_random(key.data(), key.size())) return make_error(std::strerror(errno));
  return key;
}

bool probe_canary() {
  auto& s = st();
  // Checked before the remembered success, because the collection can be locked after a probe has
  // passed.
  if (default_keychain_locked()) return false;
  // Another thread may have finished a successful probe between the caller's check and its taking
  // the probe lock.
  if (s.canary_ok.load()) return true;
  // 8 random bytes become 16 hex digits, so probes running at the same time do not share an item.
  uint8_t rnd[8];
  if (!fill_random(rnd, sizeof rnd)) {
    std::cerr << "[storecrypto] нет источника случайности для имени пробы → fail-closed\n";
    return false;
  }
  std::string name = fmt::format("canary-{}-", app::build_version());
  to_hex_lower(name, rnd, sizeof rnd);
  auto kc = keychain_ptr();
  if (!kc->set(kc_ctx(), name, kCanaryValue).ok()) {
    // A write that reports failure, for example by timing out, may still have created the item, so
    // its name is queued.
    add_unswept(name);
    return false;
  }
  auto back = kc->get(kc_ctx(), name);
  // Comparing the value catches a keychain that accepts writes without keeping them.
  bool ok = back.ok() && back.value() && *back.value() == kCanaryValue;
  // A failed deletion only queues the name; the probe's result depends on the write and the
  // read-back.
  if (!delete_keychain_item_no_read(name)) add_unswept(name);
  if (ok) {
    s.canary_ok.store(true);
    return true;
  }
  std::cerr << "[storecrypto] keychain-канарейка НЕ прошла (mock/locked/denied) → fail-closed\n";
  return false;
}

bool keychain_healthy() {
  auto& s = st();
  if (default_keychain_locked()) return false;
  maybe_start_sweeper();
  if (s.canary_ok.load()) return true;
  {
    std::unique_lock probe_lock(s.canary_probe_mu, std::try_to_lock);
    // The lock is held until the probe returns, so callers arriving meanwhile go to the waiting
    // loop.
    if (probe_lock.owns_lock()) return probe_canary();
  }
  // 40 steps of 50 ms make 2 s of waiting. A waiter that finds the lock free without a remembered
  // success runs a probe itself, which can add to that time.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (s.canary_ok.load()) return true;
    std::unique_lock probe_lock(s.canary_probe_mu, std::try_to_lock);
    if (probe_lock.owns_lock()) return probe_canary();
  }
  return false;
}

std::vector<std::string> unswept_names() {
  auto& s = st();
  std::lock_guard g(s.unswept_mu);
  return s.unswept;
}

bool delete_keychain_item_no_read(std::string_view account) { return keychain().remove(kc_ctx(), account).ok(); }

Result<StoreKey> decode_key(std::string_view text) {
  auto raw = base64_decode_strict(text);
  if (!raw) return make_error(fmt::format("store-key decode: {}", raw.error().message));
  if (raw->size() != 32) {
    // The size is saved first because wipe() empties the string.
    size_t n = raw->size();
    wipe(*raw);
    return make_error(fmt::format("store-key: ожидалось 32 байта, получено {}", n));
  }
  StoreKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  wipe(*raw);
  return key;
}

Result<StoreKey> get_or_create_store_key() {
  auto& s = st();
  // Held across the read and the creation, so two first callers in this process cannot each
  // generate a key and overwrite one another's.
  std::lock_guard g(s.key_cache_mu);
  if (s.key_cache) return *s.key_cache;
  if (!keychain_healthy()) return make_error(std::string(kKeyUnavailable));
  auto kc = keychain_ptr();
  auto stored = kc->get(kc_ctx(), kStoreKeyAccount);
  // A failed read must not lead to creation: a new key would replace the stored one, and data
  // encrypted with that would become unreadable.
  if (!stored) return make_error(fmt::format("keychain get store-key: {}", stored.error().message));
  if (stored->has_value()) {
    std::string text = std::move(**stored);
    auto key = decode_key(text);
    wipe(text);
    if (!key) return std::move(key).error();
    s.key_cache = *key;
    return *key;
  }
  // Reached only when the keychain answered that there is no item.
  auto fresh = random_key();
  if (!fresh) return make_error(fmt::format("getrandom store-key: {}", fresh.error().message));
  std::string encoded = base64_encode(std::string_view(reinterpret_cast<const char*>(fresh->data()), fresh->size()));
  fresh->fill(0);
  Status written = kc->set(kc_ctx(), kStoreKeyAccount, encoded);
  wipe(encoded);
  if (!written) return make_error(fmt::format("keychain set store-key: {}", written.error().message));
  // The key is cached from what the keychain returns, not from the generated bytes, so the process
  // works only with a key that can be read again later.
  auto reread = kc->get(kc_ctx(), kStoreKeyAccount);
  if (!reread) return make_error(fmt::format("keychain re-read store-key: {}", reread.error().message));
  if (!reread->has_value()) return make_error("keychain re-read store-key: запись не найдена");
  std::string text = std::move(**reread);
  auto key = decode_key(text);
  wipe(text);
  if (!key) return std::move(key).error();
  s.key_cache = *key;
  return *key;
}

std::optional<std::string> last_session_json() {
  auto& s = st();
  std::lock_guard g(s.last_session_mu);
  return s.last_session_json;
}

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length and the following bytes must have the form 10xxxxxx. 0xD0 0xB6
    // passes; a lone 0xB6 gives n = 0 and fails. Code point ranges are not checked.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

bool is_blank(std::string_view s) {
  // An empty text counts as blank too.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

std::optional<std::string> load_session_json(const std::filesystem::path& legacy_path) {
  if (!keychain_healthy()) return std::nullopt;
  auto item = keychain().get(kc_ctx(), kSessionAccount);
  if (!item) {
    std::cerr << "[storecrypto] keychain get session не удался: " << item.error().message << "\n";
    return std::nullopt;
  }
  if (item->has_value()) {
    std::string text = std::move(**item);
    // The empty value is the mark left by clear_session. Returning here, before the legacy file is
    // looked at, keeps a leftover file from bringing the session back.
    if (text.empty()) {
      set_last_session(std::nullopt);
      return std::nullopt;
    }
    if (!valid_utf8(text)) {
      std::cerr << "[storecrypto] session-secret не UTF-8 → fail-closed\n";
      return std::nullopt;
    }
    set_last_session(text);
    return text;
  }
  auto legacy = app::read_whole_file(legacy_path);
  if (!legacy || is_blank(*legacy)) return std::nullopt;
  Status moved = keychain().set(kc_ctx(), kSessionAccount, *legacy);
  if (!moved) {
    // The session is still returned and the file stays, so the next load tries the move again. The
    // last-session copy is not set, since the keychain does not hold this JSON.
    std::cerr << "[storecrypto] миграция session→keychain не удалась: " << moved.error().message << "\n";
    return legacy;
  }
  std::error_code ec;
  // Removed only after the keychain has the session. A failure here does no harm to later loads,
  // which find the item first.
  std::filesystem::remove(legacy_path, ec);
  set_last_session(*legacy);
  return legacy;
}

Status clear_session(const std::filesystem::path& legacy_path) {
  // Forgotten before anything can fail, so a later save of the same JSON is not mistaken for one
  // already stored.
  set_last_session(std::nullopt);
  std::error_code ec;
  if (!keychain_healthy()) {
    // The legacy file goes even when the keychain is unusable, but the caller gets an error
    // because the keychain item may remain.
    std::filesystem::remove(legacy_path, ec);
    return make_error(std::string(kSessionClearRefused));
  }
  // Overwritten rather than deleted: a missing item would send load_session_json to the legacy
  // file.
  Status tomb = keychain().set(kc_ctx(), kSessionAccount, "");
  if (!tomb) return make_error(fmt::format("keychain tombstone session: {}", tomb.error().message));
  if (!std::filesystem::remove(legacy_path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    std::cerr << "[storecrypto] legacy session.json не снесён (tombstone авторитетен): " << ec.message() << "\n";
  return ok_status();
}

Status save_session_json(const std::string& json) {
  if (!keychain_healthy()) return make_error(std::string(kSessionSaveRefused));
  Status s = keychain().set(kc_ctx(), kSessionAccount, json);
  if (!s) return make_error(fmt::format("keychain set session: {}", s.error().message));
  // Set only after a successful write, so the copy does not run ahead of the keychain.
  set_last_session(json);
  return ok_status();
}

Result<std::optional<std::string>> load_passcode() {
  // keychain_healthy() answers false for a locked keychain as well; this earlier check gives that
  // case its own error text.
  if (default_keychain_locked()) return make_error(std::string(keychain::kLocked));
  if (!keychain_healthy()) return make_error(std::string(keychain::kUnavailable));
  auto item = keychain().get(kc_ctx(), kPasscodeAccount);
  if (!item) return make_error(fmt::format("keychain get passcode: {}", item.error().message));
  // Blank covers the empty value that clear_passcode writes.
  if (!item->has_value() || is_blank(**item)) return std::optional<std::string>();
  return std::move(*item);
}

Status save_passcode(std::string_view record) {
  if (!keychain_healthy()) return make_error(std::string(kPasscodeSaveRefused));
  // The record is stored unchecked; a blank one would load as no passcode.
  Status s = keychain().set(kc_ctx(), kPasscodeAccount, record);
  if (!s) return make_error(fmt::format("keychain set passcode: {}", s.error().message));
  return ok_status();
}

Status clear_passcode() {
  if (!keychain_healthy()) return make_error(std::string(kPasscodeClearRefused));
  Status s = keychain().set(kc_ctx(), kPasscodeAccount, "");
  if (!s) return make_error(fmt::format("keychain tombstone passcode: {}", s.error().message));
  return ok_status();
}

matrix::StoreCipherState matrix_state_store_encrypted(const std::filesystem::path& store_dir) {
  return matrix::probe_store_cipher(store_dir);
}

}  // namespace mvx::session::storecrypto
