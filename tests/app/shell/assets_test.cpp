/*
 * Checks how a request path becomes the bytes and type of an embedded asset. Most tests use a
 * small table that the fixture builds in memory: bodies are compressed with Brotli, then placed
 * into hash slots by the same hash function the lookup uses. Lookups run against that table, first
 * with path fallbacks and then by exact key, while the last test reads the table built into the
 * program.
 */
#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "app/assets/asset_lookup.h"

namespace mvx::app::assets {
namespace {

std::vector<uint8_t> brotli(const std::string& s) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 64);
  // Goes in as the room in the buffer and comes back as the bytes written, to which the buffer is
  // then cut.
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// A small table of the same shape as the generated one: slots by the same hash, one seed.
class AssetTable : public testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", "<!doctype html><p>page</p>");
    add("/assets/app-1.js", std::string(20000, 'x') + "console.log(1)");  // several 4 KiB buffers
    add("/docs.html", "docs page");
    add("/guide/index.html", "guide index");
    add("/space name.txt", "spaced");
    add("/broken.js", "");
    // Has to happen before place(), which records the address and size of these bytes.
    m_data.back() = {0x1b, 0xff, 0x00, 0x42};  // not a Brotli stream
    // Looks for a seed that gives each key a slot of its own, and adds a slot when 5000 seeds
    // fail. The loops count in the table's own fields, so the return leaves the winning pair
    // there. Two equal keys would share a slot under every seed, and the search would not end.
    for (m_table.slot_count = m_keys.size();; ++m_table.slot_count) {
      for (m_table.seed = 0; m_table.seed < 5000; ++m_table.seed)
        if (place()) return;
    }
  }
  void add(std::string key, const std::string& body) {
    m_keys.push_back(std::move(key));
    m_data.push_back(brotli(body));
  }
  // Tries the current seed and slot count, and gives up at the first slot already taken. Each try
  // starts from cleared slots, so a failed one leaves nothing behind.
  bool place() {
    m_slots.assign(m_table.slot_count, EmbeddedAsset{});
    for (size_t i = 0; i < m_keys.size(); ++i) {
      auto& s = m_slots[table_hash(m_keys[i], m_table.seed) % m_table.slot_count];
      if (s.data) return false;
      s = {m_keys[i], m_data[i].data(), m_data[i].size()};
    }
    m_table.slots = m_slots.data();
    m_table.asset_count = m_keys.size();
    return true;
  }
  std::optional<std::string> served_key(std::string_view path) {
    auto a = lookup_asset(m_table, path);
    return a ? std::optional<std::string>(a->key) : std::nullopt;
  }

  // The slots point into the buffers of m_data, and the table points at m_slots, so none of these
  // may change once SetUp is done.
  std::vector<std::string> m_keys;
  std::vector<std::vector<uint8_t>> m_data;
  std::vector<EmbeddedAsset> m_slots;
  EmbeddedAssetTable m_table;
};

TEST_F(AssetTable, RequestPathsResolveWithTheSinglePageFallbacks) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},           // names no asset: the page
      {"/settings/profile/", "/index.html"},
      {"/assets/app-1.js", "/assets/app-1.js"},
      {"/assets/app-1.js/", "/assets/app-1.js"},  // one trailing slash removed
      {"assets/app-1.js", "/assets/app-1.js"},
      {"/assets%2Fapp-1.js", "/assets/app-1.js"},  // percent-decoded
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/space%20name.txt", "/space name.txt"},
  };
  for (auto [path, key] : cases) EXPECT_EQ(served_key(path), std::optional<std::string>(key)) << path;
}

TEST_F(AssetTable, ServesInflatedBytesWithTheirType) {
  auto js = lookup_asset(m_table, "/assets/app-1.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->bytes, std::string(20000, 'x') + "console.log(1)");
  EXPECT_EQ(js->mime, "text/javascript");
  auto page = lookup_asset(m_table, "/nowhere");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<!doctype html><p>page</p>");
  EXPECT_EQ(page->mime, "text/html");
}

// The key is in the table but its bytes do not inflate. The lookup then gives nothing, and does
// not fall back to the page as it does for an unknown name.
TEST_F(AssetTable, ACorruptStreamIsTreatedAsMissing) {
  EXPECT_FALSE(lookup_asset(m_table, "/broken.js"));
  EXPECT_NE(find_embedded(m_table, "/broken.js"), nullptr);
}

// Only lookup_asset adjusts a path; find_embedded compares the key as given, so case, the leading
// slash and a trailing space all count.
TEST_F(AssetTable, LookupIsExact) {
  EXPECT_EQ(find_embedded(m_table, "/INDEX.html"), nullptr);
  EXPECT_EQ(find_embedded(m_table, "index.html"), nullptr);
  EXPECT_EQ(find_embedded(m_table, "/index.html "), nullptr);
}

TEST(Inflate, RejectsTruncatedAndTrailingBytes) {
  auto data = brotli(std::string(9000, 'a') + "tail");
  EXPECT_EQ(inflate(data.data(), data.size()), std::string(9000, 'a') + "tail");
  // One byte short, the stream never reaches its end; with one byte added below, it ends before
  // the input does. Both give no result, not a partial one.
  EXPECT_FALSE(inflate(data.data(), data.size() - 1));
  data.push_back(0);
  EXPECT_FALSE(inflate(data.data(), data.size()));
  EXPECT_FALSE(inflate(nullptr, 0));
}

TEST(EmbeddedTable, CarriesTheUiBuildAndTheIcon) {
  const EmbeddedAssetTable& t = embedded_assets();
  EXPECT_GE(t.asset_count, 2u);
  auto page = lookup_asset(t, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->bytes.find("/assets/app.js"), std::string::npos);
  auto js = lookup_asset(t, "/assets/app.js");
  // An unknown name may be answered with the page, so a result alone proves little and the content
  // is searched as well.
  ASSERT_TRUE(js);
  EXPECT_NE(js->bytes.find("__MORVEX__"), std::string::npos);
  EmbeddedIcon icon = embedded_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_NE(icon.rgba, nullptr);
}

}  // namespace
}  // namespace mvx::app::assets
