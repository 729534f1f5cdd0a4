/*
 * Reads the public key out of a key object: the first string under an `ed25519:` id, else an empty
 * string.
 */
#include "platform/matrix/e2ee/types.h"

namespace mvx::matrix::e2ee {

std::string CrossSigningKeys::public_key_of(const Json& key_object) {
  const Json* keys = object_member(key_object, "keys");
  if (keys == nullptr) return {};
  for (const auto& [id, value] : keys->items())
    if (id.rfind("ed25519:", 0) == 0 && value.is_string()) return value.get<std::string>();
  return {};
}

}  // namespace mvx::matrix::e2ee
