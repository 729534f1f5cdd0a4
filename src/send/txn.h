// Transaction ids of outgoing events.
//
//   std::string txn = or_new_txn(args.txn);   // the UI's id, or a fresh random one
//   std::string cb  = next_txn();             // "mvx1765871234567-1", "mvx1765871234568-2", ...
//
// A transaction id is handed to the homeserver unchanged (the Matrix layer percent-encodes it
// as a path segment), so a retried request with the same id is not a second event. Random ids
// are version-4 UUIDs written as 32 lower-case hex digits. Counter ids are "mvx", the wall
// clock in milliseconds, "-" and the next value of one process-wide counter, so two ids made
// in the same millisecond still differ. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace mvx::send {

// The process-wide counter of next_txn(); the first value handed out is 1, never reset.
inline std::atomic<uint64_t> TXN_COUNTER{1};

// A fresh random id: a version-4 UUID as 32 lower-case hex digits, no hyphens.
std::string random_txn();
// The caller's id when present and non-empty (used byte for byte), else random_txn().
std::string or_new_txn(const std::optional<std::string>& txn);
// A counter id.
std::string next_txn();

}  // namespace mvx::send
