// A 150 MB upload to the portal stand-in: the form the form family sends (the file first, then
// the text fields) arrives whole, byte for byte, with the token and the multipart type, and
// the stand-in's answer comes back.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "apps/portal_upload.h"
#include "platform/http/http.h"
#include "platform/matrix/crypto/primitives.h"
#include "support/standin_process.h"

namespace mvx::apps {
namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(PortalBigUpload, A150MegabyteRecordingArrivesWhole) {
  testutil::StandinProcess portal{"portal_standin/standin.py"};
  std::string file(150'000'000, '\0');
  std::mt19937 rng(3);
  for (auto& c : file) c = static_cast<char>(rng());
  auto digest = matrix::crypto::sha256({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  ASSERT_TRUE(digest.ok());

  auto form = build_multipart({file, "встреча.webm", "video/webm"}, {{"material_id", "42"}});
  ASSERT_TRUE(form.ok());
  auto answer = send_portal_upload(Context::background(),
                                   portal_upload_request(portal.url() + "/learning/api/admin/materials/upload", "tok"),
                                   std::move(*form), kFormUpload, false);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], true);

  http::Client http;
  auto seen = *http.get_json(Context::background(), portal.url() + "/__test/uploads");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");
  ASSERT_EQ(seen[0]["parts"].size(), 2u);
  EXPECT_EQ(seen[0]["parts"][0]["filename"], "встреча.webm");
  EXPECT_EQ(seen[0]["parts"][0]["size"], file.size());
  EXPECT_EQ(seen[0]["parts"][0]["sha256"], hex(*digest));
  EXPECT_EQ(seen[0]["parts"][1]["value"], "42");
}

}  // namespace
}  // namespace mvx::apps
