// A PEM bundle of trust anchors read on demand: the file is read and split into its
// certificates at once, but a certificate is decoded and put into the store only when a chain
// being verified asks for its subject. Decoding the 140-odd certificates of a system bundle
// costs tens of milliseconds of CPU and close to a megabyte of heap, for the one or two a
// connection ever needs; the trust is the same as that of the whole file loaded up front.
// Internal to src/platform/http.
#pragma once

#include <openssl/x509_vfy.h>

#include <string>

namespace mvx::http::detail {

// Makes the certificates of the PEM file `path` trust anchors of `store`, each decoded on
// first use. False, with `store` unchanged, when the file cannot be read or holds anything but
// well-formed CERTIFICATE blocks (headers, other labels, bad base64, no certificate at all):
// the caller then loads it the usual way, which accepts or refuses it as it always has.
bool add_bundle_on_demand(X509_STORE* store, const std::string& path);

}  // namespace mvx::http::detail
