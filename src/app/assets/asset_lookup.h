// Serving the embedded UI: request path to asset key (with the single-page fallbacks),
// streaming Brotli inflation per request, and the MIME type by extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/asset_table.h"

namespace mvx::app::assets {

struct ServedAsset {
  std::string key;   // the key that was served, e.g. "/index.html"
  std::string mime;
  std::string bytes;  // decompressed
};

// Percent-decodes a path ("%2F" and friends); malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// The keys tried for a request path, in order: a trailing "/" is removed, the path is
// percent-decoded and a leading "/" removed; an empty path means "index.html"; then the
// path itself, path + ".html", path + "/index.html", and "index.html".
std::vector<std::string> lookup_candidates(std::string_view request_path);

// Inflates a Brotli stream through 4096-byte input and output buffers; nullopt when the
// stream is corrupt or truncated.
std::optional<std::string> inflate(const uint8_t* data, size_t size);

// The MIME type for a key, by its extension ("application/octet-stream" when unknown).
std::string mime_for(std::string_view key);

// The asset for a request path, after the fallbacks; nullopt when every candidate misses or
// the candidate found fails to inflate.
std::optional<ServedAsset> lookup_asset(const EmbeddedAssetTable& table, std::string_view request_path);

}  // namespace mvx::app::assets
