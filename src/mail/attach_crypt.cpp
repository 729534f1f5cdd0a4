/*
 * Seals a plaintext file chunk by chunk into the cache format and turns a cached file back into a
 * plain temporary copy. Both directions work in place in one fixed buffer, so memory use does not
 * grow with the file. The two loops only move bytes between open descriptors; the functions around
 * them open the files, create the output and remove it when any step fails. Chunks reach the
 * output one at a time, so a result counts only once the whole call has succeeded. Both directions
 * need the same key and the same associated data.
 */
#include "mail/attach_crypt.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "app/file_util.h"
#include "app/utf8.h"
#include "mail/attach_files.h"
#include "mail/mail_files.h"
#include "platform/matrix/crypto/primitives.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// 65,536 + 16 = 65,552 bytes: a full chunk's ciphertext and its tag fit where its plaintext was,
// which lets the loops work in place.
constexpr size_t kSealed = kAttChunk + kAttTag;

Error errno_error(int e) { return Error(ErrorKind::Io, std::system_category().message(e)); }

// Reads exactly n bytes (fewer only at the end of the file, reported as an error).
Status read_exact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A signal that arrives before any byte was read is no failure; the same read is tried
      // again.
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (r == 0) return Error(ErrorKind::Io, "unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return ok_status();
}

// Goes on after a short write from the byte where it stopped. On an error part of the data may
// already be in the file, so the callers delete the output.
Status write_exact(int fd, const uint8_t* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    const ssize_t w = ::write(fd, buf + put, n - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    put += static_cast<size_t>(w);
  }
  return ok_status();
}

// Sole owner of a descriptor; a copy would close the same number twice. The destructor drops the
// close error, so a written file has to go through close() before it counts as complete.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; the close's own error (a late write failure) is reported.
  Status close() {
    const int f = fd;
    // Cleared before the close, so the destructor cannot close the number a second time, even when
    // this close fails.
    fd = -1;
    if (::close(f) != 0) return errno_error(errno);
    return ok_status();
  }
};

// The one chunk buffer of a stream, zeroed when it goes.
struct ChunkBuffer {
  std::array<uint8_t, kSealed> bytes{};
  ~ChunkBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Example: counter 258 on the last chunk puts 0, 0, 1, 2 into bytes 19 to 22 and 1 into byte 23.
void chunk_nonce(uint8_t (&nonce)[24], const std::array<uint8_t, kAttPrefix>& prefix, uint32_t counter, bool last) {
  std::memcpy(nonce, prefix.data(), kAttPrefix);
  nonce[19] = static_cast<uint8_t>(counter >> 24);
  nonce[20] = static_cast<uint8_t>(counter >> 16);
  nonce[21] = static_cast<uint8_t>(counter >> 8);
  nonce[22] = static_cast<uint8_t>(counter);
  nonce[23] = last ? 1 : 0;
}

const uint8_t* aad_bytes(std::string_view aad) { return reinterpret_cast<const uint8_t*>(aad.data()); }

void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Reads exactly `size` bytes from `in`. A source that has shrunk since it was measured ends in an
// error; bytes added later are not read.
Status encrypt_into(int in, int out, uint64_t size, const FileKey& key, std::string_view aad) {
  std::array<uint8_t, kAttPrefix> prefix{};
  // One key serves many files and the counter starts at 0 in each, so the fresh prefix is what
  // keeps nonces from repeating between files.
  randombytes_buf(prefix.data(), prefix.size());
  MVX_TRY(write_exact(out, prefix.data(), prefix.size()));
  ChunkBuffer buf;
  uint8_t nonce[24];
  unsigned long long sealed = 0;
  // An empty file still gets one sealed chunk of no plaintext: 19 + 16 = 35 bytes, which is
  // kAttMinFile. The reader thus has a last chunk to authenticate here too.
  if (size == 0) {
    chunk_nonce(nonce, prefix, 0, true);
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buf.bytes.data(), &sealed, buf.bytes.data(), 0, aad_bytes(aad),
                                                   aad.size(), nullptr, nonce, key.bytes.data()) != 0)
      return make_error("att enc empty");
    return write_exact(out, buf.bytes.data(), static_cast<size_t>(sealed));
  }
  uint64_t remaining = size;
  for (uint64_t counter = 0;; ++counter) {
    // Example: 70,000 bytes go as 65,536 and then 4,464 with the last flag. Exactly 65,536 bytes
    // make one full last chunk, with no empty chunk after it.
    const size_t n = remaining < kAttChunk ? static_cast<size_t>(remaining) : kAttChunk;
    const bool last = n == remaining;
    // Only a last chunk may use counter UINT32_MAX; going further would wrap the 32-bit counter
    // and repeat a nonce.
    if (!last && counter >= UINT32_MAX) return make_error("att enc next");
    MVX_TRY(read_exact(in, buf.bytes.data(), n));
    chunk_nonce(nonce, prefix, static_cast<uint32_t>(counter), last);
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buf.bytes.data(), &sealed, buf.bytes.data(), n, aad_bytes(aad),
                                                   aad.size(), nullptr, nonce, key.bytes.data()) != 0)
      return make_error(last ? "att enc last" : "att enc next");
    MVX_TRY(write_exact(out, buf.bytes.data(), static_cast<size_t>(sealed)));
    if (last) return ok_status();
    remaining -= n;
  }
}

}  // namespace

FileKey::~FileKey() { sodium_memzero(bytes.data(), bytes.size()); }

// The result depends on the store key alone, so files sealed earlier stay readable as long as that
// key stays the same.
Result<FileKey> file_key(const MailCache::Key& store_key) {
  auto okm = MVX_TRY(matrix::crypto::hkdf_sha256(
      store_key, {}, {reinterpret_cast<const uint8_t*>(kAttKeyLabel.data()), kAttKeyLabel.size()}, 32));
  FileKey key;
  std::memcpy(key.bytes.data(), okm.data(), key.bytes.size());
  return key;
}

Status encrypt_file_stream(const fs::path& source, const fs::path& dest, const FileKey& key, std::string_view aad) {
  // sodium_init answers 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return make_error("att nonce: libsodium не инициализирован");
  std::error_code ec;
  const uint64_t size = fs::file_size(source, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno_error(errno);
  // A new file rather than a truncated one: nothing of an old file (or a link put in its
  // place) is written through, and the file system need not flush the old blocks first.
  remove_quiet(dest);
  Fd out(app::open_private(dest, O_WRONLY | O_CREAT | O_EXCL));
  if (out.fd < 0) return errno_error(errno);
  Status st = encrypt_into(in.fd, out.fd, size, key, aad);
  // The close belongs to the write: if it fails, the output is removed like any other incomplete
  // one.
  if (st.ok()) st = out.close();
  if (!st.ok()) {
    remove_quiet(dest);
    return st;
  }
  return ok_status();
}

// `total` counts ciphertext and tags without the prefix. A chunk is written out only after its tag
// has been verified, but earlier chunks are already in `dst_fd` when a later one fails, so the
// caller must delete the output on error.
Status decrypt_file_stream(int src_fd, int dst_fd, uint64_t total, const std::array<uint8_t, kAttPrefix>& prefix,
                           const FileKey& key, std::string_view aad) {
  ChunkBuffer buf;
  uint8_t nonce[24];
  uint64_t remaining = total;
  for (uint64_t counter = 0;; ++counter) {
    // Example: the 70,000 bytes above are 70,032 sealed, read back as 65,552 and then 4,480.
    const size_t m = remaining < kSealed ? static_cast<size_t>(remaining) : kSealed;
    const bool last = m == remaining;
    // A remainder shorter than a tag cannot be a chunk: with a total of 65,560, 8 bytes are left
    // after the first one and the file is refused.
    if (m < kAttTag || (!last && counter >= UINT32_MAX) || counter > UINT32_MAX) return make_error(std::string(kAttAuthFailed));
    MVX_TRY(read_exact(src_fd, buf.bytes.data(), m));
    chunk_nonce(nonce, prefix, static_cast<uint32_t>(counter), last);
    unsigned long long plain = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(buf.bytes.data(), &plain, nullptr, buf.bytes.data(), m,
                                                   aad_bytes(aad), aad.size(), nonce, key.bytes.data()) != 0)
      return make_error(std::string(kAttAuthFailed));
    MVX_TRY(write_exact(dst_fd, buf.bytes.data(), static_cast<size_t>(plain)));
    if (last) return ok_status();
    remaining -= m;
  }
}

Result<fs::path> decrypt_cached_to_temp(const fs::path& cached, const fs::path& attach_dir, const FileKey& key) {
  if (sodium_init() < 0) return make_error("libsodium не инициализирован");
  std::string name = cached.filename().string();
  if (name.empty() || !app::utf8::valid(name)) name = "attachment";
  // The associated data is rebuilt from the name the file has now, so it must still be the name it
  // was sealed under.
  const std::string aad = att_aad(attach_dir, name);
  const fs::path dest = MVX_TRY(open_temp_path(attach_dir, name));
  const LiveTransfer claim(dest);  // the session sweep leaves the copy while it is written
  std::error_code ec;
  const uint64_t size = fs::file_size(cached, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  // This also keeps `size - kAttPrefix` below from wrapping under zero.
  if (size < kAttMinFile) return make_error(std::string(kAttCorrupt));
  Fd in(::open(cached.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno_error(errno);
  std::array<uint8_t, kAttPrefix> prefix{};
  MVX_TRY(read_exact(in.fd, prefix.data(), prefix.size()));
  // A fresh name: never an existing file, never through a link.
  Fd out(app::open_private(dest, O_WRONLY | O_CREAT | O_EXCL));
  if (out.fd < 0) return errno_error(errno);
  Status st = decrypt_file_stream(in.fd, out.fd, size - kAttPrefix, prefix, key, aad);
  if (st.ok()) st = out.close();
  if (!st.ok()) {
    remove_quiet(dest);
    return std::move(st).error();
  }
  return dest;
}

}  // namespace mvx::mail
