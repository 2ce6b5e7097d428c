#include "appUtils/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "test_pki.hpp"

namespace appUtils {
namespace {

using test_support::CertificatePem;
using test_support::PrivateKeyPem;

std::shared_ptr<EVP_PKEY> generate(const char* type) {
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, type), EVP_PKEY_free);
}

bool poolHolds(X509_STORE* pool, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  test_support::TempDir dir;
  test_support::TestCa ca;
  test_support::Identity client = ca.Issue("client", {}, {}, false);
};

// The verification error for `cert` alone against `pool` (X509_V_OK when
// the pool trusts it), whatever the day.
int verifyAlone(X509_STORE* pool, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, pool, cert, nullptr);
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return error;
}

// The first certificate of the system's bundle: one of its roots.
std::shared_ptr<X509> aSystemRoot() {
  FILE* bundle = std::fopen(X509_get_default_cert_file(), "r");
  if (bundle == nullptr) return nullptr;
  std::shared_ptr<X509> root(PEM_read_X509(bundle, nullptr, nullptr, nullptr), X509_free);
  std::fclose(bundle);
  return root;
}

TEST_F(TlsConfigTest, NoOptionsTrustTheSystemAndVerify) {
  auto settings = TLSClientConfiguration({});
  ASSERT_TRUE(settings.Ok()) << settings.Err().Text();
  EXPECT_NE(settings->trustPool, nullptr);
  EXPECT_TRUE(settings->clientChain.empty());
  EXPECT_EQ(settings->clientKey, nullptr);
  EXPECT_FALSE(settings->insecureSkipVerify);
}

// The system's roots join the pool when a TLS connection first needs them,
// and then only the issuers asked for: from the hashed directory, or from
// the bundle when the directory lacks them.
TEST_F(TlsConfigTest, SystemRootsAreFoundAsVerificationAsksForThem) {
  const auto root = aSystemRoot();
  if (root == nullptr) GTEST_SKIP() << "no system bundle at " << X509_get_default_cert_file();
  const test_support::TempDir emptyDirectory;
  const struct {
    const char* name;
    const char* certDir;  // SSL_CERT_DIR, or the default
    X509* cert;
    int expected;
  } cases[] = {
      {"a root, from the directory", nullptr, root.get(), X509_V_OK},
      {"a root, from the bundle", emptyDirectory.path().c_str(), root.get(), X509_V_OK},
      {"a stranger", nullptr, ca.identity().certificate.get(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.certDir != nullptr) setenv(X509_get_default_cert_dir_env(), c.certDir, 1);
    auto settings = TLSClientConfiguration({});
    ASSERT_TRUE(settings.Ok()) << settings.Err().Text();
    X509_STORE* pool = settings->trustPool.get();
    auto objects = [&] { return sk_X509_OBJECT_num(X509_STORE_get0_objects(pool)); };
    EXPECT_EQ(objects(), 0);
    settings->completeTrustPool();
    settings->completeTrustPool();
    EXPECT_EQ(verifyAlone(pool, c.cert), c.expected);
    if (c.certDir == nullptr && c.expected == X509_V_OK) {
      EXPECT_LT(objects(), 10) << "the bundle was read";
    }
    unsetenv(X509_get_default_cert_dir_env());
  }
}

TEST_F(TlsConfigTest, CaFileAddsItsGoodCertificates) {
  const std::string good = CertificatePem(ca.identity().certificate.get());
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
  cent_common::TLSCerts certs;
  certs.CACert = file("ca.pem", "comment\n" + damaged + good);
  auto settings = TLSClientConfiguration(certs);
  ASSERT_TRUE(settings.Ok()) << settings.Err().Text();
  EXPECT_TRUE(poolHolds(settings->trustPool.get(), ca.identity().certificate.get()));
}

TEST_F(TlsConfigTest, CaFileWithoutUsableCertificateFails) {
  std::string withHeaders = CertificatePem(ca.identity().certificate.get());
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"key-only", PrivateKeyPem(client.key.get())},
      {"with-headers", withHeaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cent_common::TLSCerts certs;
    certs.CACert = file(c.name, c.content);
    certs.SkipTLSVerification = true;  // files are checked all the same
    auto settings = TLSClientConfiguration(certs);
    ASSERT_FALSE(settings.Ok());
    EXPECT_EQ(settings.Err().Text(), "Could not add " + certs.CACert + " to Root Certificates");
  }

  cent_common::TLSCerts missing;
  missing.CACert = dir.path() + "/absent.pem";
  auto settings = TLSClientConfiguration(missing);
  ASSERT_FALSE(settings.Ok());
  EXPECT_EQ(settings.Err().Text(), "open " + missing.CACert + ": no such file or directory");
}

TEST_F(TlsConfigTest, ClientCertificateNeedsBothFiles) {
  const std::string cert = file("c.pem", CertificatePem(client.certificate.get()) +
                                             CertificatePem(ca.identity().certificate.get()));
  const std::string key = file("k.pem", PrivateKeyPem(client.key.get()));

  cent_common::TLSCerts onlyCert;
  onlyCert.ClientCert = cert;
  onlyCert.ClientCertKey = "";
  auto settings = TLSClientConfiguration(onlyCert);
  ASSERT_TRUE(settings.Ok());
  EXPECT_TRUE(settings->clientChain.empty());

  cent_common::TLSCerts both;
  both.ClientCert = cert;
  both.ClientCertKey = key;
  settings = TLSClientConfiguration(both);
  ASSERT_TRUE(settings.Ok()) << settings.Err().Text();
  ASSERT_EQ(settings->clientChain.size(), 2u);
  EXPECT_EQ(X509_cmp(settings->clientChain[0].get(), client.certificate.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(settings->clientKey.get(), client.key.get()), 1);

  // The SEC 1 encoding of the same key works as well.
  both.ClientCertKey = file("k1.pem", test_support::TraditionalPrivateKeyPem(client.key.get()));
  settings = TLSClientConfiguration(both);
  ASSERT_TRUE(settings.Ok()) << settings.Err().Text();
}

TEST_F(TlsConfigTest, KeyPairFailuresAreWordedAsTheTlsLayerWordsThem) {
  const std::string certPem = CertificatePem(client.certificate.get());
  const std::string keyPem = PrivateKeyPem(client.key.get());
  const std::string other = "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n";
  const std::string bar = "-----BEGIN BAR-----\nAAAA\n-----END BAR-----\n";
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"no PEM in cert", "text", keyPem, "tls: failed to find any PEM data in certificate input"},
      {"switched", keyPem, certPem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"other blocks", other + bar, keyPem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [FOO BAR]"},
      {"no PEM in key", certPem, "", "tls: failed to find any PEM data in key input"},
      {"cert as key", certPem, certPem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key file other blocks", certPem, other + certPem,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [FOO CERTIFICATE]"},
      {"unparsable key", certPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"x25519 in PKCS#8", certPem, PrivateKeyPem(generate("X25519").get()),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"type mismatch", certPem, PrivateKeyPem(generate("ED25519").get()),
       "tls: private key type does not match public key type"},
      {"another key", certPem, PrivateKeyPem(ca.Issue("x", {}, {}, false).key.get()),
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cent_common::TLSCerts certs;
    certs.ClientCert = file("cert.pem", c.cert);
    certs.ClientCertKey = file("key.pem", c.key);
    auto settings = TLSClientConfiguration(certs);
    ASSERT_FALSE(settings.Ok());
    EXPECT_EQ(settings.Err().Text(), c.want);
  }
}

TEST_F(TlsConfigTest, SkipSwitchIsCarried) {
  cent_common::TLSCerts certs;
  certs.SkipTLSVerification = true;
  auto settings = TLSClientConfiguration(certs);
  ASSERT_TRUE(settings.Ok());
  EXPECT_TRUE(settings->insecureSkipVerify);
}

}  // namespace
}  // namespace appUtils
