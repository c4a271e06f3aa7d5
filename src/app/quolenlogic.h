// The main window's rules that need no GUI library: the text of the error box and the line
// breaks of the reply text. Kept free of Qt so that they read and test on their own.
#pragma once

#include <cstdint>

#include "errors/IdExceptionCore.h"
#include "protocols/IdNumbers.h"  // ParseIntOrDefault, which reads the port field

namespace quolen {

// The reply text a freshly started program answers with: the greeting, the maker's address and
// one line break.
inline constexpr const char16_t* InitialReplyLine =
    u"Tere Quolen  poolt !  https://quolen.example/";

// The message as the error box shows it: a "." is appended when the text does not already end
// in "." or a character below it.
IdString ErrorBoxText(const IdString& message);

// Every line break (CR LF, lone CR or LF, U+2028, U+2029) written as CR LF.
IdString ToCrLfLineBreaks(const IdString& text);

struct THeadlessRules;

// The rules above as the headless mode takes them, so that without a window the program answers
// byte for byte as the window does.
THeadlessRules HeadlessRules();

}  // namespace quolen
