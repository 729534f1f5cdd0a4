/*
 * Converts QrCodeData to and from its binary form. to_bytes and from_bytes walk the same fields in
 * the same order, with put_text and get_text as the matching pair for length-prefixed text, so a
 * change to one side needs the same change in the other. Both enforce the same limits, and
 * from_bytes must use up its whole input.
 */
#include "platform/matrix/oauth/qr/qr_code_data.h"

#include <cstring>

namespace mvx::matrix::oauth {

namespace {
constexpr char kPrefix[] = "MATRIX";
// Leaves out the terminating NUL that the array above also holds.
constexpr size_t kPrefixLen = 6;
constexpr uint8_t kVersion = 0x02;

Status put_text(Bytes& out, const std::string& text, const char* what) {
  // The length has to fit in 16 bits, and empty text is refused here because get_text refuses a
  // zero length.
  if (text.empty() || text.size() > 0xFFFF)
    return Error(ErrorKind::Generic, std::string("QR code data: bad ") + what);
  // High byte first: a text of 300 bytes is preceded by 0x01 0x2C.
  out.push_back(static_cast<uint8_t>(text.size() >> 8));
  out.push_back(static_cast<uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return ok_status();
}

// Reads one text at `pos` and moves `pos` past it, so successive calls read successive fields.
// Both the two length bytes and the text itself are checked against the end of the input before
// they are read.
Result<std::string> get_text(const Bytes& in, size_t& pos, const char* what) {
  if (pos + 2 > in.size()) return Error(ErrorKind::Parse, std::string("QR code data: truncated ") + what);
  size_t len = (static_cast<size_t>(in[pos]) << 8) | in[pos + 1];
  pos += 2;
  if (len == 0 || pos + len > in.size())
    return Error(ErrorKind::Parse, std::string("QR code data: truncated ") + what);
  std::string out(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + len));
  pos += len;
  return out;
}
}  // namespace

Result<Bytes> QrCodeData::to_bytes() const {
  Bytes out(kPrefix, kPrefix + kPrefixLen);
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(intent));
  out.insert(out.end(), public_key.begin(), public_key.end());
  MVX_TRY(put_text(out, rendezvous_url, "rendezvous URL"));
  // For Login a server name that happens to be set is not written, so it does not survive a round
  // trip.
  if (intent == QrIntent::Reciprocate) {
    if (!server_name) return Error(ErrorKind::Generic, "QR code data: the server name is missing");
    MVX_TRY(put_text(out, *server_name, "server name"));
  }
  return out;
}

Result<QrCodeData> QrCodeData::from_bytes(const Bytes& in) {
  // The fixed part is 6 + 2 + 32 = 40 bytes; checking it once here covers the version, intent and
  // key reads below.
  if (in.size() < kPrefixLen + 2 + 32 || std::memcmp(in.data(), kPrefix, kPrefixLen) != 0)
    return Error(ErrorKind::Parse, "QR code data: not a Matrix sign-in code");
  if (in[kPrefixLen] != kVersion) return Error(ErrorKind::Parse, "QR code data: unsupported version");
  QrCodeData out;
  uint8_t intent = in[kPrefixLen + 1];
  // Checked before the cast, so that `intent` holds one of the two named values.
  if (intent != static_cast<uint8_t>(QrIntent::Login) && intent != static_cast<uint8_t>(QrIntent::Reciprocate))
    return Error(ErrorKind::Parse, "QR code data: not a sign-in code (unknown intent)");
  out.intent = static_cast<QrIntent>(intent);
  size_t pos = kPrefixLen + 2;
  std::memcpy(out.public_key.data(), in.data() + pos, 32);
  pos += 32;
  out.rendezvous_url = MVX_TRY(get_text(in, pos, "rendezvous URL"));
  if (out.intent == QrIntent::Reciprocate) out.server_name = MVX_TRY(get_text(in, pos, "server name"));
  // Leftover bytes are refused, which includes a server name appended to a Login code.
  if (pos != in.size()) return Error(ErrorKind::Parse, "QR code data: trailing bytes");
  return out;
}

}  // namespace mvx::matrix::oauth
