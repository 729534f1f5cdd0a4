// What a fuzz target's checks reached. A target names, at namespace scope, the outcomes its
// committed seeds must reach (a decryption, a verified MAC, a row read back), so that a check
// behind them cannot go dead unnoticed:
//
//   const mvx::testutil::fuzz::MustReach kDecrypted("an Olm message decrypted");
//   ...
//   if (out.decrypted) kDecrypted.hit();
//
// The replay test of every target fails when a named outcome was never reached over its corpus
// and mutations, and prints how often each one was. Under libFuzzer the counts are kept but
// nobody reads them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mvx::testutil::fuzz {

// Outcome name → how often the target reached it in this process.
inline std::map<std::string, uint64_t>& reached_counts() {
  static auto* counts = new std::map<std::string, uint64_t>();
  return *counts;
}

class MustReach {
 public:
  explicit MustReach(const char* what) : m_count(&reached_counts()[what]) {}
  void hit() const { ++*m_count; }
  uint64_t count() const { return *m_count; }

 private:
  uint64_t* m_count;  // std::map nodes stay put
};

}  // namespace mvx::testutil::fuzz
