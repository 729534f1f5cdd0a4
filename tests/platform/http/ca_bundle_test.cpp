// The trust anchors of a PEM bundle read on demand (ca_bundle.h): every certificate of the
// system's bundle is found by its subject, bundles of every shape a CA file takes are trusted
// or refused on the HTTP/2 path as curl trusts or refuses them, and a file that is not a plain
// bundle is left to OpenSSL's own loader.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/http/ca_bundle.h"
#include "platform/http/h2_test_server.h"
#include "platform/http/h2_test_support.h"
#include "platform/http/http.h"

namespace mvx::http {
namespace {

using namespace h2test;
using detail::add_bundle_on_demand;
using testutil::H2TestServer;

std::string bundle_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The CA file curl was built with: the one the product's HTTP/2 path reads too.
std::string system_bundle() {
  std::string file;
  if (CURL* probe = curl_easy_init()) {
    char* v = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &v) == CURLE_OK && v) file = v;
    curl_easy_cleanup(probe);
  }
  return file;
}

std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return out;
}

// A self-signed CA certificate named `cn` with a key of its own: not the issuer of anything
// the test server shows, however its name reads.
std::string decoy_ca_pem(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CaBundle, EveryCertificateOfTheSystemBundleIsFoundByItsSubject) {
  const std::string bundle = system_bundle();
  if (bundle.empty() || !std::filesystem::exists(bundle)) GTEST_SKIP() << "no system CA bundle";
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  ASSERT_TRUE(add_bundle_on_demand(store.get(), bundle));
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr), 1);

  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(bundle.c_str(), "r"), &std::fclose);
  ASSERT_TRUE(f);
  size_t certs = 0;
  while (X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
    ++certs;
    // Every certificate of that subject is an answer; this one must be among them.
    STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(cert));
    bool same = false;
    for (int i = 0; found && i < sk_X509_num(found); ++i) same = same || der_of(sk_X509_value(found, i)) == der_of(cert);
    EXPECT_TRUE(same) << "certificate " << certs << " of " << bundle << " not found by its subject";
    sk_X509_pop_free(found, X509_free);
    X509_free(cert);
  }
  EXPECT_GT(certs, 0u);
}

TEST(CaBundle, FilesThatAreNotPlainBundlesAreLeftToTheUsualLoader) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  const std::string ca = bundle_text(server.ca_file);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mvx-ca-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string text;
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> ca_bio(BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca_cert(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr),
                                                      &X509_free);
  ASSERT_TRUE(ca_cert);
  const std::string body = ca.substr(ca.find('\n') + 1, ca.rfind("-----END") - ca.find('\n') - 1);
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no certificate", "just some text\n"},
      {"another label after the CA", ca + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"the CA and one not ended", ca + ca.substr(0, ca.size() / 2)},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!" + body + "-----END CERTIFICATE-----\n"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n"},
      {"headers", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body + "-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "bundle.pem";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    EXPECT_FALSE(add_bundle_on_demand(store.get(), file.string()));
    // Nothing of the file reached the store, not even the CA that some of the files hold whole.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr), 1);
    STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(ca_cert.get()));
    EXPECT_EQ(found, nullptr);
    sk_X509_pop_free(found, X509_free);
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  EXPECT_FALSE(add_bundle_on_demand(store.get(), (dir / "missing.pem").string()));
  std::filesystem::remove_all(dir);
}

// The same CA file trusted or refused alike by both paths, over a handshake with the test server.
TEST(CaBundle, BundlesAreTrustedOnTheHttp2PathAsCurlTrustsThem) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  const std::string ca = bundle_text(server.ca_file);
  const std::string system = system_bundle().empty() ? std::string() : bundle_text(system_bundle());
  auto crlf = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  const std::string decoy = decoy_ca_pem("Morvex test CA");  // the test CA's name, another key
  const std::string other = decoy_ca_pem("Someone else's CA");
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the CA alone", ca, true},
      {"the CA last in the system bundle", system + ca, true},
      {"CRLF line ends and text between blocks", crlf("# test CA\n" + other + "\nsome words\n" + ca + "trailing\n"), true},
      {"an anchor of the same name, another key, first", decoy + ca, true},
      {"only an anchor of the same name, another key", decoy, false},
      {"the system bundle without the CA", system.empty() ? other : system, false},
      {"a file the loader refuses", ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mvx-ca-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / ("bundle-" + std::to_string(n++) + ".pem");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    ClientOptions curl_options = options(server, std::nullopt);
    curl_options.ca_file = file;
    ClientOptions h2_options = options(server, fast_pings());
    h2_options.ca_file = file;
    const size_t opened = server.opened();
    auto by_h2 = Client(h2_options).send(Context::background(), request(server.url(server.h2_port, "/echo")));
    EXPECT_EQ(by_h2.ok(), c.trusted) << (by_h2.ok() ? "" : error_chain(by_h2.error()));
    if (c.trusted) {
      EXPECT_GT(server.opened(), opened);  // the HTTP/2 path served it
    }
    auto by_curl = Client(curl_options).send(Context::background(), request(server.url(server.h2_port, "/echo")));
    EXPECT_EQ(by_curl.ok(), c.trusted) << (by_curl.ok() ? "" : error_chain(by_curl.error()));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mvx::http
