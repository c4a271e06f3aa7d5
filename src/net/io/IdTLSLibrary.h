// OpenSSL as the TLS handlers use it, loaded when it is first needed. The program does not link
// libssl and libcrypto: Debian builds libcrypto to be bound at load, so a process that merely
// links it relocates thousands of its symbols and touches over a hundred of its pages at every
// start, TLS or not. Here the library is opened with dlopen at the first TLS context (or
// self-signed certificate) and each function the handlers call is looked up once; a process that
// never asks for TLS maps neither library. OpenSSL's headers still give the types and constants,
// so every call is checked against OpenSSL's own declarations.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "net/io/IdIOHandlerSecure.h"

// Every OpenSSL function the TLS handlers and the TLS context call. The macros of OpenSSL's
// headers that stand for calls (SSL_CTX_set_mode, BIO_get_mem_data, EVP_EC_gen, ...) are written
// out as the calls they stand for, whose functions are here.
// clang-format off
#define QUOLEN_TLS_FUNCTIONS(F)                                                                   \
  /* the context */                                                                               \
  F(OPENSSL_init_ssl) F(TLS_server_method) F(SSL_CTX_new) F(SSL_CTX_free) F(SSL_CTX_ctrl)          \
  F(SSL_CTX_set_options) F(SSL_CTX_set_session_id_context) F(SSL_CTX_set_alpn_select_cb)          \
  F(SSL_CTX_use_certificate) F(SSL_CTX_use_PrivateKey) F(SSL_CTX_check_private_key)               \
  F(SSL_select_next_proto)                                                                        \
  /* the session */                                                                               \
  F(SSL_new) F(SSL_free) F(SSL_set_bio) F(SSL_set_accept_state) F(SSL_do_handshake)               \
  F(SSL_get_error) F(SSL_shutdown) F(SSL_read_ex) F(SSL_peek_ex) F(SSL_write_ex)                  \
  F(SSL_has_pending) F(SSL_get_version) F(SSL_get0_alpn_selected) F(SSL_session_reused)           \
  /* errors */                                                                                    \
  F(ERR_get_error) F(ERR_peek_last_error) F(ERR_clear_error) F(ERR_reason_error_string)           \
  F(ERR_error_string_n)                                                                           \
  /* byte channels: in memory, and the handler's transport */                                     \
  F(BIO_new) F(BIO_free_all) F(BIO_s_mem) F(BIO_new_mem_buf) F(BIO_ctrl) F(BIO_set_flags)         \
  F(BIO_clear_flags) F(BIO_get_data) F(BIO_set_data) F(BIO_set_init) F(BIO_get_new_index)         \
  F(BIO_meth_new) F(BIO_meth_set_read) F(BIO_meth_set_write) F(BIO_meth_set_ctrl)                 \
  F(BIO_meth_set_create)                                                                          \
  /* certificates and keys: reading them, and making a self-signed pair */                        \
  F(PEM_read_bio_X509_AUX) F(PEM_read_bio_X509) F(PEM_read_bio_PrivateKey) F(PEM_write_bio_X509)  \
  F(PEM_write_bio_PrivateKey) F(X509_new) F(X509_free) F(X509_set_version)                        \
  F(X509_get_serialNumber) F(X509_getm_notBefore) F(X509_getm_notAfter) F(X509_gmtime_adj)        \
  F(X509_set_pubkey) F(X509_get_subject_name) F(X509_NAME_add_entry_by_txt)                       \
  F(X509_set_issuer_name) F(X509_add_ext) F(X509_EXTENSION_free) F(X509_sign) F(X509V3_set_ctx)   \
  F(X509V3_EXT_conf_nid) F(EVP_PKEY_Q_keygen) F(EVP_PKEY_free) F(EVP_sha256) F(RAND_bytes)        \
  F(BN_bin2bn) F(BN_to_ASN1_INTEGER) F(BN_free)
// clang-format on

namespace quolen {

// One pointer per function, typed as OpenSSL declares it and named as the function.
struct TIdTLSLibrary {
#define QUOLEN_TLS_POINTER(name) decltype(&::name) name = nullptr;
  QUOLEN_TLS_FUNCTIONS(QUOLEN_TLS_POINTER)
#undef QUOLEN_TLS_POINTER
};

// The file opened: libssl of the major version the program was built against ("libssl.so.3"),
// found as the system finds a library the program links (libcrypto comes with it).
extern const char* const TLSLibraryFile;

// Opens the library `file` (a name without a slash is searched for as the system searches for
// linked libraries) and looks up every function of the table in it and the libraries it needs.
// Raises EIdTLSLibraryUnavailable (IdIOHandlerSecure.h) naming the file, with the loader's reason
// or the missing function. The library stays loaded.
TIdTLSLibrary LoadTLSLibrary(const std::string& file);

// The process's table, loaded from TLSLibraryFile by the first call (once, whichever thread
// calls). A failure raises EIdTLSLibraryUnavailable; a later call tries again.
const TIdTLSLibrary& GTLSLibrary();

}  // namespace quolen
