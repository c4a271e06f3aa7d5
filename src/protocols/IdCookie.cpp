/*
 * Turns HTTP cookie header values into cookie objects, writes them back as text, and keeps them in
 * a collection that several threads can share. TakeCookieText cuts a header into single cookie
 * texts, SplitCookieAttributes breaks each into name=value entries, and LoadCookieText passes
 * these to the LoadAttributes chain, where a derived class calls its base before reading its own
 * attributes. AfterParse must follow LoadCookieText. TIdCookies owns its cookies: FItems holds
 * them in order and FCookieList indexes them by case-folded name, both guarded by FRWLock. Methods
 * whose names end in Locked need the write lock held.
 */
#include "protocols/IdCookie.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {

namespace {

constexpr std::size_t npos = IdString::npos;

// 31 December 9999 23:59:59, the last moment the date functions write: a lifetime that reaches
// past it is cut there, so that a huge Max-Age or Expires from the network still writes back.
constexpr TDateTime kLastCookieMoment = 2958465.0 + 86399.0 / 86400.0;

// Control characters count as blanks too, so a tab, a line break or a zero character is trimmed
// like a space.
bool IsBlank(char16_t c) { return c <= u' '; }

// The set ends at its first zero character, so a zero in the searched text matches no set.
bool InSet(const char16_t* set, char16_t c) {
  for (; *set != 0; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// 0-based index of the first character at or after from that is in set; npos when none.
std::size_t FindAny(const IdString& text, const char16_t* set, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (InSet(set, text[i])) return i;
  }
  return npos;
}

// Gives end when only blanks are left; a from at or past end comes back unchanged.
std::size_t SkipBlanks(const IdString& text, std::size_t from, std::size_t end) {
  while (from < end && IsBlank(text[from])) ++from;
  return from;
}

// Changes only a to z, so the result does not depend on the locale and other letters stay as they
// are.
IdString AsciiUpper(IdString text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
  }
  return text;
}

// The next cookie text of header from pos on; pos moves past it, its separator and the blanks
// after them. Works on positions so that taking every cookie off a header stays linear.
bool TakeCookieText(const IdString& header, std::size_t& pos, IdString& cookie, bool serverMode) {
  cookie.clear();
  const std::size_t size = header.size();
  // Leading blanks are not part of the cookie. When nothing else is left, pos goes to the end so
  // that loops testing pos against the size stop.
  const std::size_t start = SkipBlanks(header, pos, size);
  if (start == size) {
    pos = size;
    return false;
  }
  // The cookie ends before the character at end, or takes everything that is left (whole).
  bool whole = false;
  std::size_t end = start;
  std::size_t p = start;
  // The first segment is taken whatever it begins with, so a leading "$Version" comes out as a
  // text of its own, which AddClientCookiesOf recognises by its "$".
  bool first = true;
  for (;;) {
    // A client sends attributes of a cookie with "$"; anything else starts the next cookie.
    if (!serverMode && !first && header[p] != u'$') break;
    first = false;
    std::size_t b = FindAny(header, u"=;,", p);
    if (b == npos) {
      whole = true;
      break;
    }
    end = b;
    const std::size_t nameStart = p;
    const std::size_t nameEnd = b;
    if (header[b] == u'=') {
      // From the "=" on, a quote is looked for as well, because separators inside a quoted value
      // must not end the attribute.
      b = FindAny(header, u"\";,", b + 1);
      if (b == npos) {
        whole = true;
        break;
      }
      end = b;
      if (header[b] == u'"') {
        const std::size_t closing = header.find(u'"', b + 1);
        // A quote that is never closed takes the rest of the header into this cookie.
        if (closing == npos) {
          whole = true;
          break;
        }
        end = closing + 1;
        b = FindAny(header, u";,", end);
        if (b == npos) break;
        end = b;
        if (header[b] == u',') break;
      } else if (header[b] == u',') {
        end = b;
        // The comma of a date ("Thu, 01-Jan-2037") does not end the cookie.
        if (!EqualsText(Trim(header.substr(nameStart, nameEnd - nameStart)), u"Expires")) break;
        // Only this one comma is forgiven. In "a=1; expires=Thu, 01-Jan-2037 00:00:00 GMT, b=2"
        // the comma after Thu is passed over, and the one after GMT ends the cookie.
        b = FindAny(header, u";,", b + 1);
        if (b == npos) {
          whole = true;
          break;
        }
        end = b;
        if (header[b] == u',') break;
      }
    }
    if (header[b] == u',') {
      end = b;
      break;
    }
    // end stays on this semicolon in case the next segment belongs to another cookie. For a client
    // header "a=1; $Path=/; b=2" the text becomes "a=1; $Path=/" and pos moves on to the b.
    end = b;
    std::size_t next = b + 1;
    while (next < size && (header[next] == u' ' || header[next] == u'\t')) ++next;
    if (next == size) break;
    p = next;
  }
  if (whole) {
    // Trailing blanks may remain here; SplitCookieAttributes cuts them off itself.
    cookie = header.substr(start);
    pos = size;
  } else {
    cookie = TrimRight(header.substr(start, end - start));
    // The + 1 steps over the separator. After a closing quote at the very end of the header, end
    // already equals size, and the min keeps pos from running past it.
    pos = SkipBlanks(header, std::min(end + 1, size), size);
  }
  // False does not mean the header is used up: a stray separator, as in ",a=b", gives an empty
  // text while pos still moves on. Callers therefore loop on pos and not on this result.
  return !cookie.empty();
}

// Items separated by commas or blanks, double quotes grouping ("" inside quotes is a quote); a
// comma at the very end gives an empty last item.
void SplitCommaList(const IdString& text, std::vector<IdString>& items) {
  const std::size_t size = text.size();
  std::size_t i = SkipBlanks(text, 0, size);
  while (i < size) {
    IdString item;
    if (text[i] == u'"') {
      ++i;
      while (i < size) {
        if (text[i] == u'"') {
          // A doubled quote adds one quote and the item goes on, so "a ""b""" within outer quotes
          // is read as a "b".
          if (i + 1 < size && text[i + 1] == u'"') {
            item.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(text[i++]);
      }
    } else {
      const std::size_t from = i;
      while (i < size && !IsBlank(text[i]) && text[i] != u',') ++i;
      item = text.substr(from, i - from);
    }
    // The item may be empty: "80,,443" gives three items, the middle one without text.
    items.push_back(std::move(item));
    i = SkipBlanks(text, i, size);
    if (i < size && text[i] == u',') {
      if (i + 1 == size) items.emplace_back();
      i = SkipBlanks(text, i + 1, size);
    }
  }
}

// The value of the first attribute entry of that name (without regard to case); entries without
// "=" count as flags with an empty value.
bool FindAttribute(const std::vector<IdString>& attributes, const IdString& name,
                   IdString* value = nullptr) {
  for (const IdString& entry : attributes) {
    const std::size_t eq = entry.find(u'=');
    const std::size_t nameLength = eq == npos ? entry.size() : eq;
    // Comparing the lengths first turns the prefix test into a test of the whole name, so
    // "PATHX=1" is not taken for "PATH", and no copy of the name is needed.
    if (nameLength != name.size() || !StartsWithText(entry, name)) continue;
    if (value != nullptr) *value = eq == npos ? IdString() : entry.substr(eq + 1);
    return true;
  }
  return false;
}

// A missing attribute and one with an empty value look the same here. Where the presence alone
// matters, as for SECURE or PORT, FindAttribute is asked directly.
IdString AttributeValue(const std::vector<IdString>& attributes, const IdString& name) {
  IdString value;
  FindAttribute(attributes, name, &value);
  return value;
}

// Now plus a number of seconds (0 or more), cut at the last moment that can be written.
TDateTime NowPlusSeconds(std::int64_t seconds) {
  const TDateTime now = Now();
  const double days = static_cast<double>(seconds) / 86400.0;
  // The comparison is made on the number of days before anything is added, so a huge count never
  // reaches the sum. The max matters only when the clock itself is past the last moment; the
  // result is then now and not a time before it. As an example of the normal case, 43200 seconds
  // add 0.5 day.
  if (days >= kLastCookieMoment - now) return std::max(now, kLastCookieMoment);
  return now + days;
}

// An empty value writes nothing at all, which lets the callers pass optional fields without
// testing them first.
void AppendAttribute(IdString& text, const IdString& name, const IdString& value, bool quoted) {
  if (value.empty()) return;
  if (!text.empty()) text += u"; ";
  text += name;
  text += u'=';
  if (quoted) text += u'"';
  text += value;
  if (quoted) text += u'"';
}

void AppendFlag(IdString& text, const IdString& name) {
  if (!text.empty()) text += u"; ";
  text += name;
}

// {80, 8080} becomes "80,8080", the form that SplitCommaList takes apart again on loading.
IdString JoinPorts(const std::vector<std::uint16_t>& ports) {
  IdString result;
  for (const std::uint16_t port : ports) {
    if (!result.empty()) result += u',';
    result += IntToText(port);
  }
  return result;
}

// Domains of these top labels need two dots, all others three, before a client takes them.
bool HasTooFewDots(const IdString& domain) {
  static const IdString kTopLabels[] = {u"COM", u"EDU", u"NET", u"ORG", u"GOV", u"MIL", u"INT"};
  const auto dots = std::count(domain.begin(), domain.end(), u'.');
  const std::size_t lastDot = domain.rfind(u'.');
  const IdString label = lastDot == npos ? domain : domain.substr(lastDot + 1);
  const bool generic = std::any_of(std::begin(kTopLabels), std::end(kTopLabels),
                                   [&](const IdString& top) { return EqualsText(label, top); });
  return generic ? dots < 2 : dots < 3;
}

// Tail matching on a label boundary: "www.example.com" is in the domain "example.com" and in
// ".example.com", and the host that a dotted domain was made from matches it too.
bool NetscapeDomainMatch(const IdString& host, const IdString& domain) {
  // One leading dot is ignored. A domain that is empty or only a dot matches no host.
  const IdString bare = !domain.empty() && domain[0] == u'.' ? domain.substr(1) : domain;
  if (bare.empty()) return false;
  // The dot put before the bare name keeps the match on a label boundary: "badexample.com" ends
  // with "example.com" but not with ".example.com".
  return EqualsText(host, bare) || EndsWithText(host, u"." + bare);
}

// Stricter than the Netscape rule: an address must equal the domain, and a domain without a
// leading dot matches only the host of exactly that name.
bool Rfc2109DomainMatch(const IdString& host, const IdString& domain) {
  if (IsIPAddressText(host)) return EqualsText(host, domain);
  if (!IsHostNameText(host)) return false;
  if (!domain.empty() && domain[0] == u'.') {
    const IdString bare = domain.substr(1);
    if (EndsWithText(host, domain)) return IsHostNameText(bare) && domain.size() < host.size();
    // Lets "example.com" match ".example.com", the domain that ResolveDefaults makes from such a
    // host.
    return EqualsText(host, bare);
  }
  return EqualsText(host, domain);
}

// RFC 2965 reads a host without a dot as a name in the ".local" domain.
IdString EffectiveHost(const IdString& host) {
  // "shop" becomes "shop.local". The default domain built from it, ".shop.local", then has the
  // inner dot that IsRejectedAsVersion1 asks for.
  return host.find(u'.') == npos ? host + u".local" : host;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Splitting header values

bool NextCookieText(IdString& cookieHeader, IdString& cookieText, bool serverMode) {
  // Each call erases the part it read from the front of cookieHeader. A false result with text
  // still left in the header means an empty cookie text was passed over, so further calls can
  // still find cookies.
  std::size_t pos = 0;
  const bool found = TakeCookieText(cookieHeader, pos, cookieText, serverMode);
  cookieHeader.erase(0, pos);
  return found;
}

// Turns a=1; secure; Path="/x" into the entries "a=1", "secure=" and "Path=/x". Quotes are removed
// and the case of names is kept; an entry comes without "=" only when it is a bare last attribute.
void SplitCookieAttributes(const IdString& text, std::vector<IdString>& list) {
  list.clear();
  // Works on positions in the trimmed range [i, end) so that many attributes stay linear.
  std::size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  std::size_t i = SkipBlanks(text, 0, end);
  while (i < end) {
    std::size_t a = i;
    while (a < end && text[a] != u'=' && text[a] != u';') ++a;
    if (a == end) {
      // A bare last attribute, such as a trailing flag.
      list.push_back(text.substr(i, end - i));
      break;
    }
    const IdString name = TrimRight(text.substr(i, a - i));
    std::size_t rest = SkipBlanks(text, a + 1, end);
    IdString value;
    // At a ";" the attribute is a flag: value stays empty and rest already stands on the next
    // attribute.
    if (text[a] == u'=' && rest < end) {
      if (text[rest] == u'"') {
        ++rest;
        std::size_t closing = rest;
        while (closing < end && text[closing] != u'"') ++closing;
        value = text.substr(rest, closing - rest);
        // Without a closing quote the value runs to the end of the text and the loop finishes.
        rest = closing < end ? closing + 1 : end;
        // Whatever follows the closing quote up to the next ";" is dropped.
        while (rest < end && text[rest] != u';') ++rest;
        if (rest < end) ++rest;
      } else {
        std::size_t semicolon = rest;
        while (semicolon < end && text[semicolon] != u';') ++semicolon;
        value = Trim(text.substr(rest, semicolon - rest));
        rest = semicolon < end ? semicolon + 1 : end;
      }
      rest = SkipBlanks(text, rest, end);
    }
    // Entries with no name, as from ";;" or "=x", are dropped.
    if (!name.empty()) list.push_back(name + u'=' + value);
    i = rest;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdNetscapeCookie

TIdNetscapeCookie::~TIdNetscapeCookie() { LeaveCollection(); }

// Each destructor calls this, the most derived one first, so the cookie is taken out of the
// collection while it is still whole. CookieFreed clears FCollection, which makes the calls from
// the base destructors do nothing. It takes the collection's write lock, so a collection that
// deletes a cookie itself clears FCollection beforehand.
void TIdNetscapeCookie::LeaveCollection() noexcept {
  if (FCollection != nullptr) FCollection->CookieFreed(this);
}

// Copies the content only. The collection, slot and index key stay those of the target, so a
// cookie that is assigned a new name remains indexed under its old key until IndexLocked sees it
// again.
void TIdNetscapeCookie::Assign(const TIdNetscapeCookie& source) {
  if (&source == this) return;
  FDomain = source.FDomain;
  FExpires = source.FExpires;
  FHttpOnly = source.FHttpOnly;
  FName = source.FName;
  FPath = source.FPath;
  FSecure = source.FSecure;
  FValue = source.FValue;
}

// NewSameClass picks the class and Assign then fills the fields. The copy belongs to no
// collection, so the caller owns it.
std::unique_ptr<TIdNetscapeCookie> TIdNetscapeCookie::Clone() const {
  std::unique_ptr<TIdNetscapeCookie> copy = NewSameClass();
  copy->Assign(*this);
  return copy;
}

std::unique_ptr<TIdNetscapeCookie> TIdNetscapeCookie::NewSameClass() const {
  return std::make_unique<TIdNetscapeCookie>();
}

TDateTime TIdNetscapeCookie::GetExpires() const { return FExpires; }

IdString TIdNetscapeCookie::GetServerCookie() const {
  IdString text = FName + u'=' + FValue;
  AppendAttribute(text, u"path", FPath, false);
  const TDateTime expires = GetExpires();
  // An expiry of 0 means that none is set, and the attribute is left out.
  if (expires != 0) AppendAttribute(text, u"expires", FormatLocalAsCookieDate(expires), false);
  AppendAttribute(text, u"domain", FDomain, false);
  if (FSecure) AppendFlag(text, u"secure");
  if (FHttpOnly) AppendFlag(text, u"HttpOnly");
  return text;
}

IdString TIdNetscapeCookie::GetClientCookie() const { return FName + u'=' + FValue; }

// AddClientCookiesOf runs the same two steps by itself, because it has to set the header's version
// between them.
void TIdNetscapeCookie::ParseCookie(const IdString& text, bool clientText) {
  LoadCookieText(text, clientText);
  AfterParse();
}

void TIdNetscapeCookie::LoadCookieText(const IdString& text, bool clientText) {
  std::vector<IdString> attributes;
  SplitCookieAttributes(text, attributes);
  IdString name;
  IdString value;
  // The first entry is the cookie itself and is removed before the attributes are read, so a
  // cookie named "path" is not mistaken for its own path. If it has no "=", name and value both
  // end up empty.
  if (!attributes.empty()) {
    const IdString& first = attributes.front();
    const std::size_t eq = first.find(u'=');
    if (eq != npos) {
      name = first.substr(0, eq);
      value = first.substr(eq + 1);
    }
    attributes.erase(attributes.begin());
  }
  for (IdString& entry : attributes) {
    const std::size_t eq = entry.find(u'=');
    IdString entryName = eq == npos ? entry : entry.substr(0, eq);
    IdString entryValue = eq == npos ? IdString() : entry.substr(eq + 1);
    // A client writes "$Path=/"; without the "$" the entry is found under the same name as a
    // server's "Path=/". In server text the "$" stays part of the name.
    if (clientText && !entryName.empty() && entryName[0] == u'$') entryName.erase(0, 1);
    // From here on each entry has an upper-case name and an "=", even a flag.
    entry = AsciiUpper(std::move(entryName)) + u'=' + entryValue;
  }
  FName = std::move(name);
  FValue = std::move(value);
  LoadAttributes(attributes);
}

// Sets every field it covers, so loading a second text into the same cookie leaves nothing over
// from the first.
void TIdNetscapeCookie::LoadAttributes(const std::vector<IdString>& attributes) {
  FPath = AttributeValue(attributes, u"PATH");
  // A text without a path gets "/", which matches each request path that begins with a slash.
  if (FPath.empty()) FPath = u"/";
  const IdString expires = AttributeValue(attributes, u"EXPIRES");
  std::int64_t seconds = 0;
  if (expires.empty()) {
    FExpires = 0;
  } else if (TryParseInt64(expires, seconds)) {
    // A plain number is read as a lifetime in seconds and not as a date: "3600" gives now plus
    // 3600 / 86400, a 24th of a day.
    FExpires = seconds < 0 ? 0 : NowPlusSeconds(seconds);
  } else {
    FExpires = ParseInternetDate(expires);
  }
  // A port in the domain is dropped.
  IdString domain = AttributeValue(attributes, u"DOMAIN");
  FDomain = CutToken(domain, u":");
  // The presence of the attribute is enough; its value is not looked at.
  FSecure = FindAttribute(attributes, u"SECURE");
  FHttpOnly = FindAttribute(attributes, u"HTTPONLY");
}

// All conditions must hold: a value, a matching host, a request path that begins with the cookie's
// path, and, for a secure cookie, secureOnly set. The domain is matched by the Netscape rule
// directly and not through MatchesHost, so this holds for the derived classes that come here too.
bool TIdNetscapeCookie::IsAllowed(const TIdURI& uri, bool secureOnly) const {
  return !FValue.empty() && NetscapeDomainMatch(uri.Host(), FDomain) &&
         StartsWithText(uri.Path(), FPath) && (!FSecure || secureOnly);
}

bool TIdNetscapeCookie::IsRejected(const TIdURI& uri) const {
  (void)uri;
  return HasTooFewDots(FDomain);
}

bool TIdNetscapeCookie::MatchesHost(const IdString& host) const {
  return NetscapeDomainMatch(host, FDomain);
}

void TIdNetscapeCookie::ResolveDefaults(const TIdURI& uri) {
  if (FDomain.empty()) {
    FDomain = uri.Host();
    if (HasTooFewDots(FDomain)) FDomain.insert(0, 1, u'.');
  }
  if (FPath.empty()) {
    FPath = uri.Path();
    // "/docs/" is stored as "/docs", and "/" as an empty path.
    if (!FPath.empty() && FPath.back() == u'/') FPath.pop_back();
  }
}

// ---------------------------------------------------------------------------------------------
// TIdCookieRFC2109

TIdCookieRFC2109::~TIdCookieRFC2109() { LeaveCollection(); }

// The source may be of another class. Its common fields are copied in any case, and the fields of
// this class keep their old values if the source has none.
void TIdCookieRFC2109::Assign(const TIdNetscapeCookie& source) {
  if (&source == this) return;
  if (const auto* cookie = dynamic_cast<const TIdCookieRFC2109*>(&source)) {
    FMaxAge = cookie->FMaxAge;
    FVersion = cookie->FVersion;
    FComment = cookie->FComment;
  }
  TIdNetscapeCookie::Assign(source);
}

std::unique_ptr<TIdNetscapeCookie> TIdCookieRFC2109::NewSameClass() const {
  return std::make_unique<TIdCookieRFC2109>();
}

void TIdCookieRFC2109::SetVersion(std::int32_t value) { FVersion = std::max(value, 0); }

// A result of -1 means that no lifetime is known. Otherwise it is the given Max-Age from version 1
// on, or the seconds left until the expiry: two days ahead gives 172800, and an expiry in the past
// gives a negative number.
std::int64_t TIdCookieRFC2109::MaxAge() const {
  if (FVersion >= 1 && FMaxAge >= 0) return FMaxAge;
  const TDateTime expires = ExpiresField();
  if (expires == 0) return -1;
  const double seconds = (expires - Now()) * 86400000.0 / 1000.0;
  // Only a value set by hand can fall outside 64 bits; it is cut rather than overflowing.
  if (std::isnan(seconds)) return -1;
  // The bound 9.2e18 lies just below 2 to the power of 63, about 9.223e18, so each value that gets
  // past both tests fits the cast.
  if (seconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

// With a Max-Age the moment is counted from the time of the call, so it moves along with the
// clock; the field behind ExpiresField keeps the moment fixed when the cookie was loaded.
TDateTime TIdCookieRFC2109::GetExpires() const {
  if (FVersion >= 1 && FMaxAge >= 0) return NowPlusSeconds(FMaxAge);
  return ExpiresField();
}

// From version 1 on the values are written in quotes, and the lifetime goes out as Max-Age instead
// of a date, even if only an expiry date was given.
IdString TIdCookieRFC2109::GetServerCookie() const {
  if (FVersion < 1) return TIdNetscapeCookie::GetServerCookie();
  IdString text = CookieName() + u"=\"" + Value() + u'"';
  AppendAttribute(text, u"Path", Path(), true);
  AppendAttribute(text, u"Domain", Domain(), true);
  if (Secure()) AppendFlag(text, u"Secure");
  if (HttpOnly()) AppendFlag(text, u"HttpOnly");
  const std::int64_t maxAge = MaxAge();
  // Leaves out both the missing lifetime, -1, and one that has already run out.
  if (maxAge >= 0) AppendAttribute(text, u"Max-Age", IntToText(maxAge), true);
  AppendAttribute(text, u"Comment", FComment, true);
  AppendAttribute(text, u"Version", IntToText(FVersion), true);
  return text;
}

// Gives text such as $Version="1"; a="1"; $Path="/"; $Domain=".example.com". The version must come
// first, because AddClientCookiesOf applies it to the cookies that follow it.
IdString TIdCookieRFC2109::GetClientCookie() const {
  if (FVersion < 1) return TIdNetscapeCookie::GetClientCookie();
  IdString text;
  AppendAttribute(text, u"$Version", IntToText(FVersion), true);
  text += u"; " + CookieName() + u"=\"" + Value() + u'"';
  AppendAttribute(text, u"$Path", Path(), true);
  AppendAttribute(text, u"$Domain", Domain(), true);
  return text;
}

void TIdCookieRFC2109::LoadAttributes(const std::vector<IdString>& attributes) {
  TIdNetscapeCookie::LoadAttributes(attributes);
  // Written to the field directly, past SetVersion, so that 0 can show that the text named no
  // version. AddClientCookiesOf relies on this, and AfterParse settles the value afterwards.
  FVersion = ParseIntDef(AttributeValue(attributes, u"VERSION"), 0);
  FMaxAge = ParseInt64Def(AttributeValue(attributes, u"MAX-AGE"), -1);
  FComment = AttributeValue(attributes, u"COMMENT");
  // Needs the base class to have read the expiry already. It lets a Max-Age count for a version 0
  // cookie too, whose GetExpires looks only at this field; a given expiry date is kept.
  if (ExpiresField() == 0 && FMaxAge >= 0) SetExpires(NowPlusSeconds(FMaxAge));
}

// host is the name used for the level test and may be the effective host, while MatchesHost gets
// the plain one and applies the rule of its own class.
bool TIdCookieRFC2109::IsRejectedAsVersion1(const TIdURI& uri, const IdString& host) const {
  const IdString& domain = Domain();
  if (!StartsWithText(uri.Path(), Path())) return true;
  // The domain needs a leading dot and another one inside: ".example.com" passes, ".com" and
  // "example.com" are refused.
  if (domain.empty() || domain[0] != u'.' || domain.find(u'.', 1) == npos) return true;
  if (!MatchesHost(uri.Host())) return true;
  // A host may not set a cookie for a domain more than one level above it.
  if (IsHostNameText(host) && EndsWithText(host, domain) &&
      host.find(u'.') < host.size() - domain.size()) {
    // For the domain ".example.com", "a.example.com" has its first dot at 1 and 13 - 12 = 1, so it
    // is accepted. "a.b.example.com" also has it at 1, but 15 - 12 = 3, so it is refused.
    return true;
  }
  return false;
}

bool TIdCookieRFC2109::IsRejected(const TIdURI& uri) const {
  // Only version 1 is held to the stricter rules; any other version just has the dots of its
  // domain counted.
  if (FVersion != 1) return TIdNetscapeCookie::IsRejected(uri);
  return IsRejectedAsVersion1(uri, uri.Host());
}

bool TIdCookieRFC2109::MatchesHost(const IdString& host) const {
  return Rfc2109DomainMatch(host, Domain());
}

void TIdCookieRFC2109::ResolveDefaults(const TIdURI& uri) {
  if (FVersion == 1 && Domain().empty()) SetDomain(u"." + uri.Host());
  TIdNetscapeCookie::ResolveDefaults(uri);
}

// ---------------------------------------------------------------------------------------------
// TIdCookieRFC2965

TIdCookieRFC2965::TIdCookieRFC2965() { SetVersion(1); }

TIdCookieRFC2965::~TIdCookieRFC2965() { LeaveCollection(); }

// Copying from a cookie of a base class leaves the port, comment URL and discard fields of this
// one unchanged.
void TIdCookieRFC2965::Assign(const TIdNetscapeCookie& source) {
  if (&source == this) return;
  if (const auto* cookie = dynamic_cast<const TIdCookieRFC2965*>(&source)) {
    FCommentURL = cookie->FCommentURL;
    FDiscard = cookie->FDiscard;
    FPortList = cookie->FPortList;
    FRecvPort = cookie->FRecvPort;
    FUsePort = cookie->FUsePort;
  }
  TIdCookieRFC2109::Assign(source);
}

std::unique_ptr<TIdNetscapeCookie> TIdCookieRFC2965::NewSameClass() const {
  return std::make_unique<TIdCookieRFC2965>();
}

// A cookie of this kind never goes below version 1 through this call, so it is written in the
// quoted form.
void TIdCookieRFC2965::SetVersion(std::int32_t value) {
  TIdCookieRFC2109::SetVersion(std::max(value, 1));
}

void TIdCookieRFC2965::AfterParse() {
  // The version attribute is stored as read, which may be none (0).
  SetVersion(Version());
}

std::uint16_t TIdCookieRFC2965::PortList(int index) const {
  if (index < 0 || index >= PortCount()) EIdException::Toss(RSIndexOutOfRange);
  return FPortList[static_cast<std::size_t>(index)];
}

// An index equal to the count appends, so a list can be filled by counting up from 0; a larger
// index fails rather than leaving a gap.
void TIdCookieRFC2965::SetPortList(int index, std::uint16_t value) {
  if (index < 0 || index > PortCount()) EIdException::Toss(RSIndexOutOfRange);
  if (index == PortCount()) {
    FPortList.push_back(value);
  } else {
    FPortList[static_cast<std::size_t>(index)] = value;
  }
}

IdString TIdCookieRFC2965::GetServerCookie() const {
  IdString text = TIdCookieRFC2109::GetServerCookie();
  AppendAttribute(text, u"CommentURL", FCommentURL, true);
  if (FDiscard) AppendFlag(text, u"Discard");
  if (FUsePort) {
    // A bare Port flag and a port list are different states, and LoadAttributes reads each of them
    // back as it was written.
    if (FPortList.empty()) {
      AppendFlag(text, u"Port");
    } else {
      AppendAttribute(text, u"Port", JoinPorts(FPortList), true);
    }
  }
  return text;
}

IdString TIdCookieRFC2965::GetClientCookie() const {
  IdString text = TIdCookieRFC2109::GetClientCookie();
  if (FUsePort) {
    if (FPortList.empty()) {
      AppendFlag(text, u"$Port");
    } else {
      AppendAttribute(text, u"$Port", JoinPorts(FPortList), true);
    }
  }
  return text;
}

void TIdCookieRFC2965::LoadAttributes(const std::vector<IdString>& attributes) {
  // The ports are appended below, so those of an earlier text have to go first.
  FPortList.clear();
  TIdCookieRFC2109::LoadAttributes(attributes);
  FCommentURL = AttributeValue(attributes, u"COMMENTURL");
  FDiscard = FindAttribute(attributes, u"DISCARD");
  IdString ports;
  FUsePort = FindAttribute(attributes, u"PORT", &ports);
  // Port without a list leaves FPortList empty with FUsePort set, which makes PortAllowed compare
  // with FRecvPort.
  if (!FUsePort || ports.empty()) return;
  std::vector<IdString> items;
  SplitCommaList(ports, items);
  for (const IdString& item : items) {
    const std::int32_t port = ParseInt(item);
    // A number that is no port is as bad as one that is no number.
    if (port < 0 || port > 65535) EConvertError::Toss(FormatInvariant(SInvalidInteger, item));
    FPortList.push_back(static_cast<std::uint16_t>(port));
  }
}

bool TIdCookieRFC2965::PortAllowed(const TIdURI& uri) const {
  if (!FUsePort) return true;
  // A URI without a port counts as port 80. One that cannot be read becomes -1, which no entry of
  // the 16-bit list can equal.
  const std::int32_t port = uri.Port().empty() ? 80 : ParseIntDef(uri.Port(), -1);
  if (FPortList.empty()) return port == FRecvPort;
  return std::find(FPortList.begin(), FPortList.end(), port) != FPortList.end();
}

bool TIdCookieRFC2965::IsAllowed(const TIdURI& uri, bool secureOnly) const {
  return TIdCookieRFC2109::IsAllowed(uri, secureOnly) && PortAllowed(uri);
}

// A cookie is refused as well if the very URI it came from uses a port outside its own list.
bool TIdCookieRFC2965::IsRejected(const TIdURI& uri) const {
  return IsRejectedAsVersion1(uri, EffectiveHost(uri.Host())) || !PortAllowed(uri);
}

bool TIdCookieRFC2965::MatchesHost(const IdString& host) const {
  return Rfc2109DomainMatch(EffectiveHost(host), Domain());
}

// Gives the domain the leading dot that the rejection test requires: "example.com" becomes
// ".example.com", and a missing domain is made from the effective host.
void TIdCookieRFC2965::ResolveDefaults(const TIdURI& uri) {
  if (Domain().empty()) {
    SetDomain(u"." + EffectiveHost(uri.Host()));
  } else if (Domain()[0] != u'.') {
    SetDomain(u"." + Domain());
  }
  if (Path().empty()) SetPath(uri.Path());
  // Neither an expiry nor a Max-Age was given, so the cookie is marked to be discarded, which
  // GetServerCookie writes as "Discard".
  if (ExpiresField() == 0 && MaxAgeField() < 0) FDiscard = true;
}

// ---------------------------------------------------------------------------------------------
// TIdCookieRWLock

namespace {

// The reads each thread holds, by lock; a thread rarely holds more than one or two.
struct TReadHold {
  const TIdCookieRWLock* Lock;
  int Depth;
};
// Being per thread, this list needs no lock of its own.
thread_local std::vector<TReadHold> tReadHolds;

std::vector<TReadHold>::iterator FindHold(const TIdCookieRWLock* lock) {
  return std::find_if(tReadHolds.begin(), tReadHolds.end(),
                      [lock](const TReadHold& hold) { return hold.Lock == lock; });
}

}  // namespace

// True only in the thread that holds the write lock. No other thread stores this thread's id, so
// the answer cannot change between this test and the thread's own next step, and FWriteDepth may
// be changed without a further lock.
bool TIdCookieRWLock::IsWriter() const {
  return FWriter.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// Includes the writer that holds the lock at the moment, since the count goes down only in
// ReleaseExclusive.
int TIdCookieRWLock::PendingWriters() const {
  const std::lock_guard<std::mutex> state(FStateLock);
  return FWritersPending;
}

void TIdCookieRWLock::AcquireShared() {
  {
    std::unique_lock<std::mutex> state(FStateLock);
    // Wait while a writer is pending, but only until one write has finished: the readers that
    // waited through it go next, ahead of later writers.
    const std::uint64_t turn = FWritesDone;
    // If turn is 5 and one write finishes, FWritesDone is 6 and this reader goes on even with two
    // more writers pending. Without the turn a steady run of writers would hold it back for good.
    FStateChanged.wait(state, [&] { return FWritersPending == 0 || FWritesDone != turn; });
  }
  // FStateLock is given up before this wait, since writers need it to be counted.
  FLock.lock_shared();
}

void TIdCookieRWLock::AcquireExclusive() {
  {
    const std::lock_guard<std::mutex> state(FStateLock);
    // Counted before the wait for the lock, so readers that arrive from now on hold back and the
    // writer gets its turn.
    ++FWritersPending;
  }
  FLock.lock();
}

void TIdCookieRWLock::ReleaseExclusive() {
  // Unlocked before the write is counted as done, so the readers woken by the count do not run
  // into this write's own hold.
  FLock.unlock();
  {
    const std::lock_guard<std::mutex> state(FStateLock);
    --FWritersPending;
    ++FWritesDone;
  }
  FStateChanged.notify_all();
}

void TIdCookieRWLock::BeginRead() {
  if (IsWriter()) {
    // A read inside a write is counted as one more level of the write; EndRead undoes it through
    // EndWrite.
    ++FWriteDepth;
    return;
  }
  const auto hold = FindHold(this);
  if (hold != tReadHolds.end()) {
    // A re-entering reader must not queue behind a waiting writer that waits for it.
    ++hold->Depth;
    return;
  }
  // The record is made before the lock is taken. If the list cannot grow, the failure comes while
  // nothing is held, and there is never a held lock without a record.
  tReadHolds.push_back({this, 0});
  try {
    AcquireShared();
  } catch (...) {
    tReadHolds.pop_back();
    throw;
  }
  tReadHolds.back().Depth = 1;
}

void TIdCookieRWLock::EndRead() {
  if (IsWriter()) {
    EndWrite();
    return;
  }
  const auto hold = FindHold(this);
  // An EndRead without a matching BeginRead in this thread does nothing.
  if (hold == tReadHolds.end()) return;
  if (--hold->Depth > 0) return;
  tReadHolds.erase(hold);
  FLock.unlock_shared();
}

// A thread that already reads may ask to write, but its reads are given up for that time. Other
// writers can come in between, so whatever was read before the call must be read again after it.
void TIdCookieRWLock::BeginWrite() {
  if (IsWriter()) {
    ++FWriteDepth;
    return;
  }
  int readDepth = 0;
  const auto hold = FindHold(this);
  if (hold != tReadHolds.end()) {
    readDepth = hold->Depth;
    tReadHolds.erase(hold);
    // Needed because the exclusive lock waits for all shared holds, and this thread would
    // otherwise wait for its own.
    FLock.unlock_shared();
  }
  AcquireExclusive();
  FWriter.store(std::this_thread::get_id(), std::memory_order_release);
  FWriteDepth = 1;
  FWriterReadDepth = readDepth;
}

void TIdCookieRWLock::EndWrite() {
  if (!IsWriter()) return;
  if (--FWriteDepth > 0) return;
  // Taken into a local before the release, since the next writer sets FWriterReadDepth anew. With
  // two reads held before BeginWrite, the last EndWrite gives back a depth of 2.
  const int readDepth = FWriterReadDepth;
  FWriterReadDepth = 0;
  FWriter.store(std::thread::id(), std::memory_order_release);
  ReleaseExclusive();
  if (readDepth > 0) {
    // The reads given up for the write are taken back.
    tReadHolds.push_back({this, 0});
    // Another writer may run between the release and this point, so the thread holds its reads
    // again but may find changed data.
    AcquireShared();
    tReadHolds.back().Depth = readDepth;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdCookieList

const IdString& TIdCookieList::Names(int index) const {
  // This is the name under which the entry was first made; a later cookie that differs only in
  // case replaces the cookie but not this name.
  if (index < 0 || index >= Count()) EIdException::Toss(RSIndexOutOfRange);
  return FEntries[static_cast<std::size_t>(index)].Name;
}

TIdNetscapeCookie* TIdCookieList::Cookies(int index) const {
  if (index < 0 || index >= Count()) EIdException::Toss(RSIndexOutOfRange);
  return FEntries[static_cast<std::size_t>(index)].Cookie;
}

// FPositions maps the folded name to the place in FEntries, so the lookup ignores case and does
// not walk the list; -1 means not found.
int TIdCookieList::IndexOfName(const IdString& name) const {
  const auto it = FPositions.find(FoldCaseText(name));
  return it == FPositions.end() ? -1 : static_cast<int>(it->second);
}

// ---------------------------------------------------------------------------------------------
// TIdCookies

class TIdCookies::TReadGuard {
 public:
  // Released by the destructor, so the lock is also given back when a method leaves through an
  // exception, as Items does on a bad index.
  explicit TReadGuard(TIdCookieRWLock& lock) : FLock(lock) { FLock.BeginRead(); }
  ~TReadGuard() { FLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

 private:
  TIdCookieRWLock& FLock;
};

// May be nested in one thread, because the lock counts its depth: Assign holds one guard while
// AdoptParsed takes another.
class TIdCookies::TWriteGuard {
 public:
  explicit TWriteGuard(TIdCookieRWLock& lock) : FLock(lock) { FLock.BeginWrite(); }
  ~TWriteGuard() { FLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

 private:
  TIdCookieRWLock& FLock;
};

TIdCookies::TIdCookies(void* owner) : FOwner(owner) {}

TIdCookies::~TIdCookies() {
  // The guard ends with the body of the destructor, before FRWLock itself is destroyed.
  const TWriteGuard guard(FRWLock);
  ClearLocked();
}

void TIdCookies::AppendLocked(TIdNetscapeCookie* cookie) {
  // If the list cannot grow, the cookie is still unlinked and owned by the caller. That is why the
  // callers release their unique_ptr only after this method has returned.
  FItems.push_back(cookie);
  cookie->FCollection = this;
  cookie->FSlot = FItems.size() - 1;
}

// Enters a cookie under its folded name and frees a cookie already there. Only the name decides,
// not domain or path: after "SID" and then "sid" one entry is left, named "SID" and holding the
// second cookie. A pointer to the replaced cookie is invalid afterwards.
void TIdCookies::IndexLocked(TIdNetscapeCookie* cookie, bool deferRemoval) {
  IdString key = FoldCaseText(cookie->FName);
  if (cookie->FIndexed) {
    if (cookie->FIndexKey == key) return;
    // Renamed since it was indexed: the old entry goes, so no two entries hold one cookie.
    UnindexLocked(cookie);
  }
  auto& entries = FCookieList.FEntries;
  const auto found = FCookieList.FPositions.find(key);
  if (found == FCookieList.FPositions.end()) {
    entries.push_back({cookie->FName, cookie});
    // Both containers change together or not at all; an entry without a position could not be
    // found by name.
    try {
      FCookieList.FPositions.emplace(key, entries.size() - 1);
    } catch (...) {
      entries.pop_back();
      throw;
    }
    cookie->FIndexKey = std::move(key);
    cookie->FIndexed = true;
    return;
  }
  // The entry keeps its name and now holds the new cookie; the old one is freed.
  TIdNetscapeCookie* old = entries[found->second].Cookie;
  entries[found->second].Cookie = cookie;
  cookie->FIndexKey = std::move(key);
  cookie->FIndexed = true;
  old->FIndexed = false;
  old->FIndexKey.clear();
  RemoveItemLocked(old, deferRemoval);
  // Cleared before the delete, so the destructor does not come back into CookieFreed for a cookie
  // that is already unlinked.
  old->FCollection = nullptr;
  delete old;
}

void TIdCookies::UnindexLocked(TIdNetscapeCookie* cookie) {
  if (!cookie->FIndexed) return;
  auto& positions = FCookieList.FPositions;
  // Looked up by the stored key and not by the current name, which may have changed since the
  // cookie was indexed.
  const auto found = positions.find(cookie->FIndexKey);
  if (found != positions.end() && FCookieList.FEntries[found->second].Cookie == cookie) {
    const std::size_t position = found->second;
    positions.erase(found);
    FCookieList.FEntries.erase(FCookieList.FEntries.begin() +
                               static_cast<std::ptrdiff_t>(position));
    // The entries behind the erased one have moved up, so their positions follow: with 0, 1 and 2,
    // erasing 1 turns 2 into 1.
    for (auto& entry : positions) {
      if (entry.second > position) --entry.second;
    }
  }
  cookie->FIndexed = false;
  cookie->FIndexKey.clear();
}

// Takes the cookie out of FItems without freeing it. FSlot gives its place without a search, and a
// slot that does not hold this cookie is left alone.
void TIdCookies::RemoveItemLocked(TIdNetscapeCookie* cookie, bool deferRemoval) {
  const std::size_t slot = cookie->FSlot;
  if (slot >= FItems.size() || FItems[slot] != cookie) return;
  if (deferRemoval) {
    // A batch that replaces many cookies closes the holes once at its end.
    FItems[slot] = nullptr;
    FHasHoles = true;
    return;
  }
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(slot));
  for (std::size_t i = slot; i < FItems.size(); ++i) {
    // While a batch is running there may be holes in the list, which have no slot to update.
    if (FItems[i] != nullptr) FItems[i]->FSlot = i;
  }
}

// Holes exist only within AdoptParsed, under the write lock. As it calls this before letting go,
// the other methods can use FItems without testing for null.
void TIdCookies::CompactLocked() {
  if (!FHasHoles) return;
  FItems.erase(std::remove(FItems.begin(), FItems.end(), nullptr), FItems.end());
  for (std::size_t i = 0; i < FItems.size(); ++i) FItems[i]->FSlot = i;
  FHasHoles = false;
}

void TIdCookies::ClearLocked() {
  FCookieList.FEntries.clear();
  FCookieList.FPositions.clear();
  std::vector<TIdNetscapeCookie*> items;
  // The collection is already empty when the destructors run, and with FCollection cleared none of
  // them calls back into it.
  items.swap(FItems);
  FHasHoles = false;
  for (TIdNetscapeCookie* cookie : items) {
    if (cookie == nullptr) continue;
    cookie->FCollection = nullptr;
    cookie->FIndexed = false;
    delete cookie;
  }
}

// Called when a cookie is destroyed from outside the collection; it unlinks the cookie but must
// not delete it.
void TIdCookies::CookieFreed(TIdNetscapeCookie* cookie) {
  const TWriteGuard guard(FRWLock);
  UnindexLocked(cookie);
  RemoveItemLocked(cookie, false);
  cookie->FCollection = nullptr;
}

void TIdCookies::AdoptParsed(std::vector<std::unique_ptr<TIdNetscapeCookie>>& parsed,
                             bool index) {
  const TWriteGuard guard(FRWLock);
  // Declared after the guard and so destroyed before it: the holes are closed while the lock is
  // still held, also when an exception ends the loop.
  struct TCompactOnExit {
    TIdCookies* Self;
    ~TCompactOnExit() { Self->CompactLocked(); }
  } compact{this};
  for (std::unique_ptr<TIdNetscapeCookie>& cookie : parsed) {
    AppendLocked(cookie.get());
    TIdNetscapeCookie* added = cookie.release();
    if (index) IndexLocked(added, true);
  }
  parsed.clear();
}

// The new cookie has no name yet and is therefore not indexed. Once it is filled in, AddCookie
// enters it in the index without appending it again. The collection owns it.
TIdCookieRFC2109* TIdCookies::Add() {
  auto cookie = std::make_unique<TIdCookieRFC2109>();
  const TWriteGuard guard(FRWLock);
  AppendLocked(cookie.get());
  return cookie.release();
}

TIdCookieRFC2965* TIdCookies::Add2() {
  auto cookie = std::make_unique<TIdCookieRFC2965>();
  const TWriteGuard guard(FRWLock);
  AppendLocked(cookie.get());
  return cookie.release();
}

// Takes over the ownership of the cookie. One that is already here is only indexed, or indexed
// anew if its name has changed.
void TIdCookies::AddCookie(TIdNetscapeCookie* cookie) {
  if (cookie == nullptr) return;
  TIdCookies* other = cookie->FCollection;
  if (other != nullptr && other != this) {
    // Taken out of the other collection first, so the two locks are never held together.
    const TWriteGuard otherGuard(other->FRWLock);
    other->UnindexLocked(cookie);
    other->RemoveItemLocked(cookie, false);
    cookie->FCollection = nullptr;
  }
  const TWriteGuard guard(FRWLock);
  if (cookie->FCollection == nullptr) AppendLocked(cookie);
  IndexLocked(cookie, false);
}

TIdCookieRFC2109* TIdCookies::AddClientCookie(const IdString& cookie) {
  // Parsed before it joins the collection: a reader never meets a cookie half filled.
  auto parsed = std::make_unique<TIdCookieRFC2109>();
  parsed->SetClientCookie(cookie);
  const TWriteGuard guard(FRWLock);
  AppendLocked(parsed.get());
  TIdCookieRFC2109* added = parsed.release();
  IndexLocked(added, false);
  return added;
}

// Not indexed, so cookies of the same name stay side by side, and FCookieList and the copies made
// from it do not include them.
TIdCookieRFC2965* TIdCookies::AddClientCookie2(const IdString& cookie) {
  auto parsed = std::make_unique<TIdCookieRFC2965>();
  parsed->SetClientCookie(cookie);
  const TWriteGuard guard(FRWLock);
  AppendLocked(parsed.get());
  return parsed.release();
}

// Reads all headers without the lock and adds the cookies in one step. For $Version="1"; a="1";
// $Path="/" the first text sets version to 1, and the second becomes the cookie with its path.
void TIdCookies::AddClientCookiesOf(const std::vector<IdString>& headers, TKind kind) {
  std::vector<std::unique_ptr<TIdNetscapeCookie>> parsed;
  std::exception_ptr error;
  try {
    for (const IdString& header : headers) {
      // Starts at 0 for each header, so the version of one does not reach the cookies of the next.
      std::int32_t version = 0;
      std::size_t pos = 0;
      IdString text;
      // Empty texts (a stray ";" or ",") are passed over, so the cookies after them still count.
      while (pos < header.size()) {
        if (!TakeCookieText(header, pos, text, false)) continue;
        if (text[0] == u'$') {
          std::vector<IdString> attributes;
          SplitCookieAttributes(text, attributes);
          if (attributes.empty()) continue;
          const std::size_t eq = attributes[0].find(u'=');
          if (eq != npos && EqualsText(attributes[0].substr(0, eq), u"$Version")) {
            version = ParseInt(attributes[0].substr(eq + 1));
          }
          continue;
        }
        std::unique_ptr<TIdCookieRFC2109> cookie;
        if (kind == TKind::Rfc2965) {
          cookie = std::make_unique<TIdCookieRFC2965>();
        } else {
          cookie = std::make_unique<TIdCookieRFC2109>();
        }
        // The header's version reaches a cookie whose own text gives none; only then do the
        // rules of its kind apply (an RFC 2965 cookie would already hold version 1).
        TIdNetscapeCookie& loaded = *cookie;
        loaded.LoadCookieText(text, true);
        if (cookie->Version() <= 0) cookie->SetVersion(version);
        loaded.AfterParse();
        parsed.push_back(std::move(cookie));
      }
    }
  } catch (...) {
    // The cookies read before the fault stay.
    error = std::current_exception();
  }
  // Only the RFC 2109 cookies are indexed, as in the methods that add a single client cookie.
  AdoptParsed(parsed, kind == TKind::Rfc2109);
  // The fault is reported only now, after the cookies read before it have been added and the lock
  // is free; the headers after it are not read.
  if (error) std::rethrow_exception(error);
}

void TIdCookies::AddClientCookies(const IdString& cookieHeader) {
  AddClientCookiesOf({cookieHeader}, TKind::Rfc2109);
}

void TIdCookies::AddClientCookies(const std::vector<IdString>& cookieHeaders) {
  AddClientCookiesOf(cookieHeaders, TKind::Rfc2109);
}

void TIdCookies::AddClientCookies2(const IdString& cookieHeader) {
  AddClientCookiesOf({cookieHeader}, TKind::Rfc2965);
}

void TIdCookies::AddClientCookies2(const std::vector<IdString>& cookieHeaders) {
  AddClientCookiesOf(cookieHeaders, TKind::Rfc2965);
}

TIdCookieRFC2109* TIdCookies::AddServerCookie(const IdString& cookie, const TIdURI& uri) {
  auto parsed = std::make_unique<TIdCookieRFC2109>();
  parsed->SetCookieText(cookie);
  // Follows the parsing, because defaults go only into what the text left empty.
  parsed->ResolveDefaults(uri);
  const TWriteGuard guard(FRWLock);
  AppendLocked(parsed.get());
  TIdCookieRFC2109* added = parsed.release();
  IndexLocked(added, false);
  return added;
}

TIdCookieRFC2965* TIdCookies::AddServerCookie2(const IdString& cookie, const TIdURI& uri) {
  auto parsed = std::make_unique<TIdCookieRFC2965>();
  parsed->SetCookieText(cookie);
  parsed->ResolveDefaults(uri);
  const TWriteGuard guard(FRWLock);
  AppendLocked(parsed.get());
  TIdCookieRFC2965* added = parsed.release();
  IndexLocked(added, false);
  return added;
}

// Works like AddClientCookiesOf, but in server mode, where a semicolon always continues the same
// cookie and only a comma starts the next.
void TIdCookies::AddServerCookiesOf(const std::vector<IdString>& headers, const TIdURI& uri,
                                    TKind kind) {
  std::vector<std::unique_ptr<TIdNetscapeCookie>> parsed;
  std::exception_ptr error;
  try {
    for (const IdString& header : headers) {
      std::size_t pos = 0;
      IdString text;
      while (pos < header.size()) {
        if (!TakeCookieText(header, pos, text, true)) continue;
        std::unique_ptr<TIdNetscapeCookie> cookie;
        if (kind == TKind::Rfc2965) {
          cookie = std::make_unique<TIdCookieRFC2965>();
        } else {
          cookie = std::make_unique<TIdCookieRFC2109>();
        }
        cookie->SetCookieText(text);
        cookie->ResolveDefaults(uri);
        parsed.push_back(std::move(cookie));
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Indexed in the order read, so the last of several cookies with one name is the one that stays.
  AdoptParsed(parsed, true);
  if (error) std::rethrow_exception(error);
}

void TIdCookies::AddServerCookies(const IdString& cookieHeader, const TIdURI& uri) {
  AddServerCookiesOf({cookieHeader}, uri, TKind::Rfc2109);
}

void TIdCookies::AddServerCookies(const std::vector<IdString>& cookieHeaders,
                                  const TIdURI& uri) {
  AddServerCookiesOf(cookieHeaders, uri, TKind::Rfc2109);
}

// Clones only the indexed cookies, in the order of the index; a cookie made by Add and never
// passed to AddCookie is left out.
std::vector<std::unique_ptr<TIdNetscapeCookie>> TIdCookies::CopyIndexed() const {
  const TReadGuard guard(FRWLock);
  std::vector<std::unique_ptr<TIdNetscapeCookie>> copies;
  copies.reserve(FCookieList.FEntries.size());
  for (const TIdCookieList::TEntry& entry : FCookieList.FEntries) {
    copies.push_back(entry.Cookie->Clone());
  }
  return copies;
}

void TIdCookies::AddCookies(const TIdCookies* source) {
  if (source == nullptr || source == this) return;
  // The source is copied under its read lock and released before this one is locked for
  // writing: two collections copied into each other from two threads cannot deadlock.
  std::vector<std::unique_ptr<TIdNetscapeCookie>> copies = source->CopyIndexed();
  AdoptParsed(copies, true);
}

void TIdCookies::Assign(const TIdCookies* source) {
  if (source == this) return;
  std::vector<std::unique_ptr<TIdNetscapeCookie>> copies;
  // Copied before anything here is cleared, so a failure while copying leaves this collection as
  // it was. A null source leaves copies empty and the call just clears.
  if (source != nullptr) copies = source->CopyIndexed();
  // Held over both steps, so no reader in another thread sees the collection empty in between.
  const TWriteGuard guard(FRWLock);
  ClearLocked();
  AdoptParsed(copies, true);
}

void TIdCookies::Clear() {
  const TWriteGuard guard(FRWLock);
  ClearLocked();
}

void TIdCookies::Delete(int index) {
  TIdNetscapeCookie* cookie = nullptr;
  {
    const TWriteGuard guard(FRWLock);
    if (index < 0 || index >= static_cast<int>(FItems.size())) {
      EIdException::Toss(RSIndexOutOfRange);
    }
    cookie = FItems[static_cast<std::size_t>(index)];
    UnindexLocked(cookie);
    RemoveItemLocked(cookie, false);
    // The cookie is now fully unlinked, so it can be destroyed after the lock is released, and its
    // destructor does not ask for the lock again.
    cookie->FCollection = nullptr;
  }
  delete cookie;
}

int TIdCookies::Count() const {
  const TReadGuard guard(FRWLock);
  return static_cast<int>(FItems.size());
}

// The read lock ends with the call, and the collection keeps owning the cookie. A caller that must
// keep it from being replaced meanwhile can hold LockCookieList around the call, since reads nest.
TIdNetscapeCookie* TIdCookies::Items(int index) const {
  const TReadGuard guard(FRWLock);
  if (index < 0 || index >= static_cast<int>(FItems.size())) {
    EIdException::Toss(RSIndexOutOfRange);
  }
  return FItems[static_cast<std::size_t>(index)];
}

// A negative firstIndex starts at 0. To find the next cookie of the same name, call again with the
// last result plus 1.
int TIdCookies::GetCookieIndex(int firstIndex, const IdString& name) const {
  const TReadGuard guard(FRWLock);
  for (std::size_t i = static_cast<std::size_t>(std::max(firstIndex, 0)); i < FItems.size();
       ++i) {
    if (EqualsText(FItems[i]->FName, name)) return static_cast<int>(i);
  }
  return -1;
}

int TIdCookies::GetCookieIndex(int firstIndex, const IdString& name,
                               const IdString& host) const {
  const TReadGuard guard(FRWLock);
  for (std::size_t i = static_cast<std::size_t>(std::max(firstIndex, 0)); i < FItems.size();
       ++i) {
    if (EqualsText(FItems[i]->FName, name) && FItems[i]->MatchesHost(host)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The list may be used only until UnlockCookieList, which must be called from the same thread and
// with the same access, as the lock records its holders by thread.
TIdCookieList& TIdCookies::LockCookieList(TIdCookieAccess access) {
  if (access == caRead) {
    FRWLock.BeginRead();
  } else {
    FRWLock.BeginWrite();
  }
  return FCookieList;
}

void TIdCookies::UnlockCookieList(TIdCookieAccess access) {
  if (access == caRead) {
    FRWLock.EndRead();
  } else {
    FRWLock.EndWrite();
  }
}

}  // namespace quolen
