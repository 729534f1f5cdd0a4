// Encrypted attachments through the real media repository.
#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/e2ee/attachments.h"
#include "platform/matrix/media.h"

namespace mvx::matrix::e2ee {
namespace {

using tesths::HomeserverTest;
using tesths::test_ctx;

class EncryptedMediaTest : public HomeserverTest {};

TEST_F(EncryptedMediaTest, UploadStoresOnlyCiphertextAndDownloadDecrypts) {
  auto me = tesths::sign_in_new_user(m_hs, m_tmp.path() / "store", "media");
  ASSERT_TRUE(me.client);
  std::string plain(70'000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);

  auto file = upload_encrypted_media(test_ctx(), *me.client, plain, "secret.bin");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ((*file)["v"], "v2");
  ASSERT_TRUE((*file)["url"].is_string());

  // What the server holds is not the plaintext.
  auto raw = download_media(test_ctx(), *me.client, parse_mxc_uri((*file)["url"].get<std::string>()).value());
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  EXPECT_EQ(raw->bytes.size(), plain.size());
  EXPECT_NE(raw->bytes, plain);

  auto back = download_encrypted_media(test_ctx(), *me.client, *file);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(std::string(crypto::as_text(*back)), plain);

  // A "file" whose hash does not match what the server has gives an error, no plaintext.
  Json wrong = *file;
  wrong["hashes"]["sha256"] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  auto refused = download_encrypted_media(test_ctx(), *me.client, wrong);
  EXPECT_FALSE(refused.ok());

  Json no_url = *file;
  no_url.erase("url");
  EXPECT_FALSE(download_encrypted_media(test_ctx(), *me.client, no_url).ok());
}

}  // namespace
}  // namespace mvx::matrix::e2ee
