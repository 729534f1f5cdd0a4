/*
 * Fetches the ciphertext that a "file" object points to and hands back the decrypted bytes, with a
 * parse error for a missing url or a failed decryption.
 */
#include "platform/matrix/e2ee/attachments.h"

#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/media.h"

namespace mvx::matrix::e2ee {

Result<crypto::SecretBytes> download_encrypted_media(const Context& ctx, Client& client, const Json& file) {
  auto url = string_member(file, "url");
  if (!url) return Error(ErrorKind::Parse, "encrypted media: the file object has no url");
  // Key data and URI are parsed before the download, so a malformed object costs no request.
  auto info = MVX_TRY(crypto::EncryptedFileInfo::from_json(file));
  auto uri = MVX_TRY(parse_mxc_uri(*url));
  auto media = MVX_TRY(download_media(ctx, client, uri));
  auto clear = crypto::decrypt_attachment(crypto::as_bytes(media.bytes), info);
  if (!clear) return Error(ErrorKind::Parse, "encrypted media: the downloaded file does not match its hash");
  return std::move(*clear);
}

}  // namespace mvx::matrix::e2ee
