// The TLS settings: credentials made at start, read from text or files, and refused with a
// reason when they cannot serve.
#include "net/io/IdTLSContext.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "../../protocols/TempDirFixture.h"
#include "../TLSTestSupport.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerSecure.h"
#include "net/server/IdServerIOHandlerTLS.h"

namespace quolen {
namespace {

// Parses the first certificate in the PEM text, or gives null when there is none to read. The BIO
// reads the string in place, so it is freed here while pem still lives. The caller owns the result
// and must call X509_free.
X509* ReadCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST(IdTLSContext, SelfSignedCredentialsNameTheHostsAndLastSevenDays) {
  const TIdTLSCredentials& made = TestCredentials();
  X509* cert = ReadCertificate(made.Certificate);
  ASSERT_NE(cert, nullptr);
  // These checks give 1 for a match, 0 for none and a negative number for an error, so the refusal
  // of example.org below is tested as "not 1".
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  EXPECT_NE(X509_check_host(cert, "example.org", 0, 0, nullptr), 1);
  // Self-signed: it verifies with its own key, and is no certificate authority.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Checks the signature alone, not dates or names. The key is borrowed from cert: it is not freed
  // here and must not be used after X509_free.
  EXPECT_EQ(X509_verify(cert, key), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EXPECT_EQ(X509_check_ca(cert), 0);
  int days = 0;
  int seconds = 0;
  // The span comes back split into whole days and leftover seconds, here 7 and 300, which the next
  // check joins to 604800 + 300 = 605100.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days * 86400 + seconds, 7 * 86400 + 300);  // plus the five minutes back
  X509_free(cert);
  // Each run makes a new key.
  const TIdTLSCredentials other = MakeSelfSignedCredentials({"localhost"}, 1);
  EXPECT_NE(other.PrivateKey, made.PrivateKey);
  EXPECT_NE(TIdTLSContext::Make(made), nullptr);
}

TEST(IdTLSContext, CredentialsThatCannotServeAreRefusedWithTheReason) {
  const TIdTLSCredentials& good = TestCredentials();
  // A well-formed key for the same host name, so that only the pairing with the certificate can
  // fail.
  const TIdTLSCredentials stranger = MakeSelfSignedCredentials({"localhost"}, 1);
  struct TCase {
    const char* Name;
    TIdTLSCredentials Credentials;
    std::string Expected;  // the start of the message
  };
  // Expected texts ending in a colon and a space are prefixes, with a varying reason after them.
  const TCase cases[] = {
      {"certificate is no PEM", {"not a certificate", good.PrivateKey},
       "The TLS certificate cannot be read: "},
      {"certificate cut short", {good.Certificate.substr(0, 200), good.PrivateKey},
       "The TLS certificate cannot be read: "},
      {"key is no PEM", {good.Certificate, "garbage"}, "The TLS private key cannot be read: "},
      {"key of another certificate", {good.Certificate, stranger.PrivateKey},
       "The TLS private key does not match the certificate."},
      {"key where the certificate goes", {good.PrivateKey, good.PrivateKey},
       "The TLS certificate cannot be read: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      TIdTLSContext::Make(c.Credentials);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const EIdTLSError& error) {
      // Searching backwards from position 0 can match only at the start, so 0 means the message
      // begins with the expected text.
      EXPECT_EQ(std::string(error.what()).rfind(c.Expected, 0), 0u) << error.what();
    }
  }
}

class IdServerIOHandlerTLSSettings : public TTempDirTest {};

// One handler goes through all the steps and keeps its earlier settings, so their order matters.
TEST_F(IdServerIOHandlerTLSSettings, FilesTextAndTheirFailures) {
  const TIdTLSCredentials& good = TestCredentials();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Init reads it.
  std::ofstream(Path("cert.pem")) << good.Certificate;
  std::ofstream(Path("key.pem")) << good.PrivateKey;
  std::ofstream(Path("empty.pem")) << "";
  auto handler = MakeComponent<TIdServerIOHandlerTLS>();
  // Nothing set.
  try {
    handler->Init();
    ADD_FAILURE() << "no error";
  } catch (const EIdTLSError& error) {
    EXPECT_EQ(error.Message(), RSTLSNoSettings);
  }
  EXPECT_EQ(handler->Context(), nullptr);
  // Files.
  handler->SetCertificateFile(Name(Path("cert.pem")));
  handler->SetPrivateKeyFile(Name(Path("key.pem")));
  ASSERT_NO_THROW(handler->Init());
  EXPECT_NE(handler->Context(), nullptr);
  // A missing file is named, with the system's reason.
  handler->SetPrivateKeyFile(Name(Path("missing.pem")));
  try {
    handler->Init();
    ADD_FAILURE() << "no error";
  } catch (const EIdTLSError& error) {
    EXPECT_EQ(error.what(), "Cannot read the file \"" + Path("missing.pem") +
                                "\": No such file or directory");
  }
  // An empty file reads, but holds no key.
  handler->SetPrivateKeyFile(Name(Path("empty.pem")));
  EXPECT_THROW(handler->Init(), EIdTLSError);
  // Text wins over a file.
  handler->SetPrivateKeyPEM(good.PrivateKey);
  // The key file is still the empty one that just failed, so success shows that the text was used.
  EXPECT_NO_THROW(handler->Init());
  // The certificate file is still good, so a failure shows that bad text does not fall back to it.
  handler->SetCertificatePEM("garbage");
  EXPECT_THROW(handler->Init(), EIdTLSError);
}

TEST_F(IdServerIOHandlerTLSSettings, FileNamesAreBytesAndOnlyRegularFilesWithinTheLimitAreRead) {
  const TIdTLSCredentials& good = TestCredentials();
  // Names as a command line gives them, in no particular encoding.
  const std::string cert = (FDir / "cert-\xE9t\xE9.pem").string();  // ISO-8859-1
  const std::string key = (FDir / "key-\xFF\xFE.pem").string();     // no encoding at all
  std::ofstream(cert) << good.Certificate;
  std::ofstream(key) << good.PrivateKey;
  auto handler = MakeComponent<TIdServerIOHandlerTLS>();
  handler->SetCertificateFile(cert);
  handler->SetPrivateKeyFile(key);
  EXPECT_EQ(handler->CertificateFile(), cert);
  ASSERT_NO_THROW(handler->Init());
  EXPECT_NE(handler->Context(), nullptr);
  // A name given as text reaches the system as its UTF-8.
  const std::string named = (FDir / "cl\xC3\xA9.pem").string();
  std::ofstream(named) << good.PrivateKey;
  handler->SetPrivateKeyFile(FromUtf8(named));
  EXPECT_EQ(handler->PrivateKeyFile(), named);
  EXPECT_NO_THROW(handler->Init());

  // What is not a regular file, or is larger than a PEM file can sensibly be, is refused at
  // once: a FIFO without a writer would block, /dev/zero never ends.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = Path("large.pem");
  std::ofstream(large) << good.PrivateKey;
  ASSERT_EQ(truncate(large.c_str(), TLSFileMaxBytes + 1), 0);
  struct TCase {
    std::string Name;
    std::string Reason;
  };
  const TCase cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {FDir.string(), "Is a directory"},
      {large, "larger than 1024 KiB"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto read = std::async(std::launch::async, [&] {
      try {
        ReadTLSFile(c.Name);
        return std::string("read");
      } catch (const EIdTLSError& error) {
        return std::string(error.what());
      }
    });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // lets the open go on
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "blocked";
    }
    EXPECT_EQ(read.get(), "Cannot read the file \"" + c.Name + "\": " + c.Reason);
  }
  // Within the limit it reads (and is then no key).
  ASSERT_EQ(truncate(large.c_str(), TLSFileMaxBytes), 0);
  EXPECT_EQ(ReadTLSFile(large).size(), TLSFileMaxBytes);
}

}  // namespace
}  // namespace quolen
