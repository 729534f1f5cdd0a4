/*
 * Keeps items, call counters, the mode, a hook and a read filter behind one mutex. The interface
 * calls first check the context and then pass through enter(), which runs the hook, counts the
 * call and returns the mode that decides the answer. The remaining methods work on the shared
 * state directly under the lock and bypass enter(), so they neither run the hook nor change a
 * counter through it. The mutex is not recursive, so enter() has to return before a caller takes
 * the lock itself.
 */
#include "platform/keychain/fake_keychain.h"

#include <utility>

namespace mvx::keychain {

namespace {

Error locked_error() { return Error(ErrorKind::Keychain, std::string(kLocked)); }
Error unavailable_error() { return Error(ErrorKind::Keychain, std::string(kUnavailable)); }
Error denied_error() { return Error(ErrorKind::Keychain, std::string(FakeKeychain::kDeniedText)); }
Error failing_error() { return Error(ErrorKind::Keychain, std::string(FakeKeychain::kFailingText)); }

}  // namespace

// The hook is copied under the lock but run without it, so it may call back into this object
// without deadlocking. The mode is read only after the hook returns: a hook that calls
// set_mode(Mode::Locked) makes the very call it was run for see Locked.
FakeKeychain::Mode FakeKeychain::enter(Op op, std::string_view account) {
  std::function<void(Op, std::string_view)> hook;
  {
    std::lock_guard g(m_mu);
    hook = m_hook;
  }
  if (hook) hook(op, account);
  std::lock_guard g(m_mu);
  if (op == Op::Status) {
    ++m_status_calls;
  } else {
    // The map's transparent comparator lets find() take the view as it is; a string is built only
    // on the first call for an account. Two gets and one set of the same account leave reads at 2
    // and sets at 1.
    auto it = m_counts.find(account);
    if (it == m_counts.end()) it = m_counts.emplace(std::string(account), Counts{}).first;
    if (op == Op::Get) ++it->second.reads;
    if (op == Op::Set) ++it->second.sets;
    if (op == Op::Remove) ++it->second.removes;
  }
  return m_mode;
}

Result<std::optional<std::string>> FakeKeychain::get(const Context& ctx, std::string_view account) {
  MVX_TRY(ctx.check());
  Mode mode = enter(Op::Get, account);
  std::optional<std::string> stored;
  decltype(m_read_filter) filter;
  {
    // The item and the filter are copied out together, so the filter later runs without the lock
    // and may itself use peek() or seed().
    std::lock_guard g(m_mu);
    if (auto it = m_items.find(account); it != m_items.end()) stored = it->second;
    filter = m_read_filter;
  }
  switch (mode) {
    case Mode::Unavailable:
      return unavailable_error();
    case Mode::Failing:
      return failing_error();
    case Mode::Locked:
      if (stored) return locked_error();
      return std::optional<std::string>();
    case Mode::Available:
    case Mode::Denied:
      break;
  }
  // Only Available and Denied get this far. In Locked mode a missing item has already been
  // answered with nullopt, without asking the filter.
  if (filter) return filter(account, std::move(stored));
  return stored;
}

Status FakeKeychain::set(const Context& ctx, std::string_view account, std::string_view secret) {
  MVX_TRY(ctx.check());
  // The call is counted before its mode is examined, so a refused write still shows up in writes()
  // while the items stay unchanged.
  switch (enter(Op::Set, account)) {
    case Mode::Unavailable:
      return unavailable_error();
    case Mode::Failing:
      return failing_error();
    case Mode::Locked:
      return locked_error();
    case Mode::Denied:
      return denied_error();
    case Mode::Available:
      break;
  }
  std::lock_guard g(m_mu);
  m_items.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

Status FakeKeychain::remove(const Context& ctx, std::string_view account) {
  MVX_TRY(ctx.check());
  Mode mode = enter(Op::Remove, account);
  std::lock_guard g(m_mu);
  // Looked up before the switch because the Locked answer depends on whether the item exists.
  auto it = m_items.find(account);
  switch (mode) {
    case Mode::Unavailable:
      return unavailable_error();
    case Mode::Failing:
      return failing_error();
    case Mode::Locked:
      if (it != m_items.end()) return locked_error();
      return {};
    // Unlike Locked, this refuses even when there is no such item.
    case Mode::Denied:
      return denied_error();
    case Mode::Available:
      break;
  }
  if (it != m_items.end()) m_items.erase(it);
  return {};
}

KeychainStatus FakeKeychain::status(const Context& ctx) {
  // Returning before enter() means a stopped call neither runs the hook nor raises m_status_calls.
  if (ctx.done()) return KeychainStatus::Unavailable;
  switch (enter(Op::Status, {})) {
    case Mode::Locked:
      return KeychainStatus::Locked;
    case Mode::Unavailable:
    case Mode::Failing:
      return KeychainStatus::Unavailable;
    case Mode::Available:
    case Mode::Denied:
      break;
  }
  return KeychainStatus::Available;
}

// A call still held in its hook picks up the new mode, since enter() reads it afterwards; a call
// already past enter() keeps the old one.
void FakeKeychain::set_mode(Mode mode) {
  std::lock_guard g(m_mu);
  m_mode = mode;
}

FakeKeychain::Mode FakeKeychain::mode() const {
  std::lock_guard g(m_mu);
  return m_mode;
}

void FakeKeychain::set_hook(std::function<void(Op, std::string_view)> hook) {
  std::lock_guard g(m_mu);
  m_hook = std::move(hook);
}

void FakeKeychain::set_read_filter(
    std::function<std::optional<std::string>(std::string_view, std::optional<std::string>)> filter) {
  std::lock_guard g(m_mu);
  m_read_filter = std::move(filter);
}

void FakeKeychain::seed(std::string_view account, std::string_view secret) {
  std::lock_guard g(m_mu);
  m_items.insert_or_assign(std::string(account), std::string(secret));
}

void FakeKeychain::erase(std::string_view account) {
  std::lock_guard g(m_mu);
  if (auto it = m_items.find(account); it != m_items.end()) m_items.erase(it);
}

std::optional<std::string> FakeKeychain::peek(std::string_view account) const {
  std::lock_guard g(m_mu);
  if (auto it = m_items.find(account); it != m_items.end()) return it->second;
  return std::nullopt;
}

bool FakeKeychain::contains(std::string_view account) const {
  std::lock_guard g(m_mu);
  return m_items.find(account) != m_items.end();
}

std::map<std::string, std::string> FakeKeychain::items() const {
  std::lock_guard g(m_mu);
  // Copied by range because m_items uses a different comparator type from the returned map.
  return {m_items.begin(), m_items.end()};
}

void FakeKeychain::clear() {
  std::lock_guard g(m_mu);
  m_items.clear();
}

int FakeKeychain::reads(std::string_view account) const {
  std::lock_guard g(m_mu);
  auto it = m_counts.find(account);
  // An account never called has no entry and reads as 0; find() avoids creating one.
  return it == m_counts.end() ? 0 : it->second.reads;
}

int FakeKeychain::writes(std::string_view account) const {
  std::lock_guard g(m_mu);
  auto it = m_counts.find(account);
  // Two sets and one remove give 3.
  return it == m_counts.end() ? 0 : it->second.sets + it->second.removes;
}

int FakeKeychain::removes(std::string_view account) const {
  std::lock_guard g(m_mu);
  auto it = m_counts.find(account);
  return it == m_counts.end() ? 0 : it->second.removes;
}

int FakeKeychain::total_reads() const {
  std::lock_guard g(m_mu);
  int n = 0;
  for (const auto& [_, c] : m_counts) n += c.reads;
  return n;
}

int FakeKeychain::total_writes() const {
  std::lock_guard g(m_mu);
  int n = 0;
  for (const auto& [_, c] : m_counts) n += c.sets + c.removes;
  return n;
}

int FakeKeychain::status_calls() const {
  std::lock_guard g(m_mu);
  return m_status_calls;
}

// Looks only at the per-account counters, so status() calls leave it true.
bool FakeKeychain::untouched() const {
  std::lock_guard g(m_mu);
  for (const auto& [_, c] : m_counts)
    if (c.reads || c.sets || c.removes) return false;
  return true;
}

// Items, mode, hook and filter are kept.
void FakeKeychain::reset_counts() {
  std::lock_guard g(m_mu);
  m_counts.clear();
  m_status_calls = 0;
}

}  // namespace mvx::keychain
