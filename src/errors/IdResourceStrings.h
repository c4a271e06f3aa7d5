// Every message text of the component, in one place, character for character.
#pragma once

namespace quolen {

// Texts carried by error classes.
inline constexpr const char16_t* RSConnectionClosedGracefully = u"Connection Closed Gracefully.";
// These constants are pointers to UTF-16 literals, not string objects. Making an IdString from one
// copies the text, and == between two of them compares addresses, so compare through an IdString.
inline constexpr const char16_t* RSPackageSizeTooBig = u"Package Size Too Big.";
inline constexpr const char16_t* RSNotAllBytesSent = u"Not all bytes sent.";
inline constexpr const char16_t* RSCouldNotBindSocket =
    u"Could not bind socket. Address and port are already in use.";
// Takes the first and last port: 8000 and 8010 give "Can not bind in port range (8000 - 8010)".
// RSInvalidPortRange takes the same pair but faults the range itself, where this one says that
// binding within it did not succeed.
inline constexpr const char16_t* RSCannotBindRange = u"Can not bind in port range (%d - %d)";
inline constexpr const char16_t* RSInvalidPortRange = u"Invalid Port Range (%d - %d)";
inline constexpr const char16_t* RSCannotSetIPVersionWhenConnected =
    u"Cannot change IPVersion when connected";
inline constexpr const char16_t* RSSetSizeExceeded = u"Set Size Exceeded.";
inline constexpr const char16_t* RSInvalidIPVersion =
    u"The requested IPVersion / Address family is not supported.";
// Takes the error number, then its text, and puts them on two lines. On Linux, 111 with
// RSStackECONNREFUSED gives "Socket Error # 111" and below it "Connection refused.". Anything that
// shows or logs the message on one line must deal with the line break.
inline constexpr const char16_t* RSStackError = u"Socket Error # %d\r\n%s";
inline constexpr const char16_t* RSIPv6Unavailable = u"IPv6 unavailable";
inline constexpr const char16_t* RSInvalidServiceName = u"%s is not a valid service.";
inline constexpr const char16_t* RSInvalidIPv6Address = u"%s is not a valid IPv6 address";
inline constexpr const char16_t* RSFailedTimeZoneInfo =
    u"Failed attempting to retrieve time zone information.";
inline constexpr const char16_t* RSNotConnected = u"Not Connected";
// Completes the component status texts further down, which have "Disconnecting." but not this one.
inline constexpr const char16_t* RSStatusDisconnected = u"Disconnected.";
inline constexpr const char16_t* RSReadTimeout = u"Read timed out.";
// Concerns the length of a single line. The next text concerns the number of attempts at reading a
// line, and RSMaximumNumberOfCaptureLineExceeded the number of lines, so the three name different
// limits.
inline constexpr const char16_t* RSReadLnMaxLineLengthExceeded = u"Max line length exceeded.";
inline constexpr const char16_t* RSReadLnWaitMaxAttemptsExceeded =
    u"Max line read attempts exceeded.";
inline constexpr const char16_t* RSMaximumNumberOfCaptureLineExceeded =
    u"Maximum number of line allowed exceeded";
inline constexpr const char16_t* RSObjectTypeNotSupported = u"Object type not supported.";
inline constexpr const char16_t* RSNoDataToRead = u"No data to read.";
// The quotation marks are part of the text, so the bare name is passed: a.txt gives File "a.txt"
// not found.
inline constexpr const char16_t* RSFileNotFound = u"File \"%s\" not found";
// The 2GB is written into the text, so it does not follow a limit that is changed in code.
inline constexpr const char16_t* RSRequiresLargeStream =
    u"Set LargeStream to True to send streams greater than 2GB";
inline constexpr const char16_t* RSDataTooLarge = u"Data is too large for stream";
// Both placeholders are plain numbers, so passing them in the wrong order still formats without
// complaint and only misleads the reader: 3 and 8 give "(3/8)", 8 and 3 give "(8/3)".
inline constexpr const char16_t* RSNotEnoughDataInBuffer = u"Not enough data in buffer. (%d/%d)";
inline constexpr const char16_t* RSTooMuchDataInBuffer = u"Too much data in buffer.";
inline constexpr const char16_t* RSchedMaxThreadEx =
    u"The maximum number of threads for this scheduler is exceeded.";
inline constexpr const char16_t* RSThreadTerminateAndWaitFor =
    u"Cannot call TerminateAndWaitFor on FreeAndTerminate threads";
inline constexpr const char16_t* RSURINoProto = u"Protocol field is empty";
inline constexpr const char16_t* RSURINoHost = u"Host field is empty";
inline constexpr const char16_t* RSHTTPHeaderAlreadyWritten = u"Header has already been written.";
inline constexpr const char16_t* RSHTTPErrorParsingCommand = u"Error in parsing command.";
inline constexpr const char16_t* RSHTTPUnsupportedAuthorisationScheme =
    u"Unsupported authorization scheme.";
inline constexpr const char16_t* RSHTTPCannotSwitchSessionStateWhenActive =
    u"Cannot change session state when the server is active.";

// Texts raised with the root class.
inline constexpr const char16_t* RSStackAlreadyCreated = u"Stack already created.";
inline constexpr const char16_t* RSStackClassUndefined = u"Stack Class is undefined.";
inline constexpr const char16_t* RSCannotChangeSchedulerWhileActive =
    u"Cannot change the scheduler while the server is Active.";
inline constexpr const char16_t* RSThreadSchedulerThreadRequired =
    u"Thread must be specified for the scheduler.";
inline constexpr const char16_t* RSBufferMissingTerminator =
    u"Buffer terminator must be specified.";
inline constexpr const char16_t* RSBufferInvalidStartPos = u"Buffer start position is invalid.";
inline constexpr const char16_t* RSCapacityTooSmall = u"Capacity cannot be smaller than Size";
inline constexpr const char16_t* RSNoBytesInBuffer = u"No bytes in buffer.";
inline constexpr const char16_t* RSIndexOutOfBounds = u"Index out of bounds.";
inline constexpr const char16_t* RSIOHandlerTypeNotInstalled =
    u"No IOHandler of type %s is installed.";
inline constexpr const char16_t* RSIOHandlerCannotChange = u"Cannot change a connected IOHandler.";
inline constexpr const char16_t* RSInterceptIsDifferent =
    u"The IOHandler already has a different Intercept assigned";
// Kept apart from RSIndexOutOfBounds although the meaning is close: the wordings differ, so using
// one for the other changes the message that a caller sees.
inline constexpr const char16_t* RSIndexOutOfRange = u"Index out of range.";
inline constexpr const char16_t* RSMIMEExtensionEmpty = u"Extension is empty";
inline constexpr const char16_t* RSMIMEMIMETypeEmpty = u"Mimetype is empty";
inline constexpr const char16_t* RSMIMEMIMEExtAlreadyExists = u"Extension already exits";
inline constexpr const char16_t* RSInvalidCharPos = u"Invalid ACharPos";

// Component status texts.
inline constexpr const char16_t* RSStatusResolving = u"Resolving hostname %s.";
inline constexpr const char16_t* RSStatusConnecting = u"Connecting to %s.";
inline constexpr const char16_t* RSStatusConnected = u"Connected.";
inline constexpr const char16_t* RSStatusDisconnecting = u"Disconnecting.";
// Passes a finished text through unchanged. Because the text goes in as an argument and not as the
// format, a percent sign inside it is not taken for a placeholder.
inline constexpr const char16_t* RSStatusText = u"%s";

// Socket error texts, keyed by the operating system's error number in the stack.
inline constexpr const char16_t* RSStackEINTR = u"Interrupted system call.";
inline constexpr const char16_t* RSStackEBADF = u"Bad file number.";
inline constexpr const char16_t* RSStackEACCES = u"Access denied.";
inline constexpr const char16_t* RSStackEFAULT = u"Buffer fault.";
inline constexpr const char16_t* RSStackEINVAL = u"Invalid argument.";
// EMFILE is the limit of open descriptors for one process, and every socket uses one. The
// system-wide limit, ENFILE, has no text in this group.
inline constexpr const char16_t* RSStackEMFILE = u"Too many open files.";
// On Linux EWOULDBLOCK and EAGAIN are the same number, so this text serves both; a switch over the
// error numbers cannot have a case for each.
inline constexpr const char16_t* RSStackEWOULDBLOCK = u"Operation would block.";
// A non-blocking connect gives this when it has only begun, so by itself it is no failure.
// EALREADY, the next text, answers another connect made before the first has ended.
inline constexpr const char16_t* RSStackEINPROGRESS = u"Operation now in progress.";
inline constexpr const char16_t* RSStackEALREADY = u"Operation already in progress.";
// The descriptor is open but belongs to something else, such as a file; one that is not open at
// all gives EBADF instead.
inline constexpr const char16_t* RSStackENOTSOCK = u"Socket operation on non-socket.";
inline constexpr const char16_t* RSStackEDESTADDRREQ = u"Destination address required.";
inline constexpr const char16_t* RSStackEMSGSIZE = u"Message too long.";
inline constexpr const char16_t* RSStackEPROTOTYPE = u"Protocol wrong type for socket.";
inline constexpr const char16_t* RSStackENOPROTOOPT = u"Bad protocol option.";
inline constexpr const char16_t* RSStackEPROTONOSUPPORT = u"Protocol not supported.";
inline constexpr const char16_t* RSStackESOCKTNOSUPPORT = u"Socket type not supported.";
inline constexpr const char16_t* RSStackEOPNOTSUPP = u"Operation not supported on socket.";
inline constexpr const char16_t* RSStackEPFNOSUPPORT = u"Protocol family not supported.";
inline constexpr const char16_t* RSStackEAFNOSUPPORT =
    u"Address family not supported by protocol family.";
inline constexpr const char16_t* RSStackEADDRINUSE = u"Address already in use.";
inline constexpr const char16_t* RSStackEADDRNOTAVAIL = u"Cannot assign requested address.";
inline constexpr const char16_t* RSStackENETDOWN = u"Network is down.";
inline constexpr const char16_t* RSStackENETUNREACH = u"Network is unreachable.";
inline constexpr const char16_t* RSStackENETRESET = u"Net dropped connection or reset.";
// On accept this means that a waiting connection went away before it was taken; the listening
// socket itself stays usable.
inline constexpr const char16_t* RSStackECONNABORTED = u"Software caused connection abort.";
inline constexpr const char16_t* RSStackECONNRESET = u"Connection reset by peer.";
inline constexpr const char16_t* RSStackENOBUFS = u"No buffer space available.";
inline constexpr const char16_t* RSStackEISCONN = u"Socket is already connected.";
inline constexpr const char16_t* RSStackENOTCONN = u"Socket is not connected.";
inline constexpr const char16_t* RSStackESHUTDOWN =
    u"Cannot send or receive after socket is closed.";
inline constexpr const char16_t* RSStackETOOMANYREFS = u"Too many references, cannot splice.";
// Tied to the system's ETIMEDOUT, for example when a peer never answers a connect. RSReadTimeout
// is a separate text with no error number behind it.
inline constexpr const char16_t* RSStackETIMEDOUT = u"Connection timed out.";
inline constexpr const char16_t* RSStackECONNREFUSED = u"Connection refused.";
// A path error and not a network one, like the next text; bind and connect can give both for the
// path of a Unix-domain socket.
inline constexpr const char16_t* RSStackELOOP = u"Too many levels of symbolic links.";
inline constexpr const char16_t* RSStackENAMETOOLONG = u"File name too long.";
inline constexpr const char16_t* RSStackEHOSTDOWN = u"Host is down.";
inline constexpr const char16_t* RSStackEHOSTUNREACH = u"No route to host.";
inline constexpr const char16_t* RSStackENOTEMPTY = u"Directory not empty";

// HTTP status texts, sent in status lines; localisable like the messages above.
inline constexpr const char16_t* RSHTTPContinue = u"Continue";
// Stands after the number in the status line, as in "HTTP/1.1 200 OK". A replacement or
// translation must therefore contain no line break, which would end the status line early and turn
// the rest into a header line.
inline constexpr const char16_t* RSHTTPOK = u"OK";
inline constexpr const char16_t* RSHTTPCreated = u"Created";
inline constexpr const char16_t* RSHTTPAccepted = u"Accepted";
inline constexpr const char16_t* RSHTTPNonAuthoritativeInformation =
    u"Non-authoritative Information";
inline constexpr const char16_t* RSHTTPNoContent = u"No Content";
inline constexpr const char16_t* RSHTTPResetContent = u"Reset Content";
inline constexpr const char16_t* RSHTTPPartialContent = u"Partial Content";
inline constexpr const char16_t* RSHTTPMovedPermanently = u"Moved Permanently";
// The text for 302, which newer HTTP standards call "Found". Clients act on the number, so the
// wording does not change how they follow the redirect.
inline constexpr const char16_t* RSHTTPMovedTemporarily = u"Moved Temporarily";
inline constexpr const char16_t* RSHTTPSeeOther = u"See Other";
inline constexpr const char16_t* RSHTTPNotModified = u"Not Modified";
inline constexpr const char16_t* RSHTTPUseProxy = u"Use Proxy";
inline constexpr const char16_t* RSHTTPBadRequest = u"Bad Request";
inline constexpr const char16_t* RSHTTPUnauthorized = u"Unauthorized";
inline constexpr const char16_t* RSHTTPForbidden = u"Forbidden";
inline constexpr const char16_t* RSHTTPNotFound = u"Not Found";
inline constexpr const char16_t* RSHTTPMethodNotAllowed = u"Method not allowed";
inline constexpr const char16_t* RSHTTPNotAcceptable = u"Not Acceptable";
inline constexpr const char16_t* RSHTTPProxyAuthenticationRequired =
    u"Proxy Authentication Required";
inline constexpr const char16_t* RSHTTPRequestTimeout = u"Request Timeout";
inline constexpr const char16_t* RSHTTPConflict = u"Conflict";
inline constexpr const char16_t* RSHTTPGone = u"Gone";
inline constexpr const char16_t* RSHTTPLengthRequired = u"Length Required";
inline constexpr const char16_t* RSHTTPPreconditionFailed = u"Precondition Failed";
inline constexpr const char16_t* RSHTTPRequestEntityTooLong = u"Request Entity Too Long";
// The 256 is fixed text and not a placeholder, so a different limit needs a change here too.
inline constexpr const char16_t* RSHTTPRequestURITooLong = u"Request-URI Too Long. 256 Chars max";
inline constexpr const char16_t* RSHTTPUnsupportedMediaType = u"Unsupported Media Type";
inline constexpr const char16_t* RSHTTPExpectationFailed = u"Expectation Failed";
inline constexpr const char16_t* RSHTTPInternalServerError = u"Internal Server Error";
inline constexpr const char16_t* RSHTTPNotImplemented = u"Not Implemented";
inline constexpr const char16_t* RSHTTPBadGateway = u"Bad Gateway";
inline constexpr const char16_t* RSHTTPServiceUnavailable = u"Service Unavailable";
inline constexpr const char16_t* RSHTTPGatewayTimeout = u"Gateway timeout";
inline constexpr const char16_t* RSHTTPHTTPVersionNotSupported = u"HTTP version not supported";
// Belongs to no particular number. Codes such as 402 and 416 have no text of their own in this
// group.
inline constexpr const char16_t* RSHTTPUnknownResponseCode = u"Unknown Response Code";

// The system gave no random bytes for a session identifier (getrandom failed).
inline constexpr const char16_t* RSHTTPSessionNoRandomSource =
    u"The system's random source gave no bytes for a session identifier.";

// The secure I/O handlers (TLS). The placeholders take the reason in one line.
inline constexpr const char16_t* RSTLSHandshakeFailed = u"TLS handshake failed: %s";
inline constexpr const char16_t* RSTLSSessionFailed = u"TLS session failed: %s";
// Written in lower case and without a full stop because it can fill the placeholder of the texts
// above: "TLS handshake failed: the client closed the connection".
inline constexpr const char16_t* RSTLSPeerClosed = u"the client closed the connection";
inline constexpr const char16_t* RSTLSNoSettings =
    u"The secure I/O handler has no certificate and private key.";
inline constexpr const char16_t* RSTLSCertificateUnreadable =
    u"The TLS certificate cannot be read: %s";
inline constexpr const char16_t* RSTLSKeyUnreadable = u"The TLS private key cannot be read: %s";
// Differs from the two unreadable cases before it: here the certificate and the key can each be
// well formed, but they do not belong together.
inline constexpr const char16_t* RSTLSKeyMismatch =
    u"The TLS private key does not match the certificate.";
inline constexpr const char16_t* RSTLSFileUnreadable = u"Cannot read the file \"%s\": %s";
// A reason for the second placeholder of RSTLSFileUnreadable, after the file name: Cannot read the
// file "key.pem": not a regular file.
inline constexpr const char16_t* RSTLSFileNotRegular = u"not a regular file";
// Also worded as a reason, but it has to be formatted first. The number is in KiB, so a limit held
// in bytes is divided by 1024: 65536 bytes gives "larger than 64 KiB".
inline constexpr const char16_t* RSTLSFileTooLarge = u"larger than %d KiB";
inline constexpr const char16_t* RSTLSCannotMakeCertificate =
    u"A TLS key and certificate could not be made: %s";
inline constexpr const char16_t* RSTLSLibraryUnavailable = u"Cannot load the TLS library %s: %s";
// Worded to fill the second placeholder of RSTLSLibraryUnavailable, once its own has taken the
// function's name: "Cannot load the TLS library libssl.so: it has no function SSL_new". It covers
// a library that was found but lacks something needed.
inline constexpr const char16_t* RSTLSLibraryNoFunction = u"it has no function %s";

}  // namespace quolen
