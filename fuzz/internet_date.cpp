// Dates arrive in Date, Expires, Last-Modified and If-Modified-Since headers and in cookies: the
// parsers must answer every text without fault, and a date that was read must read back the same
// from the text the server would write for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzText.h"
#include "protocols/IdDateTime.h"

using namespace quolen;

namespace {

// The GMT year a local value is written with.
int GmtYear(TDateTime local) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodeDate(IncDateTime(local, -LocalOffsetFromUTC()), year, month, day);
  return year;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UseHalfHourZone();

  const IdString text = FuzzText(data, size);
  (void)DayNameIndex(text);
  (void)MonthNameIndex(text);
  (void)ZoneNameToOffset(text);
  const TDateTime zone = ParseZoneOffset(text);
  if (zone <= -1.0 || zone >= 1.0) std::abort();

  IdString rest = text;
  TDateTime raw = -1;
  const bool parsed = ParseInternetDateRaw(rest, raw);
  if (!parsed && raw != 0) std::abort();
  if (rest.size() > text.size() + 1) std::abort();

  const TDateTime local = ParseInternetDate(text);
  if (local == 0) return 0;
  if (!parsed) std::abort();

  // Written back as the server writes it, the date must read as the same second.
  const int year = GmtYear(local);
  const IdString http = FormatLocalAsHttpDate(local);
  const IdString cookie = FormatLocalAsCookieDate(local);
  constexpr double kHalfSecond = 0.5 / 86400;
  if (year >= 1 && year <= 9999) {
    const TDateTime again = ParseInternetDate(http);
    if (again - local > kHalfSecond || local - again > kHalfSecond) std::abort();
  }
  // The cookie form writes short years as they are, which read back as two-digit years.
  if (year >= 1000 && year <= 9999) {
    const TDateTime again = ParseInternetDate(cookie);
    if (again - local > kHalfSecond || local - again > kHalfSecond) std::abort();
  }
  return 0;
}
