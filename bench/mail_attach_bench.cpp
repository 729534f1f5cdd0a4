// The attachment file store's cipher, file to file, as the download and the opener run it:
//   EncryptFile/N   encrypt_file_stream of an N MiB plain file into a new encrypted file
//                   (XChaCha20-Poly1305 STREAM, 64 KiB chunks, one reused buffer);
//   DecryptFile/N   decrypt_cached_to_temp of that file into a fresh copy in "open-tmp" (the
//                   copy is deleted between iterations, outside the timing).
// Both include the reads and writes through the page cache (the files are in the temporary
// directory, written once before the timing); bytes/s counts plaintext bytes. The key
// derivation (one HKDF) is done once, outside the timing. Target: at least 500 MB/s each.
//
//   mail_attach_bench [--benchmark_filter=Decrypt]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mail/attach_crypt.h"
#include "mail/mail_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace mvx::mail;

FileKey bench_key() {
  MailCache::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 29 + 1);
  return *file_key(k);
}

fs::path plain_file(const fs::path& dir, size_t mib) {
  const fs::path p = dir / ("plain-" + std::to_string(mib));
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) & 0xFF);
  std::ofstream out(p, std::ios::binary);
  for (size_t i = 0; i < mib; ++i) out << chunk;
  return p;
}

void EncryptFile(benchmark::State& state) {
  mvx::testutil::TempDir tmp;
  const size_t mib = static_cast<size_t>(state.range(0));
  const fs::path dir = tmp.path() / "mail-attach-bench-0000000000000000";
  fs::create_directories(dir);
  const fs::path src = plain_file(tmp.path(), mib);
  const FileKey key = bench_key();
  const std::string name = "0000000000000000-0.bin";
  const std::string aad = att_aad(dir, name);
  for (auto _ : state) {
    if (!encrypt_file_stream(src, dir / name, key, aad).ok()) state.SkipWithError("encryption failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib << 20));
}

void DecryptFile(benchmark::State& state) {
  mvx::testutil::TempDir tmp;
  const size_t mib = static_cast<size_t>(state.range(0));
  const fs::path dir = tmp.path() / "mail-attach-bench-0000000000000000";
  fs::create_directories(dir);
  const fs::path src = plain_file(tmp.path(), mib);
  const FileKey key = bench_key();
  const std::string name = "0000000000000000-0.bin";
  if (!encrypt_file_stream(src, dir / name, key, att_aad(dir, name)).ok()) state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto copy = decrypt_cached_to_temp(dir / name, dir, key);
    if (!copy.ok()) {
      state.SkipWithError("decryption failed");
      break;
    }
    state.PauseTiming();
    fs::remove(*copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib << 20));
}

BENCHMARK(EncryptFile)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecryptFile)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
