#include "platform/http/ca_bundle.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace mvx::http::detail {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

struct Anchor {
  std::string der;
  std::unique_ptr<X509_NAME, NameFree> subject;
  bool in_store = false;
};

struct Bundle {
  std::mutex mu;
  std::vector<Anchor> anchors;
};

// One DER element: its tag, and where its contents and the element end. Definite lengths of
// up to four bytes and low tag numbers only, as a certificate's outer elements have.
struct Element {
  uint8_t tag = 0;
  size_t start = 0;
  size_t contents = 0;
  size_t end = 0;
};

std::optional<Element> element_at(std::string_view der, size_t at, size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Element e;
  e.start = at;
  e.tag = static_cast<uint8_t>(der[at]);
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  size_t len = static_cast<uint8_t>(der[at + 1]);
  size_t pos = at + 2;
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || pos + bytes > limit) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<uint8_t>(der[pos + i]);
    pos += bytes;
  }
  if (len > limit - pos) return std::nullopt;
  e.contents = pos;
  e.end = pos + len;
  return e;
}

// The subject of a DER certificate, decoded (the certificate itself is not).
std::unique_ptr<X509_NAME, NameFree> subject_of(std::string_view der) {
  auto cert = element_at(der, 0, der.size());
  if (!cert || cert->tag != 0x30 || cert->end != der.size()) return nullptr;
  auto field = element_at(der, cert->contents, cert->end);  // tbsCertificate
  if (!field || field->tag != 0x30) return nullptr;
  const size_t tbs_end = field->end;
  field = element_at(der, field->contents, tbs_end);
  if (field && field->tag == 0xa0) field = element_at(der, field->end, tbs_end);  // [0] version
  // serialNumber, signature, issuer, validity, then the subject.
  const uint8_t order[] = {0x02, 0x30, 0x30, 0x30};
  for (uint8_t tag : order) {
    if (!field || field->tag != tag) return nullptr;
    field = element_at(der, field->end, tbs_end);
  }
  if (!field || field->tag != 0x30) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data() + field->start);
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(field->end - field->start));
  return std::unique_ptr<X509_NAME, NameFree>(name);
}

// The DER certificates of a PEM text with nothing else in it; nothing when it holds anything else.
std::optional<std::vector<std::string>> certificates_of(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kBegin)) continue;  // text between blocks is ignored, as by the PEM reader
    if (line != kCertBegin) return std::nullopt;
    std::string b64;
    bool ended = false;
    while (at < text.size()) {
      eol = text.find('\n', at);
      if (eol == std::string_view::npos) eol = text.size();
      std::string_view body = text.substr(at, eol - at);
      at = eol + 1;
      if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
      if (body == kCertEnd) {
        ended = true;
        break;
      }
      if (body.find_first_of(":-") != std::string_view::npos) return std::nullopt;  // headers, a stray boundary
      b64 += body;
    }
    if (!ended || b64.empty()) return std::nullopt;
    std::string der(b64.size() / 4 * 3 + 3, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
    if (!ctx) return std::nullopt;
    EVP_DecodeInit(ctx.get());
    int n = 0;
    int tail = 0;
    auto* outp = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_DecodeUpdate(ctx.get(), outp, &n, reinterpret_cast<const unsigned char*>(b64.data()),
                         static_cast<int>(b64.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), outp + n, &tail) != 1)
      return std::nullopt;
    der.resize(static_cast<size_t>(n + tail));
    out.push_back(std::move(der));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The lookup the store asks for a subject's certificates when its cache holds none: every
// anchor of that subject goes into the store, and one of them is the answer, held by the
// store (as the answers of OpenSSL's own lookups are).
int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr || ret == nullptr) return 0;
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (bundle == nullptr || store == nullptr) return 0;
  bool found = false;
  {
    std::lock_guard g(bundle->mu);
    for (auto& a : bundle->anchors) {
      if (X509_NAME_cmp(a.subject.get(), name) != 0) continue;
      if (!a.in_store) {
        const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(a.der.size()));
        if (cert == nullptr) continue;
        const bool added = X509_STORE_add_cert(store, cert) == 1;
        X509_free(cert);
        if (!added) continue;
        a.in_store = true;
      }
      found = true;
    }
  }
  if (!found || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, const_cast<X509_NAME*>(name));
  X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
  int ok = 0;
  if (cert && X509_OBJECT_set1_X509(ret, cert) == 1) {
    X509_free(cert);  // the answer is lent, not owned: the store keeps the certificate
    ok = 1;
  }
  X509_STORE_unlock(store);
  return ok;
}

void free_bundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* bundle_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("mvx PEM bundle on demand");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, &by_subject);
      X509_LOOKUP_meth_set_free(m, &free_bundle);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool add_bundle_on_demand(X509_STORE* store, const std::string& path) {
  if (store == nullptr || bundle_method() == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  auto certs = certificates_of(text);
  if (!certs) return false;
  auto bundle = std::make_unique<Bundle>();
  bundle->anchors.reserve(certs->size());
  for (auto& der : *certs) {
    auto subject = subject_of(der);
    if (!subject) return false;
    bundle->anchors.push_back(Anchor{std::move(der), std::move(subject), false});
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, bundle_method());
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return false;
  X509_LOOKUP_set_method_data(lookup, bundle.release());
  return true;
}

}  // namespace mvx::http::detail
