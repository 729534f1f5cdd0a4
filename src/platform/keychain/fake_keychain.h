// An in-memory keychain for tests: switchable failure modes, call counters per account, and
// direct access to the stored items.
//
// It behaves like the Secret Service back end: in Locked mode a read of an existing item and
// every write fail with "KEYCHAIN_LOCKED", while a read of a missing item answers nullopt and
// removing a missing item succeeds (a locked collection still lists what is in it).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"

namespace mvx::keychain {

class FakeKeychain final : public Keychain {
 public:
  enum class Mode {
    Available,    // works
    Locked,       // existing items and writes: "KEYCHAIN_LOCKED"; status() Locked
    Unavailable,  // everything: "KEYCHAIN_UNAVAILABLE"; status() Unavailable
    Denied,       // reads work, writes refused with kDeniedText; status() Available
    Failing,      // every call fails with kFailingText; status() Unavailable
  };
  enum class Op { Get, Set, Remove, Status };

  static constexpr std::string_view kDeniedText = "keychain: доступ запрещён";
  static constexpr std::string_view kFailingText = "keychain: внутренняя ошибка";

  explicit FakeKeychain(Mode mode = Mode::Available) : m_mode(mode) {}

  Result<std::optional<std::string>> get(const Context& ctx, std::string_view account) override;
  Status set(const Context& ctx, std::string_view account, std::string_view secret) override;
  Status remove(const Context& ctx, std::string_view account) override;
  KeychainStatus status(const Context& ctx) override;

  void set_mode(Mode mode);
  Mode mode() const;

  // Runs before every call (after the context check, outside the lock), e.g. to delay a call
  // or hold it at a barrier. Pass an empty function to drop it.
  void set_hook(std::function<void(Op, std::string_view account)> hook);
  // Replaces what a successful read answers, e.g. a keychain that returns something other
  // than was written. Gets the stored value (nullopt: no item).
  void set_read_filter(
      std::function<std::optional<std::string>(std::string_view account, std::optional<std::string> stored)> filter);

  // Direct access: never counted, never failing, ignoring the mode.
  void seed(std::string_view account, std::string_view secret);
  void erase(std::string_view account);
  std::optional<std::string> peek(std::string_view account) const;
  bool contains(std::string_view account) const;
  std::map<std::string, std::string> items() const;
  void clear();

  // Calls that reached the keychain (a call stopped by its context does not count), whether
  // they succeeded or not. Writes are set() and remove() together.
  int reads(std::string_view account) const;
  int writes(std::string_view account) const;
  int removes(std::string_view account) const;
  int total_reads() const;
  int total_writes() const;
  int status_calls() const;
  // No get/set/remove at all since construction or the last reset_counts().
  bool untouched() const;
  void reset_counts();

 private:
  struct Counts {
    int reads = 0;
    int sets = 0;
    int removes = 0;
  };

  // Counts the call and answers the mode in force, after running the hook.
  Mode enter(Op op, std::string_view account);

  mutable std::mutex m_mu;
  Mode m_mode;
  std::map<std::string, std::string, std::less<>> m_items;
  std::map<std::string, Counts, std::less<>> m_counts;
  int m_status_calls = 0;
  std::function<void(Op, std::string_view)> m_hook;
  std::function<std::optional<std::string>(std::string_view, std::optional<std::string>)> m_read_filter;
};

}  // namespace mvx::keychain
