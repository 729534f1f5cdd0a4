// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mvx::testutil {

// Ties a uniquely named directory under the system temp path to an object's lifetime, and moves
// whole files in and out as raw bytes.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "mvx-test-XXXXXX").string();
    // mkdtemp fills in the X's inside templ itself, so templ is the real path afterwards; on
    // failure m_path stays empty.
    if (::mkdtemp(templ.data()) != nullptr) m_path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing out of the destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  // A copy would remove the directory while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace mvx::testutil
