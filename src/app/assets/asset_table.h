// The embedded web UI: Brotli-compressed files of the UI build, keyed by absolute path
// ("/index.html"), in a static perfect-hash table generated at build time. Nothing here is
// built or copied at start; lookups hash the key once and compare one slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mvx::app::assets {

struct EmbeddedAsset {
  std::string_view key;         // empty for an unused slot
  const uint8_t* data = nullptr;  // Brotli stream
  size_t size = 0;
};

struct EmbeddedAssetTable {
  const EmbeddedAsset* slots = nullptr;
  size_t slot_count = 0;
  uint64_t seed = 0;
  size_t asset_count = 0;
};

// FNV-1a (64 bit) of the key, started from the offset basis mixed with `seed`; the table's
// slot of a key is this modulo the slot count.
constexpr uint64_t table_hash(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The entry of `key` (exact match), or nullptr.
const EmbeddedAsset* find_embedded(const EmbeddedAssetTable& table, std::string_view key);

// The application's own table, generated from dist/.
const EmbeddedAssetTable& embedded_assets();

// The default window icon: 32 x 32 RGBA pixels made from icons/32x32.png at build time.
struct EmbeddedIcon {
  const uint8_t* rgba = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};
EmbeddedIcon embedded_window_icon();

}  // namespace mvx::app::assets
