// The tree of the component's error classes. Groupings that are never raised themselves exist
// so that callers can catch a kind of failure by class.
#pragma once

#include <cstdint>

#include "errors/IdExceptionCore.h"

namespace quolen {

// A handler for this class catches every class declared below, but not EConvertError, EAbort or
// the stream errors, which derive from Exception directly.
QUOLEN_DECLARE_EXCEPTION(EIdException, Exception);

// Errors that belong to the normal end of a connection rather than to a fault.
QUOLEN_DECLARE_EXCEPTION(EIdSilentException, EIdException);
// Also an EIdException, so a handler that treats silent errors differently has to stand before the
// one for EIdException.
QUOLEN_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);

// Parent of the six classes that follow. EIdSocketError is not among them: it derives from
// EIdException, so catching this class does not catch failed socket calls.
QUOLEN_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError);
QUOLEN_DECLARE_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError);
QUOLEN_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
QUOLEN_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
QUOLEN_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
QUOLEN_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);

// A separate branch too: neither EIdSocketError nor EIdIPv6Unavailable belongs to it.
QUOLEN_DECLARE_EXCEPTION(EIdStackError, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);
QUOLEN_DECLARE_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError);
QUOLEN_DECLARE_EXCEPTION(EIdIPVersionUnsupported, EIdStackError);

// A failed socket call; LastError holds the operating system's error number.
class EIdSocketError : public EIdException {
 public:
  using EIdException::EIdException;
  // Written out by hand because the declaring macro adds neither a field nor a constructor with an
  // error number.
  EIdSocketError(std::int32_t error, const IdString& message)
      : EIdException(message), FLastError(error) {}
  // Only builds the object and returns it by value; unlike Toss, it leaves the throwing to the
  // caller.
  static EIdSocketError CreateError(std::int32_t error, const IdString& message) {
    return EIdSocketError(error, message);
  }
  const char* ClassName() const noexcept override { return "EIdSocketError"; }
  // Takes no error number, so LastError of the thrown object is 0.
  [[noreturn]] static void Toss(const IdString& message) { throw EIdSocketError(message); }
  std::int32_t LastError() const noexcept { return FLastError; }

 private:
  // Keeps its 0 when the inherited constructor that takes only a message is used.
  std::int32_t FLastError = 0;
};

// Lets callers catch this one kind of socket failure by class, while handlers for EIdSocketError
// still receive it with its error number.
class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
  // Hides the parent's function of the same name, which would return a plain EIdSocketError.
  static EIdNotASocket CreateError(std::int32_t error, const IdString& message) {
    return EIdNotASocket(error, message);
  }
  // Without this override the object would report its parent's name.
  const char* ClassName() const noexcept override { return "EIdNotASocket"; }
  // Redeclared because the parent's Toss throws an EIdSocketError, which a handler for
  // EIdNotASocket would miss.
  [[noreturn]] static void Toss(const IdString& message) { throw EIdNotASocket(message); }
};

QUOLEN_DECLARE_EXCEPTION(EIdIPv6Unavailable, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdInvalidServiceName, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdInvalidIPv6Address, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException);
// Neither this class nor EIdClosedSocket is a silent exception, so handlers for EIdSilentException
// let both pass.
QUOLEN_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
// Stands directly under EIdException: a handler for EIdIOHandler or EIdTCPConnectionError does not
// see a read timeout.
QUOLEN_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException);

// Covers just the three classes below it; EIdNotConnected and EIdConnClosedGracefully lie outside
// this branch.
QUOLEN_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError);
QUOLEN_DECLARE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError);
QUOLEN_DECLARE_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError);

QUOLEN_DECLARE_EXCEPTION(EIdIOHandler, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler);
QUOLEN_DECLARE_EXCEPTION(EIdIOHandlerStreamDataTooLarge, EIdIOHandler);

QUOLEN_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdTooMuchDataInBuffer, EIdException);

QUOLEN_DECLARE_EXCEPTION(EIdSchedulerException, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException);

// Not related to EThread, which derives from Exception; code that wants both has to catch both.
QUOLEN_DECLARE_EXCEPTION(EIdThreadException, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException);

QUOLEN_DECLARE_EXCEPTION(EIdURIException, EIdException);

QUOLEN_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError);
QUOLEN_DECLARE_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError);
QUOLEN_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError);
QUOLEN_DECLARE_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError);

// The client side of the network layer (connecting out, proxies, command replies, intercepts):
// the server never raises these; they exist so that the tree is whole for catch sites.
QUOLEN_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
// Independent of EIdReadTimeout and EIdConnectException, so each of the three needs its own
// handler or a common one for EIdException.
QUOLEN_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdConnectException, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdTransparentProxyCantBind, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdTransparentProxyCircularLink, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdSocksError, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdSocksUDPNotSupportedBySOCKSVersion, EIdSocksError);
QUOLEN_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdReplyError, EIdException);
QUOLEN_DECLARE_EXCEPTION(EIdReplyRFCError, EIdReplyError);

}  // namespace quolen
