// Fuzz target: a SCORM package as downloaded, through the archive checks and the ZIP reader
// into a fresh folder with a small unpacked-size cap. Whatever the archive holds, nothing is
// written outside the folder, nothing written is a link, and the files written add up to no
// more than the cap. The libFuzzer binary mutates whole ZIP records as well (zip_entry_mutator.h),
// so that inputs reach the directory walks behind the end records.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/scorm.h"

#ifdef MVX_LIBFUZZER
#include "apps/zip_entry_mutator.h"

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  return mvx::testutil::zip::mutate(data, size, max_size, seed);
}
#endif

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCap = 1 << 20;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path d = fs::path(tmp && *tmp ? tmp : "/tmp") / ("mvx-scorm-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& target = scratch();
  fs::create_directories(target);
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  (void)mvx::apps::unpack_scorm_archive(archive, target, kCap);

  const fs::path top = fs::weakly_canonical(target);
  uint64_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (entry.is_symlink()) std::abort();  // a link was made
    const fs::path real = fs::weakly_canonical(entry.path());
    auto [end, _] = std::mismatch(top.begin(), top.end(), real.begin(), real.end());
    if (end != top.end()) std::abort();  // outside the folder
    if (entry.is_regular_file()) written += entry.file_size();
  }
  if (written > kCap) std::abort();  // past the cap
  fs::remove_all(target);
  return 0;
}
