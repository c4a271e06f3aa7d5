// Header values made of a main item and parameters ("text/html; charset=utf-8"): taking the main
// item, splitting and rebuilding the parameters under a quoting rule, and media-type matching.
// None of these raises: unusable input gives empty or partial results.
#pragma once

#include <string_view>
#include <vector>

#include "protocols/IdText.h"

namespace quolen {

// Which characters force a parameter value into double quotes. Every rule also treats the codes
// 0 to 32 and 127 as special.
enum TIdHeaderQuotingType { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

// The special characters of a rule, without the codes 0 to 32 and 127.
std::u16string_view HeaderSpecials(TIdHeaderQuotingType quoteType);

// The text before the first ";", trimmed (the whole value, trimmed, when there is none).
IdString HeaderMainItem(std::u16string_view value);

// Appends one "name=value" entry per parameter of value (everything after its first ";").
// A quoted value loses its quotes and escapes; a parameter without a name or a value is skipped.
void SplitSubItems(std::u16string_view value, std::vector<IdString>& list,
                   TIdHeaderQuotingType quoteType);

// The value with double quotes and backslashes (and, for QuoteRFC822 and QuoteMIME, carriage
// returns) escaped by a backslash, enclosed in double quotes when anything needed escaping or is
// special under the rule. Empty text stays empty.
IdString QuoteIfNeeded(std::u16string_view value, TIdHeaderQuotingType quoteType);

// The value rebuilt with the parameter set to newValue (trimmed): replaced where present, else
// appended; removed when newValue is empty. oldValue receives the parameter's value before the
// change, or empty text. Without a main item the result is empty.
IdString SetSubItem(std::u16string_view value, std::u16string_view name,
                    std::u16string_view newValue, TIdHeaderQuotingType quoteType,
                    IdString& oldValue);
// SetSubItem with an empty new value: the value without the parameter.
IdString TakeSubItem(std::u16string_view value, std::u16string_view name, IdString& oldValue,
                     TIdHeaderQuotingType quoteType);

// A pattern without "/" ("text") fits every media type that begins with the pattern and "/";
// a pattern with "/" must equal the media type. Both without regard to case.
bool MediaTypeFits(std::u16string_view mediaType, std::u16string_view pattern);
// MediaTypeFits of the value's main item.
bool IsMediaType(std::u16string_view value, std::u16string_view pattern);

// The characters lowest to highest, inclusive; empty when highest is below lowest.
IdString CharRangeText(char16_t lowest, char16_t highest);

}  // namespace quolen
