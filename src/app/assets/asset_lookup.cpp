/*
 * Answers a request path with a decompressed file from the embedded table. lookup_asset() drives
 * the rest: the path becomes an ordered list of keys, each key is probed in the table, and the
 * first hit is inflated and given a type by its extension. Nothing is cached, so each request
 * inflates its asset again and no state is shared between calls.
 */
#include "app/assets/asset_lookup.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace mvx::app::assets {

const EmbeddedAsset* find_embedded(const EmbeddedAssetTable& table, std::string_view key) {
  // Also guards the modulo below against a zero slot count.
  if (table.slot_count == 0 || !table.slots) return nullptr;
  const EmbeddedAsset& slot = table.slots[table_hash(key, table.seed) % table.slot_count];
  // A key that is not in the table still hashes to some slot, so the full comparison decides. The
  // data test keeps an empty key from matching an unused slot.
  if (slot.data == nullptr || slot.key != key) return nullptr;
  return &slot;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the percent sign, so a cut-off "%2" at the end is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment skips the third character. Decoded output is not scanned again:
        // "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> lookup_candidates(std::string_view request_path) {
  std::string_view p = request_path;
  // Runs before decoding, so only a literal trailing slash is dropped, whereas the leading slash
  // is removed after decoding.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::vector<std::string> keys;
  // "/settings" yields "/settings", "/settings.html", "/settings/index.html" and "/index.html";
  // the last lets the page handle routes that have no file.
  keys.push_back("/" + path);
  keys.push_back("/" + path + ".html");
  keys.push_back("/" + path + "/index.html");
  keys.push_back("/index.html");
  return keys;
}

std::optional<std::string> inflate(const uint8_t* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::array<uint8_t, 4096> in_buf{};
  std::array<uint8_t, 4096> out_buf{};
  size_t pos = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf.data();
  // Starting in this state makes the first pass load the input buffer. Empty input leaves the loop
  // at once and is reported as a failure.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // Refill only when the decoder asks for input. When it merely ran out of output space, next_in
    // and avail_in still describe unread bytes that a refill would overwrite. A 10,000-byte stream
    // is loaded as 4096, 4096 and 1808 bytes.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (pos >= size) break;  // truncated stream
      avail_in = std::min(in_buf.size(), size - pos);
      std::copy(data + pos, data + pos + avail_in, in_buf.begin());
      pos += avail_in;
      next_in = in_buf.data();
    }
    size_t avail_out = out_buf.size();
    uint8_t* next_out = out_buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the end of the stream count as corruption too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || pos != size) return std::nullopt;
  return out;
}

std::string mime_for(std::string_view key) {
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr std::array<Entry, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // Each extension includes its dot, so ".js" matches neither ".mjs" nor ".json" and the order is
  // free. Matching is case-sensitive.
  for (const auto& e : kTypes)
    if (key.ends_with(e.ext)) return std::string(e.mime);
  return "application/octet-stream";
}

std::optional<ServedAsset> lookup_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  for (const std::string& key : lookup_candidates(request_path)) {
    const EmbeddedAsset* a = find_embedded(table, key);
    if (!a) continue;
    auto bytes = inflate(a->data, a->size);
    // A damaged asset ends the search; going on would answer a script request with the index page.
    if (!bytes) return std::nullopt;
    // The type comes from the key found, not the path requested, so a route that falls back to
    // "/index.html" is sent as text/html.
    return ServedAsset{key, mime_for(key), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace mvx::app::assets
