// OpenSSL loaded on first use: the library the program was built against, the same copy as one
// that is linked, and a clear refusal naming the file when it cannot be used.
#include "net/io/IdTLSLibrary.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../../protocols/TempDirFixture.h"
#include "net/io/IdIOHandlerSecure.h"

namespace quolen {
namespace {

TEST(IdTLSLibrary, LoadsTheLibraryTheProgramWasBuiltAgainst) {
  EXPECT_STREQ(TLSLibraryFile, "libssl.so.3");
  const TIdTLSLibrary& table = GTLSLibrary();
  // This test program links OpenSSL too: the functions looked up are that very copy's, so one
  // library state (errors, its start) exists. From libssl and from the libcrypto it needs.
  EXPECT_EQ(table.SSL_CTX_new, &::SSL_CTX_new);
  EXPECT_EQ(table.SSL_read_ex, &::SSL_read_ex);
  EXPECT_EQ(table.ERR_get_error, &::ERR_get_error);
  EXPECT_EQ(table.EVP_PKEY_Q_keygen, &::EVP_PKEY_Q_keygen);
  EXPECT_EQ(&GTLSLibrary(), &table);
}

class IdTLSLibraryRefusal : public TTempDirTest {};

TEST_F(IdTLSLibraryRefusal, NamesTheFileAndTheReasonInOneLine) {
  const std::string notALibrary = Path("libssl.so.3");
  std::ofstream(notALibrary) << "not a library\n";
  const struct {
    std::string File;
    std::string Message;
  } cases[] = {
      // Not found where the system looks for libraries: the loader's reason, without the name
      // it starts with.
      {"libquolen-no-such-library.so.3",
       "Cannot load the TLS library libquolen-no-such-library.so.3: cannot open shared object "
       "file: No such file or directory"},
      // A library, but not OpenSSL's: the first function missing.
      {"libm.so.6", "Cannot load the TLS library libm.so.6: it has no function OPENSSL_init_ssl"},
      // A file that is no library.
      {notALibrary, "Cannot load the TLS library " + notALibrary + ": file too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    try {
      LoadTLSLibrary(c.File);
      ADD_FAILURE() << "loaded";
    } catch (const EIdTLSLibraryUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    // Caught wherever the TLS errors are.
    EXPECT_THROW(LoadTLSLibrary(c.File), EIdTLSError);
  }
}

}  // namespace
}  // namespace quolen
