#include "net/io/IdTLSContext.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerSecure.h"
#include "net/io/IdTLSLibrary.h"
#include "protocols/IdGlobalProtocols.h"
#include "protocols/IdNumbers.h"

namespace quolen {

namespace {

// The protocols the server speaks, in its order of preference; the first one the client lists
// too is agreed.
struct TAlpnList {
  const unsigned char* Protocols;
  unsigned int Length;
};
const unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const unsigned char kAlpnH2Http11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const TAlpnList kHttp11Only{kAlpnHttp11, sizeof kAlpnHttp11};
const TAlpnList kH2First{kAlpnH2Http11, sizeof kAlpnH2Http11};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* offered, unsigned int offeredLength, void* arg) {
  if (offeredLength == 0) return SSL_TLSEXT_ERR_NOACK;
  const auto* list = static_cast<const TAlpnList*>(arg);
  unsigned char* selected = nullptr;
  if (GTLSLibrary().SSL_select_next_proto(&selected, outLength, list->Protocols, list->Length,
                                          offered, offeredLength) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // go on without ALPN, as if none had been offered
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A key file is never asked for a password on the terminal: an encrypted key does not read.
int NoPassword(char*, int, int, void*) { return 0; }

// Frees with the library's function Free (a member of the table, which is loaded by then).
template <class T, auto TIdTLSLibrary::*Free>
struct TFreeWith {
  void operator()(T* p) const { (GTLSLibrary().*Free)(p); }
};
using TBioPtr = std::unique_ptr<BIO, TFreeWith<BIO, &TIdTLSLibrary::BIO_free_all>>;
using TX509Ptr = std::unique_ptr<X509, TFreeWith<X509, &TIdTLSLibrary::X509_free>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFreeWith<EVP_PKEY, &TIdTLSLibrary::EVP_PKEY_free>>;
using TCtxPtr = std::unique_ptr<SSL_CTX, TFreeWith<SSL_CTX, &TIdTLSLibrary::SSL_CTX_free>>;

TBioPtr MemoryBio(const std::string& text) {
  return TBioPtr(GTLSLibrary().BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data
  const long length = GTLSLibrary().BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

[[noreturn]] void TossTLSError(const char16_t* format) {
  EIdTLSError::Toss(FormatInvariant(format, TakeTLSErrorReason()));
}

void LoadCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  const TIdTLSLibrary& tls = GTLSLibrary();
  TBioPtr bio = MemoryBio(pem);
  TX509Ptr leaf(tls.PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassword, nullptr));
  if (!leaf || tls.SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    TossTLSError(RSTLSCertificateUnreadable);
  while (X509* chain = tls.PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
    // SSL_CTX_add0_chain_cert
    if (tls.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, chain) != 1) {
      tls.X509_free(chain);
      TossTLSError(RSTLSCertificateUnreadable);
    }
  }
  // The end of the text reads as a missing start line; anything else is an error.
  const unsigned long last = tls.ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    tls.ERR_clear_error();
  else if (last != 0)
    TossTLSError(RSTLSCertificateUnreadable);
}

void LoadPrivateKey(SSL_CTX* ctx, const std::string& pem) {
  const TIdTLSLibrary& tls = GTLSLibrary();
  TBioPtr bio = MemoryBio(pem);
  TKeyPtr key(tls.PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!key) TossTLSError(RSTLSKeyUnreadable);
  if (tls.SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || tls.SSL_CTX_check_private_key(ctx) != 1) {
    tls.ERR_clear_error();
    EIdTLSError::Toss(RSTLSKeyMismatch);
  }
}

bool IsAddress(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

void AddExtension(X509* cert, int nid, const std::string& value) {
  const TIdTLSLibrary& tls = GTLSLibrary();
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  tls.X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = tls.X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) TossTLSError(RSTLSCannotMakeCertificate);
  const int added = tls.X509_add_ext(cert, extension, -1);
  tls.X509_EXTENSION_free(extension);
  if (added != 1) TossTLSError(RSTLSCannotMakeCertificate);
}

}  // namespace

// The library's global state lives as long as the process. Connection threads are detached
// and parked for reuse: one may still be ending, its thread-local cleanup taking the library's
// locks, while the process runs its exit handlers, which by default free those locks. Called
// before any other use of the library, so that its own start-up keeps to this; the first call
// loads the library (and raises EIdTLSLibraryUnavailable when it cannot).
static void InitTLSLibrary() {
  static const bool initialised =
      GTLSLibrary().OPENSSL_init_ssl(
          OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
          nullptr) == 1;
  (void)initialised;
}

IdString TakeTLSErrorReason() {
  const TIdTLSLibrary& tls = GTLSLibrary();
  const unsigned long error = tls.ERR_get_error();
  tls.ERR_clear_error();
  if (error == 0) return IdString();
  if (const char* reason = tls.ERR_reason_error_string(error)) return FromUtf8(reason);
  char text[256];
  tls.ERR_error_string_n(error, text, sizeof text);
  return FromUtf8(text);
}

std::shared_ptr<TIdTLSContext> TIdTLSContext::Make(const TIdTLSCredentials& credentials,
                                                   bool offerH2) {
  InitTLSLibrary();
  const TIdTLSLibrary& tls = GTLSLibrary();
  tls.ERR_clear_error();
  TCtxPtr ctx(tls.SSL_CTX_new(tls.TLS_server_method()));
  if (!ctx) TossTLSError(RSTLSCertificateUnreadable);
  // The setters that OpenSSL's headers give as macros over SSL_CTX_ctrl, written out:
  // SSL_CTX_set_min_proto_version and SSL_CTX_set_max_proto_version.
  tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr);
  // A client that closes without its closing alert ends the connection in order: HTTP/1.x
  // clients often do, and the reply's length tells them the body is whole.
  tls.SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // An idle connection keeps no record buffers; one receive may take several records
  // (SSL_CTX_set_mode, SSL_CTX_set_read_ahead).
  tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
  tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  static const unsigned char sessionContext[] = "quolen";
  tls.SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
  // Sessions resume by tickets (TLS 1.2 and 1.3), which the client keeps: no server-side
  // store, whose inserts, lock and periodic sweep cost every connection
  // (SSL_CTX_set_session_cache_mode).
  tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  tls.SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn,
                                 const_cast<TAlpnList*>(offerH2 ? &kH2First : &kHttp11Only));
  LoadCertificateChain(ctx.get(), credentials.Certificate);
  LoadPrivateKey(ctx.get(), credentials.PrivateKey);
  return std::shared_ptr<TIdTLSContext>(new TIdTLSContext(ctx.release()));
}

// A context exists only once the library is loaded.
TIdTLSContext::~TIdTLSContext() { GTLSLibrary().SSL_CTX_free(FHandle); }

TIdTLSCredentials MakeSelfSignedCredentials(const std::vector<std::string>& names, int days) {
  InitTLSLibrary();
  const TIdTLSLibrary& tls = GTLSLibrary();
  tls.ERR_clear_error();
  // EVP_EC_gen("P-256"): the curve goes through the variable arguments as a char*.
  TKeyPtr key(tls.EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")));
  TX509Ptr cert(tls.X509_new());
  if (!key || !cert || names.empty()) TossTLSError(RSTLSCannotMakeCertificate);
  tls.X509_set_version(cert.get(), 2);
  // A random positive serial, so that clients never meet two certificates with one serial.
  unsigned char serial[16];
  if (tls.RAND_bytes(serial, sizeof serial) != 1) TossTLSError(RSTLSCannotMakeCertificate);
  serial[0] &= 0x7F;
  BIGNUM* number = tls.BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      number != nullptr &&
      tls.BN_to_ASN1_INTEGER(number, tls.X509_get_serialNumber(cert.get())) != nullptr;
  tls.BN_free(number);
  if (!serialSet) TossTLSError(RSTLSCannotMakeCertificate);
  // A little in the past, for clients whose clock is behind.
  tls.X509_gmtime_adj(tls.X509_getm_notBefore(cert.get()), -300);
  tls.X509_gmtime_adj(tls.X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  tls.X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = tls.X509_get_subject_name(cert.get());
  tls.X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.front().c_str()), -1,
                                 -1, 0);
  tls.X509_set_issuer_name(cert.get(), subject);
  std::string alternatives;
  // Appended piece by piece: g++ 12 takes "x" + text for an overlapping copy (-Wrestrict).
  for (const std::string& name : names)
    alternatives.append(alternatives.empty() ? "" : ",")
        .append(IsAddress(name) ? "IP:" : "DNS:")
        .append(name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_alt_name, alternatives);
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  if (tls.X509_sign(cert.get(), key.get(), tls.EVP_sha256()) == 0)
    TossTLSError(RSTLSCannotMakeCertificate);

  TBioPtr certText(tls.BIO_new(tls.BIO_s_mem()));
  TBioPtr keyText(tls.BIO_new(tls.BIO_s_mem()));
  if (!certText || !keyText || tls.PEM_write_bio_X509(certText.get(), cert.get()) != 1 ||
      tls.PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) != 1)
    TossTLSError(RSTLSCannotMakeCertificate);
  return TIdTLSCredentials{BioText(certText.get()), BioText(keyText.get())};
}

std::string ReadTLSFile(const std::string& fileName) {
  std::string bytes;
  struct stat info {};
  int error = 0;
  IdString reason;
  switch (ReadRegularFile(fileName, TLSFileMaxBytes, bytes, info, error)) {
    case TRegularFileRead::Read:
      return bytes;
    case TRegularFileRead::Failed:
      reason = FromUtf8(std::strerror(error));
      break;
    case TRegularFileRead::Directory:
      reason = FromUtf8(std::strerror(EISDIR));
      break;
    case TRegularFileRead::NotRegular:
      reason = RSTLSFileNotRegular;
      break;
    case TRegularFileRead::TooLarge:
      reason = FormatInvariant(RSTLSFileTooLarge, static_cast<int>(TLSFileMaxBytes >> 10));
      break;
  }
  EIdTLSError::Toss(FormatInvariant(RSTLSFileUnreadable, FromUtf8(fileName), reason));
}

}  // namespace quolen
