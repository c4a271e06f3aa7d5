// The general error base and the runtime's own errors, which live outside the EId... tree.
#pragma once

#include <exception>
#include <string>

namespace quolen {

using IdString = std::u16string;

// UTF-16 to UTF-8 for what(); unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const IdString& text);
// UTF-8 to UTF-16, for the what() texts of errors from outside the system; a malformed
// sequence becomes U+FFFD.
IdString Utf8ToUtf16(const std::string& text);

// The root of every error the system raises: it carries one finished message text.
class Exception : public std::exception {
 public:
  explicit Exception(IdString message);
  const IdString& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FWhat.c_str(); }
  // The class name, as a class reference shows it ("EIdReadTimeout").
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  IdString FMessage;
  std::string FWhat;
};

// Declares an error class with its parent: the message constructor, the class name and a
// class-level Toss that raises an object of this very class.
#define QUOLEN_DECLARE_EXCEPTION(Name, Parent)                                      \
  class Name : public Parent {                                                      \
   public:                                                                          \
    using Parent::Parent;                                                           \
    const char* ClassName() const noexcept override { return #Name; }               \
    [[noreturn]] static void Toss(const IdString& message) { throw Name(message); } \
  }

// Text that does not read as a number.
QUOLEN_DECLARE_EXCEPTION(EConvertError, Exception);
// The silent abort: ends work without being reported as a fault.
QUOLEN_DECLARE_EXCEPTION(EAbort, Exception);

inline constexpr const char16_t* SOperationAborted = u"Operation aborted";
// A call of an operation that a class leaves abstract.
QUOLEN_DECLARE_EXCEPTION(EAbstractError, Exception);

inline constexpr const char16_t* SAbstractError = u"Abstract Error";

// The operating system refused a new thread; the placeholder takes its own text.
QUOLEN_DECLARE_EXCEPTION(EThread, Exception);

inline constexpr const char16_t* SThreadCreateError = u"Thread creation error: %s";
// The message recorded for a thrown value that is no error object at all.
inline constexpr const char16_t* SUnknownException = u"Unknown exception";

// Failures of the file streams; the last placeholder takes the operating system's own text.
QUOLEN_DECLARE_EXCEPTION(EStreamError, Exception);
QUOLEN_DECLARE_EXCEPTION(EFOpenError, EStreamError);
QUOLEN_DECLARE_EXCEPTION(EReadError, EStreamError);
QUOLEN_DECLARE_EXCEPTION(EWriteError, EStreamError);

inline constexpr const char16_t* SFOpenErrorEx = u"Cannot open file \"%s\". %s";
inline constexpr const char16_t* SReadErrorEx = u"Stream read error. %s";
inline constexpr const char16_t* SWriteErrorEx = u"Stream write error. %s";
inline constexpr const char16_t* SSeekErrorEx = u"Stream seek error. %s";
inline constexpr const char16_t* SSetSizeErrorEx = u"Stream size error. %s";

}  // namespace quolen
