/*
 * Takes header values apart into a main item and a list of plain "name=value" entries, and puts
 * them together again. SplitSubItems removes quotes and escapes while it reads, so the entries
 * hold bare text; SetSubItem edits that list and writes it back, quoting each value afresh through
 * QuoteIfNeeded. One quoting type serves both directions, because the specials that end an
 * unquoted value are also the ones that force quotes. No state is kept between calls.
 */
#include "protocols/IdHeaderItems.h"

#include <cstddef>

namespace quolen {

namespace {

bool IsControlOrBlank(char16_t c) { return c <= u' ' || c == 127; }

bool IsSpecial(char16_t c, const IdString& specials) {
  return IsControlOrBlank(c) || specials.find(c) != IdString::npos;
}

bool NeedsEscape(char16_t c, TIdHeaderQuotingType quoteType) {
  // Escaped under every rule, QuotePlain included, because SplitSubItems takes a bare quote as the
  // end of the value and a backslash as the start of an escape.
  if (c == u'"' || c == u'\\') return true;
  return c == u'\r' && (quoteType == QuoteRFC822 || quoteType == QuoteMIME);
}

// The text before the entry's first "=" and the text after it.
IdString EntryName(const IdString& entry) { return entry.substr(0, entry.find(u'=')); }
IdString EntryValue(const IdString& entry) {
  // Only the first "=" separates, so a value may hold more of them: "a=b=c" gives "b=c".
  const std::size_t at = entry.find(u'=');
  return at == IdString::npos ? IdString() : entry.substr(at + 1);
}

}  // namespace

IdString HeaderSpecials(TIdHeaderQuotingType quoteType) {
  switch (quoteType) {
    case QuoteRFC822:
      return u"()<>@,;:\\\"./";
    case QuoteMIME:
      return u"()<>@,;:\\\"/[]?=";
    case QuoteHTTP:
      return u"()<>@,;:\\\"/[]?={} \t";
    case QuotePlain:
      break;
  }
  return IdString();
}

IdString HeaderMainItem(const IdString& value) { return Trim(value.substr(0, value.find(u';'))); }

void SplitSubItems(const IdString& value, std::vector<IdString>& list,
                   TIdHeaderQuotingType quoteType) {
  const IdString specials = HeaderSpecials(quoteType);
  const std::size_t semicolon = value.find(u';');
  if (semicolon == IdString::npos) return;
  // The rest still to read is work from pos on; moving pos keeps every step linear.
  IdString work = value.substr(semicolon + 1);
  std::size_t pos = 0;
  auto skipBlanks = [&work, &pos] {
    while (pos < work.size() && work[pos] <= u' ') ++pos;
  };
  // A value ended by a blank leaves the ";" after it unread; so does a doubled ";".
  auto skipToName = [&work, &pos] {
    while (pos < work.size() && (work[pos] <= u' ' || work[pos] == u';')) ++pos;
  };
  // Drops the text up to and including the next ";" (all of it when there is none).
  auto dropThroughSemicolon = [&work, &pos] {
    const std::size_t at = work.find(u';', pos);
    pos = at == IdString::npos ? work.size() : at + 1;
  };
  // Each round moves pos past an "=", reaches the end, or goes on with a shorter work, so the loop
  // ends on malformed input too.
  while (true) {
    skipToName();
    if (pos >= work.size()) break;
    const std::size_t equals = work.find(u'=', pos);
    const std::size_t nameEnd = equals == IdString::npos ? work.size() : equals;
    const IdString name = Trim(work.substr(pos, nameEnd - pos));
    pos = equals == IdString::npos ? work.size() : equals + 1;
    skipBlanks();
    IdString itemValue;
    if (pos < work.size() && work[pos] == u'"') {
      IdString content;
      std::size_t i = pos + 1;
      bool closed = false;
      for (; i < work.size(); ++i) {
        const char16_t c = work[i];
        // The character after a backslash is taken as it stands, so an escaped quote does not
        // close the value. A backslash at the very end has nothing to protect and is kept as text.
        if (c == u'\\' && i + 1 < work.size()) {
          content += work[++i];
        } else if (c == u'"') {
          closed = true;
          break;
        } else {
          content += c;
        }
      }
      if (closed) {
        itemValue = std::move(content);
        pos = i + 1;
      } else {
        // Unclosed: no value, and what is left is the text with its escapes taken out.
        work = std::move(content);
        // With a="b; c=d the content is b; c=d, and dropping through its ";" leaves c=d to be read
        // as the next parameter.
        pos = 0;
      }
      dropThroughSemicolon();
    } else {
      std::size_t i = pos;
      while (i < work.size() && !IsSpecial(work[i], specials)) ++i;
      itemValue = work.substr(pos, i - pos);
      // Only ";" is used up; any other separator is met again by the next round.
      pos = (i < work.size() && work[i] == u';') ? i + 1 : i;
    }
    if (!name.empty() && !itemValue.empty()) list.push_back(name + u"=" + itemValue);
  }
}

IdString QuoteIfNeeded(const IdString& value, TIdHeaderQuotingType quoteType) {
  if (value.empty()) return IdString();
  const IdString specials = HeaderSpecials(quoteType);
  IdString result;
  result.reserve(value.size() + 2);
  bool quote = false;
  for (const char16_t c : value) {
    if (NeedsEscape(c, quoteType)) {
      result += u'\\';
      quote = true;
    } else if (IsSpecial(c, specials)) {
      quote = true;
    }
    result += c;
  }
  return quote ? u"\"" + result + u"\"" : result;
}

IdString SetSubItem(const IdString& value, const IdString& name, const IdString& newValue,
                    TIdHeaderQuotingType quoteType, IdString& oldValue) {
  std::vector<IdString> items;
  SplitSubItems(value, items, quoteType);
  std::size_t found = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Names match without regard to case and the search stops at the first match, so later entries
    // of the same name stay as they are.
    if (EqualsText(EntryName(items[i]), name)) {
      found = i;
      break;
    }
  }
  const bool present = found < items.size();
  // Read before the entry is overwritten or erased below.
  oldValue = present ? EntryValue(items[found]) : IdString();
  const IdString trimmed = Trim(newValue);
  if (!trimmed.empty()) {
    IdString entry = name + u"=" + trimmed;
    if (present) {
      items[found] = std::move(entry);
    } else {
      items.push_back(std::move(entry));
    }
  } else if (present) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(found));
  }
  IdString result = HeaderMainItem(value);
  // Parameters cannot stand without a main item, so they are dropped here, though oldValue has
  // already been set.
  if (result.empty()) return result;
  for (const IdString& item : items) {
    result += u"; " + EntryName(item) + u"=" + QuoteIfNeeded(EntryValue(item), quoteType);
  }
  return result;
}

IdString TakeSubItem(const IdString& value, const IdString& name, IdString& oldValue,
                     TIdHeaderQuotingType quoteType) {
  return SetSubItem(value, name, IdString(), quoteType, oldValue);
}

bool MediaTypeFits(const IdString& mediaType, const IdString& pattern) {
  if (pattern.find(u'/') != IdString::npos) return EqualsText(mediaType, pattern);
  // The added "/" makes "text" fit "text/html" but not "textual/html".
  return StartsWithText(mediaType, pattern + u"/");
}

bool IsMediaType(const IdString& value, const IdString& pattern) {
  return MediaTypeFits(HeaderMainItem(value), pattern);
}

IdString CharRangeText(char16_t lowest, char16_t highest) {
  IdString result;
  if (highest < lowest) return result;
  result.reserve(static_cast<std::size_t>(highest - lowest) + 1);
  // The counter is an int because a char16_t would wrap from 65535 to 0 and never pass a highest
  // of 65535.
  for (int c = lowest; c <= highest; ++c) result += static_cast<char16_t>(c);
  return result;
}

}  // namespace quolen
