// Encrypted media: the attachment is encrypted here (AES-256-CTR, SHA-256 of the ciphertext,
// JWK key) and only the ciphertext reaches the media repository. The answer of the upload is
// the "file" object that goes into the message content in place of "url".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/crypto/secret.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/media.h"  // upload_encrypted_media

namespace mvx::matrix::e2ee {

// Downloads the media of a "file" object, checks the ciphertext's hash and decrypts. A hash
// mismatch is an error, and no plaintext is handed out.
Result<crypto::SecretBytes> download_encrypted_media(const Context& ctx, Client& client, const Json& file);

}  // namespace mvx::matrix::e2ee
