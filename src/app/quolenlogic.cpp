#include "app/quolenlogic.h"

#include "headless/quolenheadless.h"

namespace quolen {

IdString ErrorBoxText(const IdString& message) {
  if (!message.empty() && message.back() > u'.') return message + u'.';
  return message;
}

IdString ToCrLfLineBreaks(const IdString& text) {
  IdString result;
  result.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n' || c == u'\u2028' || c == u'\u2029') {
      // Stepping over the LF makes CR LF one break; otherwise "a\r\nb" would come out with two.
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      result += u"\r\n";
    } else {
      result += c;
    }
  }
  return result;
}

THeadlessRules HeadlessRules() {
  // A fresh window's text box holds the line and one line break, sent as CR LF.
  return {IdString(InitialReplyLine) + u"\r\n", ToCrLfLineBreaks, ErrorBoxText};
}

}  // namespace quolen
