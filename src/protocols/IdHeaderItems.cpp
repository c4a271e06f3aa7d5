#include "protocols/IdHeaderItems.h"

#include <cstddef>

namespace quolen {

namespace {

bool IsControlOrBlank(char16_t c) { return c <= u' ' || c == 127; }

bool IsSpecial(char16_t c, std::u16string_view specials) {
  return IsControlOrBlank(c) || specials.find(c) != std::u16string_view::npos;
}

bool NeedsEscape(char16_t c, TIdHeaderQuotingType quoteType) {
  // Escaped under every rule, QuotePlain included, because SplitSubItems takes a bare quote as the
  // end of the value and a backslash as the start of an escape.
  if (c == u'"' || c == u'\\') return true;
  return c == u'\r' && (quoteType == QuoteRFC822 || quoteType == QuoteMIME);
}

// The text before the entry's first "=" and the text after it.
std::u16string_view EntryName(std::u16string_view entry) {
  return entry.substr(0, entry.find(u'='));
}
std::u16string_view EntryValue(std::u16string_view entry) {
  const std::size_t at = entry.find(u'=');
  return at == std::u16string_view::npos ? std::u16string_view() : entry.substr(at + 1);
}

std::u16string_view MainItemView(std::u16string_view value) {
  return TrimmedView(value.substr(0, value.find(u';')));
}

// Appends QuoteIfNeeded(value).
void AppendQuoted(IdString& result, std::u16string_view value, TIdHeaderQuotingType quoteType) {
  const std::u16string_view specials = HeaderSpecials(quoteType);
  std::size_t escapes = 0;
  bool quote = false;
  for (const char16_t c : value) {
    if (NeedsEscape(c, quoteType)) {
      ++escapes;
      quote = true;
    } else if (IsSpecial(c, specials)) {
      quote = true;
    }
  }
  if (!quote) {
    result.append(value);
    return;
  }
  result.reserve(result.size() + value.size() + escapes + 2);
  result += u'"';
  for (const char16_t c : value) {
    if (NeedsEscape(c, quoteType)) result += u'\\';
    result += c;
  }
  result += u'"';
}

// "; name=value" as the rebuilt list writes an entry.
void AppendEntry(IdString& result, std::u16string_view entry, TIdHeaderQuotingType quoteType) {
  result += u"; ";
  result.append(EntryName(entry));
  result += u'=';
  AppendQuoted(result, EntryValue(entry), quoteType);
}

}  // namespace

std::u16string_view HeaderSpecials(TIdHeaderQuotingType quoteType) {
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
  return std::u16string_view();
}

IdString HeaderMainItem(std::u16string_view value) { return IdString(MainItemView(value)); }

void SplitSubItems(std::u16string_view value, std::vector<IdString>& list,
                   TIdHeaderQuotingType quoteType) {
  const std::u16string_view specials = HeaderSpecials(quoteType);
  const std::size_t semicolon = value.find(u';');
  if (semicolon == std::u16string_view::npos) return;
  // The rest still to read is work from pos on; moving pos keeps every step linear. work is a
  // view of the value, or of owned once an unclosed quote has replaced it.
  std::u16string_view work = value.substr(semicolon + 1);
  IdString owned;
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
    pos = at == std::u16string_view::npos ? work.size() : at + 1;
  };
  while (true) {
    skipToName();
    if (pos >= work.size()) break;
    const std::size_t equals = work.find(u'=', pos);
    const std::size_t nameEnd = equals == std::u16string_view::npos ? work.size() : equals;
    // Copied: an unclosed quote below replaces what work shows.
    const IdString name(TrimmedView(work.substr(pos, nameEnd - pos)));
    pos = equals == std::u16string_view::npos ? work.size() : equals + 1;
    skipBlanks();
    IdString itemValue;
    if (pos < work.size() && work[pos] == u'"') {
      IdString content;
      std::size_t i = pos + 1;
      bool closed = false;
      for (; i < work.size(); ++i) {
        const char16_t c = work[i];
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
        owned = std::move(content);
        work = owned;
        pos = 0;
      }
      dropThroughSemicolon();
    } else {
      std::size_t i = pos;
      while (i < work.size() && !IsSpecial(work[i], specials)) ++i;
      itemValue = IdString(work.substr(pos, i - pos));
      // Only ";" is used up; any other separator is met again by the next round.
      pos = (i < work.size() && work[i] == u';') ? i + 1 : i;
    }
    if (!name.empty() && !itemValue.empty()) {
      IdString entry;
      entry.reserve(name.size() + 1 + itemValue.size());
      entry.append(name).append(1, u'=').append(itemValue);
      list.push_back(std::move(entry));
    }
  }
}

IdString QuoteIfNeeded(std::u16string_view value, TIdHeaderQuotingType quoteType) {
  IdString result;
  AppendQuoted(result, value, quoteType);
  return result;
}

IdString SetSubItem(std::u16string_view value, std::u16string_view name,
                    std::u16string_view newValue, TIdHeaderQuotingType quoteType,
                    IdString& oldValue) {
  std::vector<IdString> items;
  SplitSubItems(value, items, quoteType);
  const std::u16string_view trimmed = TrimmedView(newValue);
  if (items.empty()) {
    // Nothing to find or remove (the usual case of a bare media type): at most the new entry,
    // written as the list would write it, without the list.
    // oldValue is set last: the caller's value may lie in it.
    const std::u16string_view main = MainItemView(value);
    if (main.empty() || trimmed.empty()) {
      IdString result(main);
      oldValue.clear();
      return result;
    }
    IdString result;
    // The main item, "; ", the entry and room for quotes: one allocation as a rule.
    result.reserve(main.size() + 2 + name.size() + 1 + trimmed.size() + 6);
    result.append(main);
    if (name.find(u'=') == std::u16string_view::npos) {
      result += u"; ";
      result.append(name);
      result += u'=';
      AppendQuoted(result, trimmed, quoteType);
    } else {
      // The entry name=value reads back with the name's rest in its value.
      IdString entry;
      entry.append(name).append(1, u'=').append(trimmed);
      AppendEntry(result, entry, quoteType);
    }
    oldValue.clear();
    return result;
  }
  IdString result = HeaderMainItem(value);
  std::size_t found = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (EqualsText(EntryName(items[i]), name)) {
      found = i;
      break;
    }
  }
  const bool present = found < items.size();
  IdString entry;
  if (!trimmed.empty()) {
    entry.reserve(name.size() + 1 + trimmed.size());
    entry.append(name).append(1, u'=').append(trimmed);
  }
  // Set only now that name and newValue, which may lie in it, have been read.
  if (present) {
    oldValue.assign(EntryValue(items[found]));
  } else {
    oldValue.clear();
  }
  if (!trimmed.empty()) {
    if (present) {
      items[found] = std::move(entry);
    } else {
      items.push_back(std::move(entry));
    }
  } else if (present) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(found));
  }
  if (result.empty()) return result;
  for (const IdString& item : items) AppendEntry(result, item, quoteType);
  return result;
}

IdString TakeSubItem(std::u16string_view value, std::u16string_view name, IdString& oldValue,
                     TIdHeaderQuotingType quoteType) {
  return SetSubItem(value, name, std::u16string_view(), quoteType, oldValue);
}

bool MediaTypeFits(std::u16string_view mediaType, std::u16string_view pattern) {
  if (pattern.find(u'/') != std::u16string_view::npos) return EqualsText(mediaType, pattern);
  // The pattern and "/" begin the media type.
  return mediaType.size() > pattern.size() && StartsWithText(mediaType, pattern) &&
         EqualsText(mediaType.substr(pattern.size(), 1), u"/");
}

bool IsMediaType(std::u16string_view value, std::u16string_view pattern) {
  return MediaTypeFits(MainItemView(value), pattern);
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
