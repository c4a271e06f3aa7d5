// The main window's rules that need no GUI library: reading the port field, the text of the
// error box and the line breaks of the reply text. Kept free of Qt so that they read and test
// on their own.
#pragma once

#include <cstdint>

#include "errors/IdExceptionCore.h"

namespace quolen {

// The signed 32-bit value of a decimal or hexadecimal ("$", "x", "X" or "0x" prefix) integer
// text, with optional leading blanks and one sign; fallback for any text that is not exactly
// such a number.
std::int32_t ParseIntOrDefault(const IdString& text, std::int32_t fallback);

// The message as the error box shows it: a "." is appended when the text does not already end
// in "." or a character below it.
IdString ErrorBoxText(const IdString& message);

// Every line break (CR LF, lone CR or LF, U+2028, U+2029) written as CR LF.
IdString ToCrLfLineBreaks(const IdString& text);

}  // namespace quolen
