// The encrypted attachment file format: sizes and chunking, the nonce layout read back with
// the AEAD directly, refusals of damaged, moved and foreign files, and the derived key.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/attach_crypt.h"
#include "mail/mail_cache.h"
#include "mail/mail_files.h"
#include "mail_test_support.h"
#include "support/temp_dir.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using testing_support::key_of;

void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
// The bytes repeat every 256, because 131 is odd, and 65536 is a multiple of 256. Full chunks of
// one pattern therefore hold the same plain text, so a test that swaps two of them relies on their
// nonces and not on differing content.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}
// A folder that does not exist sets `ec` and counts as 0 entries, so callers need not know whether
// open-tmp was ever created.
size_t open_tmp_entries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir / "open-tmp", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class AttachCrypt : public ::testing::Test {
 protected:
  // sodium_init() answers 1 when the library is already initialised, which happens from the second
  // test of the process on; only a negative value is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  // Encrypts `plain` as the cached file `name` of the attachment directory.
  fs::path seal(const std::string& plain, const std::string& name = "0123456789abcdef-0.pdf") {
    const fs::path src = tmp.path() / "plain.bin";
    write_all(src, plain);
    const fs::path dst = dir / name;
    fs::create_directories(dir);
    // The associated data binds the file to this folder and name, so a file that is later renamed
    // or copied elsewhere no longer authenticates.
    auto st = encrypt_file_stream(src, dst, key, att_aad(dir, name));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
    return dst;
  }
  // Decrypts into in_dir/open-tmp and reads the plain copy back. The copy is not removed here, so
  // a test that counts open-tmp entries must start from a fresh folder.
  Result<std::string> open(const fs::path& file, const fs::path& in_dir) {
    auto copy = decrypt_cached_to_temp(file, in_dir, key);
    if (!copy) return std::move(copy).error();
    return testing_support::read_file(*copy);
  }

  testutil::TempDir tmp;
  // Built from `tmp`, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path dir = tmp.path() / "mail-attach-alice-0123456789abcdef";
  FileKey key = *file_key(key_of(3));
};

TEST_F(AttachCrypt, SizesFollowTheChunkingAndRoundTrip) {
  struct Case {
    size_t plain;
    uint64_t file;
  };
  // A file is a 19-byte prefix plus the plain bytes plus a 16-byte tag per chunk of up to 65536
  // bytes. Empty input still gets one chunk: 19 + 0 + 16 = 35. At 65536 there is one tag (65571),
  // and one byte more adds a second: 19 + 65537 + 32 = 65588.
  const Case cases[] = {{0, 35}, {1, 36}, {65535, 65570}, {65536, 65571}, {65537, 65588},
                        {3 * 65536 + 5, 19 + 3 * 65536 + 5 + 4 * 16}};
  for (const auto& c : cases) {
    const std::string plain = pattern(c.plain);
    const fs::path f = seal(plain);
    EXPECT_EQ(fs::file_size(f), c.file) << c.plain;
    EXPECT_EQ(encrypted_size(c.plain), c.file) << c.plain;
    auto back = open(f, dir);
    ASSERT_TRUE(back.ok()) << c.plain << ": " << back.error().message;
    EXPECT_EQ(*back, plain) << c.plain;
  }
}

// The layout read back chunk by chunk with the AEAD: prefix, big-endian counter, last flag,
// and the same associated data on every chunk.
TEST_F(AttachCrypt, ChunksCarryTheCounterAndTheLastFlag) {
  // One byte over a chunk gives the smallest two-chunk file: a full chunk of 65552 bytes with its
  // tag, then one of 1 + 16 = 17 bytes.
  const std::string plain = pattern(65537);
  const std::string name = "0123456789abcdef-0.bin";
  const std::string file = testing_support::read_file(seal(plain, name));
  const std::string aad = att_aad(dir, name);
  // Answers nullopt when the tag does not verify, so a wrong counter or flag shows up as an empty
  // result. `len` includes the tag, and `out` is cut to the plain length afterwards.
  auto open_chunk = [&](size_t off, size_t len, uint32_t ctr, uint8_t flag) -> std::optional<std::string> {
    uint8_t nonce[24];
    std::memcpy(nonce, file.data(), 19);
    nonce[19] = static_cast<uint8_t>(ctr >> 24);
    nonce[20] = static_cast<uint8_t>(ctr >> 16);
    nonce[21] = static_cast<uint8_t>(ctr >> 8);
    nonce[22] = static_cast<uint8_t>(ctr);
    nonce[23] = flag;
    std::string out(len, '\0');
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<uint8_t*>(out.data()), &n, nullptr, reinterpret_cast<const uint8_t*>(file.data() + off), len,
            reinterpret_cast<const uint8_t*>(aad.data()), aad.size(), nonce, key.bytes.data()) != 0)
      return std::nullopt;
    out.resize(n);
    return out;
  };
  EXPECT_EQ(open_chunk(19, 65552, 0, 0), plain.substr(0, 65536));
  EXPECT_EQ(open_chunk(19 + 65552, 17, 1, 1), plain.substr(65536));
  EXPECT_FALSE(open_chunk(19, 65552, 0, 1)) << "a full chunk is never marked last";
  EXPECT_FALSE(open_chunk(19 + 65552, 17, 1, 0));
}

// Each case damages a freshly sealed file of four chunks (three full, one of 100 bytes) and names
// the expected error. A file below the 35-byte minimum is corrupt; the others fail authentication.
// Cutting the last chunk leaves a file that ends exactly on a chunk boundary, and it is refused
// because the third chunk was not sealed with the last flag.
TEST_F(AttachCrypt, DamagedMovedOrForeignFilesAreRefusedAndLeaveNoCopy) {
  const std::string plain = pattern(3 * 65536 + 100);
  const std::string name = "0123456789abcdef-1.txt";
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> damage;  // answers the file to open
    fs::path in_dir;
    std::string_view error;
  };
  const fs::path other_dir = tmp.path() / "mail-attach-bob-fedcba9876543210";
  const Case cases[] = {
      {"34 bytes", [&](const fs::path& f) { fs::resize_file(f, 34); return f; }, dir, kAttCorrupt},
      {"35 bytes, wrong tag",
       [&](const fs::path& f) {
         // 35 bytes is the smallest well-formed length, so this passes the size check and must
         // fail on the tag; index 34 is its final byte.
         std::string b = testing_support::read_file(f).substr(0, 35);
         b[34] ^= 1;
         write_all(f, b);
         return f;
       },
       dir, kAttAuthFailed},
      {"last chunk cut off", [&](const fs::path& f) { fs::resize_file(f, 19 + 3 * 65552); return f; }, dir, kAttAuthFailed},
      {"two chunks swapped",
       [&](const fs::path& f) {
         std::string b = testing_support::read_file(f);
         // The file length stays the same and both chunks are intact, so only the counter in the
         // nonce gives the swap away.
         std::string c0 = b.substr(19, 65552), c1 = b.substr(19 + 65552, 65552);
         b.replace(19, 65552, c1);
         b.replace(19 + 65552, 65552, c0);
         write_all(f, b);
         return f;
       },
       dir, kAttAuthFailed},
      {"one byte flipped",
       [&](const fs::path& f) {
         std::string b = testing_support::read_file(f);
         // Offset 70000 lies past the first 65552 bytes, so the first chunk is still good and the
         // failure comes in the second. The open-tmp check below then covers a decryption that
         // breaks off partway.
         b[19 + 70000] ^= 0x20;
         write_all(f, b);
         return f;
       },
       dir, kAttAuthFailed},
      {"renamed",
       [&](const fs::path& f) {
         const fs::path to = dir / "0123456789abcdef-2.txt";
         fs::rename(f, to);
         return to;
       },
       dir, kAttAuthFailed},
      {"copied into another user's directory",
       [&](const fs::path& f) {
         // The file is opened with `other_dir` as its folder and keeps its name, so the folder
         // part of the associated data is what differs.
         fs::create_directories(other_dir);
         fs::copy_file(f, other_dir / name);
         return other_dir / name;
       },
       other_dir, kAttAuthFailed},
  };
  for (const auto& c : cases) {
    // Both folders start empty for each case: copy_file would throw on a target left from before,
    // and old entries would spoil the open-tmp count.
    fs::remove_all(dir);
    fs::remove_all(other_dir);
    const fs::path f = c.damage(seal(plain, name));
    auto back = open(f, c.in_dir);
    ASSERT_FALSE(back.ok()) << c.what;
    EXPECT_EQ(back.error().message, c.error) << c.what;
    EXPECT_EQ(open_tmp_entries(c.in_dir), 0u) << c.what;
  }
}

TEST_F(AttachCrypt, TheFileKeyIsDerivedNotTheStoreKey) {
  const MailCache::Key store = key_of(3);
  auto again = file_key(store);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == key);
  EXPECT_NE(key.bytes, store) << "the database and the files must not share a key";
  EXPECT_FALSE(*file_key(key_of(4)) == key);
  // A file written under the raw store key (the older form) is refused: the cache refills.
  const fs::path src = tmp.path() / "p";
  write_all(src, "hello");
  fs::create_directories(dir);
  FileKey raw;
  // The file is well formed and its associated data matches its place; the key alone causes the
  // refusal.
  raw.bytes = store;
  ASSERT_TRUE(encrypt_file_stream(src, dir / "x-0.txt", raw, att_aad(dir, "x-0.txt")).ok());
  auto back = open(dir / "x-0.txt", dir);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, kAttAuthFailed);
}

TEST_F(AttachCrypt, PlainCopiesArePrivateAndEncryptionFailuresLeaveNothing) {
  const fs::path f = seal("secret text");
  auto copy = decrypt_cached_to_temp(f, dir, key);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  EXPECT_EQ(copy->parent_path(), dir / "open-tmp");
  EXPECT_EQ(copy->extension(), ".pdf");
  struct stat st {};
  // The plain copy and the sealed file must be readable by their owner only, and the folder of
  // copies must be closed to others as well.
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "open-tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A source that cannot be read: the destination never stays behind.
  const fs::path dst = dir / "never.bin";
  EXPECT_FALSE(encrypt_file_stream(tmp.path() / "missing", dst, key, "aad").ok());
  EXPECT_FALSE(fs::exists(dst));
}

}  // namespace
}  // namespace mvx::mail
