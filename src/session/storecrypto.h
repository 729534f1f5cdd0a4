// The keychain secrets of the session: the store key, the stored session and the passcode,
// generic-password items of one service. Access fails closed: before any read or write the
// keychain must prove that it works (the default collection is not locked and a throw-away
// canary item can be written, read back and deleted); when it cannot, nothing is written and
// callers get fixed error texts.
//
// Every keychain call here is bounded by a context of its own (10 s), so a hung Secret Service
// never holds a command or the token persister for long.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/matrix/store.h"
#include "platform/runtime/result.h"

namespace mvx::session::storecrypto {

using StoreKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kKeychainService = "raveda.quorvel.call.desktop";
inline constexpr std::string_view kStoreKeyAccount = "store-key-v1";
inline constexpr std::string_view kSessionAccount = "session-v1";
inline constexpr std::string_view kPasscodeAccount = "passcode-v1";
inline constexpr std::string_view kCanaryValue = "keychain-probe";

inline constexpr std::string_view kKeyUnavailable = "keychain недоступен (канарейка не прошла: mock/locked/denied)";
inline constexpr std::string_view kSessionClearRefused = "keychain недоступен — сессию не снести (fail-closed)";
inline constexpr std::string_view kSessionSaveRefused = "keychain недоступен — сессия не сохранена (fail-closed)";
inline constexpr std::string_view kPasscodeSaveRefused = "keychain недоступен — код-пароль не сохранён (fail-closed)";
inline constexpr std::string_view kPasscodeClearRefused = "keychain недоступен — код-пароль не снят (fail-closed)";

// The process's keychain (the Secret Service for our service name, made on first use).
keychain::Keychain& keychain();
std::shared_ptr<keychain::Keychain> keychain_ptr();
// Replaces the process's keychain (tests and the headless driver) and forgets everything that
// was learnt of the previous one: the canary result, the cached store key, the last session
// JSON and the names left to sweep.
void set_keychain(std::shared_ptr<keychain::Keychain> kc);

// The default collection reports itself locked (a failed status call counts as not locked).
bool default_keychain_locked();

// True when the keychain may be used now: the default collection is not reported locked and a
// canary probe succeeded in this process (only success is remembered). One caller probes at a
// time; the others wait in 50 ms steps, at most 2 s, and then answer false.
bool keychain_healthy();
// One canary probe ("canary-{version}-{16 hex}" written, read back, deleted).
bool probe_canary();
// Canary names whose item may have been left behind.
std::vector<std::string> unswept_names();

// The 32-byte store key: read from "store-key-v1", created there (32 random bytes in padded
// standard Base64) when the item is missing, cached for the process. A stored value that does
// not decode to exactly 32 bytes is an error and is never replaced.
Result<StoreKey> get_or_create_store_key();
// Decodes a stored key text (canonical padded standard Base64 of exactly 32 bytes).
Result<StoreKey> decode_key(std::string_view text);

// The stored session JSON: the keychain item, or the legacy file moved into the keychain;
// nothing when signed out, the keychain is unusable or the item is unreadable.
std::optional<std::string> load_session_json(const std::filesystem::path& legacy_path);
// Writes the tombstone (empty value) into "session-v1" and deletes the legacy file.
Status clear_session(const std::filesystem::path& legacy_path);
// Writes the session JSON into "session-v1" (used by persist_session after its checks).
Status save_session_json(const std::string& json);

// The last session JSON read from or written to the keychain (lets persist skip an unchanged
// write).
std::optional<std::string> last_session_json();

// The passcode record: nothing when there is no item or the item is blank.
Result<std::optional<std::string>> load_passcode();
Status save_passcode(std::string_view record);
Status clear_passcode();

// Deletes an item without reading it; a missing item counts as deleted.
bool delete_keychain_item_no_read(std::string_view account);

// Whether the client store in `store_dir` was created with the store key (reads only).
matrix::StoreCipherState matrix_state_store_encrypted(const std::filesystem::path& store_dir);

// Appends each byte as two lower-case hex digits.
void to_hex_lower(std::string& out, const uint8_t* bytes, size_t n);

// 32 bytes of the system's random source.
Result<StoreKey> random_key();

}  // namespace mvx::session::storecrypto
