/*
 * Converts date values to and from calendar fields and Internet date texts. A value counts days
 * from 30 December 1899 with the time of day as its fraction; below zero the fraction still runs
 * forwards from the whole day, so IncDateTime does its arithmetic on an even time line. Reading
 * cuts a text into fields, encodes them as written, then uses the zone left in the text and the
 * machine's offset to reach local time. Writing moves a local value to UTC, decodes it and formats
 * it with English names. TryEncodeDate and TryEncodeTime answer false for bad fields, where
 * EncodeDate and EncodeTime raise EConvertError.
 */
#include "protocols/IdDateTime.h"

#include <time.h>

#include <cmath>
#include <ctime>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdGlobalProtocols.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Calendar

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// Beyond this distance from day 0 a value no longer converts to whole milliseconds exactly.
constexpr double kMaxDecodableDays = 1e9;

// Days from 1 January 1970 to the given civil date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is taken to begin in March, so that a leap day is the last day of its year and shifts
  // no later month. January and February therefore count to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down to a whole 400-year cycle for negative years too; plain division would round
  // towards zero and make yearOfEra negative.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m. 30 December is m = 9:
  // 1379 / 5 = 275, plus 29 makes day 304.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // A 400-year cycle has 146097 days, and 719468 is the count at 1 January 1970, which thus comes
  // out as 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The civil date of a day counted from 1 January 1970.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Undoes DaysFromCivil step by step, so the two must keep the same March-based year and the same
  // constants.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
  // cycle would spill into a year too many.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthPart = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthPart + 2) / 5 + 1;
  // Month parts 0 to 9 are March to December; 10 and 11 are January and February, which belong to
  // the next civil year, hence the 1 added below.
  month = monthPart < 10 ? monthPart + 3 : monthPart - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Comes to -25569. Subtracting it turns a day counted from 1970 into a day number of a date value;
// adding it goes back.
const std::int64_t kDateTimeEpoch = DaysFromCivil(1899, 12, 30);

// A value as a point on an even time line: days since day 0, the fraction always forwards.
double ToTimeLine(TDateTime value) {
  // For -1.25 the whole part is -1 and the fraction a quarter day forwards, so the result is
  // -0.75: 06:00 on 29 December 1899.
  if (value >= 0) return value;
  const double whole = std::trunc(value);
  return whole - (value - whole);
}

// The inverse of ToTimeLine: -0.75 has the floor -1 and the remainder 0.25, which ComposeDateTime
// joins to -1.25. Truncating instead of taking the floor would lose the day.
TDateTime FromTimeLine(double line) {
  if (line >= 0) return line;
  const double whole = std::floor(line);
  return ComposeDateTime(whole, line - whole);
}

}  // namespace

std::int64_t DayNumberOfDate(std::int64_t year, unsigned month, unsigned day) {
  return DaysFromCivil(year, month, day) - kDateTimeEpoch;
}

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A bad month has 0 days, so TryEncodeDate refuses any day in it without a month check of its
  // own.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
  // Accepts years 1 to 9999. On failure the caller's value is left untouched.
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
  value = static_cast<double>(
      DayNumberOfDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime value = 0;
  if (!TryEncodeDate(year, month, day, value)) EConvertError::Toss(SDateEncodeError);
  return value;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& value) {
  // A leap second written as 60 is refused. The limits also keep the result below 1, so a time
  // can't reach into the next day.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    return false;
  }
  value = (((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
          static_cast<double>(kMsPerDay);
  return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime value = 0;
  if (!TryEncodeTime(hour, minute, second, millisecond, value)) {
    EConvertError::Toss(STimeEncodeError);
  }
  return value;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // Expects a whole date and a time that is not negative. Below day 0 the time is subtracted
  // because the fraction's size is the time of day: date -1 with 0.25 gives -1.25.
  return date >= 0 ? date + time : date - time;
}

TDateTime IncDateTime(TDateTime value, double days) {
  return FromTimeLine(ToTimeLine(value) + days);
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond) {
  // Checked before rounding, as llround has no defined result for NaN, infinity or a number too
  // large for its type.
  if (!std::isfinite(value) || std::fabs(value) > kMaxDecodableDays) {
    EConvertError::Toss(SDateDecodeError);
  }
  // Rounding to whole milliseconds before splitting hides the error of binary fractions and lets a
  // time just short of midnight carry into the next date.
  const auto ms = static_cast<std::int64_t>(std::llround(ToTimeLine(value) * kMsPerDay));
  std::int64_t days = ms / kMsPerDay;
  std::int64_t msOfDay = ms % kMsPerDay;
  // Division rounds towards zero, so a moment before day 0 needs a day borrowed: -64800000 ms
  // gives day 0 and a negative rest, corrected to day -1 and 21600000 ms, 06:00.
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --days;
  }
  std::int64_t civilYear = 0;
  unsigned civilMonth = 0;
  unsigned civilDay = 0;
  CivilFromDays(days + kDateTimeEpoch, civilYear, civilMonth, civilDay);
  year = static_cast<int>(civilYear);
  month = static_cast<int>(civilMonth);
  day = static_cast<int>(civilDay);
  const auto msInDay = static_cast<int>(msOfDay);
  hour = msInDay / 3600000;
  minute = msInDay / 60000 % 60;
  second = msInDay / 1000 % 60;
  millisecond = msInDay % 1000;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  DecodeDateTime(value, year, month, day, hour, minute, second, millisecond);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodeDateTime(value, year, month, day, hour, minute, second, millisecond);
}

// Gives 1 for Sunday to 7 for Saturday. Working from the decoded date applies the same rounding as
// DecodeDateTime, so the weekday agrees with the date printed beside it.
int DayOfWeek(TDateTime value) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodeDate(value, year, month, day);
  // Day 0, 30 December 1899, was a Saturday.
  const std::int64_t days =
      DayNumberOfDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The first + 7 makes the remainder of a negative day positive, and + 6 places day 0 on
  // Saturday: 13 % 7 + 1 = 7. Day -1 gives 12 % 7 + 1 = 6, Friday.
  return static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
}

TDateTime Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const TDateTime seconds = UnixTimeToLocalDateTime(now.tv_sec);
  return IncDateTime(seconds, (now.tv_nsec / 1000000) / static_cast<double>(kMsPerDay));
}

// ---------------------------------------------------------------------------------------------
// Names

namespace {

constexpr const char16_t* kDayNamesRead[7] = {u"SUN", u"MON", u"TUE", u"WED",
                                              u"THU", u"FRI", u"SAT"};
// Indexed by DayOfWeek minus 1, so Sunday has to stay first.
constexpr const char16_t* kDayNamesWrite[7] = {u"Sun", u"Mon", u"Tue", u"Wed",
                                               u"Thu", u"Fri", u"Sat"};
constexpr const char16_t* kMonthNamesWrite[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                  u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// Month names as servers in several languages write them; searched row by row, so a name that
// appears in two rows (MAI, OKT, SEPT) gives the month of its first row. Empty cells never match.
constexpr const char16_t* kMonthNamesRead[8][12] = {
    {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN", u"JUL", u"AUG", u"SEP", u"OCT", u"NOV",
     u"DEC"},
    {u"", u"", u"", u"", u"", u"JUNE", u"JULY", u"", u"SEPT", u"", u"", u""},
    {u"", u"", u"MRZ", u"", u"MAI", u"", u"", u"", u"", u"OKT", u"", u"DEZ"},
    {u"ENO", u"FBRO", u"MZO", u"AB", u"", u"", u"", u"AGTO", u"SBRE", u"OBRE", u"NBRE", u"DBRE"},
    {u"", u"", u"MRT", u"", u"MEI", u"", u"", u"", u"", u"OKT", u"", u""},
    {u"JANV", u"F\u00C9V", u"MARS", u"AVR", u"MAI", u"JUIN", u"JUIL", u"AO\u00DB", u"SEPT", u"",
     u"", u"D\u00C9C"},
    {u"", u"F\u00C9VR", u"", u"", u"", u"", u"JUI", u"AO\u00DBT", u"", u"", u"", u""},
    {u"", u"", u"", u"", u"MAJ", u"", u"", u"", u"AVG", u"", u"", u""},
};

// An offset is a sign and four digits, hours then minutes. ParseZoneOffset reads it by position
// and takes exactly five characters.
struct TZoneName {
  const char16_t* Name;
  const char16_t* Offset;
};

// Each name once, with the offset it is read as. Names that several regions use keep the one
// this table has always given them: EST and EDT read as +1100, CST and CDT as +1030, WST as
// +0900, whatever the sender meant.
constexpr TZoneName kZoneNames[] = {
    {u"Y", u"-1200"},     {u"X", u"-1100"},     {u"HAST", u"-1000"},  {u"W", u"-1000"},
    {u"AKST", u"-0900"},  {u"HADT", u"-0900"},  {u"HNY", u"-0900"},   {u"V", u"-0900"},
    {u"AKDT", u"-0800"},  {u"HAY", u"-0800"},   {u"HNP", u"-0800"},   {u"PST", u"-0800"},
    {u"U", u"-0800"},     {u"HAP", u"-0700"},   {u"HNR", u"-0700"},   {u"MST", u"-0700"},
    {u"PDT", u"-0700"},   {u"T", u"-0700"},     {u"HAR", u"-0600"},   {u"HNC", u"-0600"},
    {u"MDT", u"-0600"},   {u"S", u"-0600"},     {u"HAC", u"-0500"},   {u"HNE", u"-0500"},
    {u"R", u"-0500"},     {u"AST", u"-0400"},   {u"HAE", u"-0400"},   {u"HNA", u"-0400"},
    {u"Q", u"-0400"},     {u"HNT", u"-0330"},   {u"NST", u"-0330"},   {u"ADT", u"-0300"},
    {u"HAA", u"-0300"},   {u"P", u"-0300"},     {u"HAT", u"-0230"},   {u"NDT", u"-0230"},
    {u"O", u"-0200"},     {u"N", u"-0100"},     {u"GMT", u"+0000"},   {u"UT", u"+0000"},
    {u"UTC", u"+0000"},   {u"WET", u"+0000"},   {u"Z", u"+0000"},     {u"A", u"+0100"},
    {u"BST", u"+0100"},   {u"CET", u"+0100"},   {u"IST", u"+0100"},   {u"MEZ", u"+0100"},
    {u"WEDT", u"+0100"},  {u"WEST", u"+0100"},  {u"B", u"+0200"},     {u"CEDT", u"+0200"},
    {u"CEST", u"+0200"},  {u"EET", u"+0200"},   {u"MESZ", u"+0200"},  {u"C", u"+0300"},
    {u"EEDT", u"+0300"},  {u"EEST", u"+0300"},  {u"MEHSZ", u"+0300"}, {u"MSK", u"+0300"},
    {u"D", u"+0400"},     {u"MSD", u"+0400"},   {u"E", u"+0500"},     {u"F", u"+0600"},
    {u"CXT", u"+0700"},   {u"G", u"+0700"},     {u"AWST", u"+0800"},  {u"H", u"+0800"},
    {u"AWDT", u"+0900"},  {u"I", u"+0900"},     {u"WDT", u"+0900"},   {u"WST", u"+0900"},
    {u"ACST", u"+0930"},  {u"AEST", u"+1000"},  {u"K", u"+1000"},     {u"ACDT", u"+1030"},
    {u"CDT", u"+1030"},   {u"CST", u"+1030"},   {u"AEDT", u"+1100"},  {u"EDT", u"+1100"},
    {u"EST", u"+1100"},   {u"L", u"+1100"},     {u"NFT", u"+1130"},   {u"M", u"+1200"},
};

}  // namespace

// Numbers the days as DayOfWeek does, from 1 for Sunday; 0 means no day name.
int DayNameIndex(const IdString& text) {
  for (int i = 0; i < 7; ++i) {
    if (EqualsText(text, kDayNamesRead[i])) return i + 1;
  }
  return 0;
}

int MonthNameIndex(const IdString& text) {
  if (text.empty()) return 0;
  for (const auto& row : kMonthNamesRead) {
    for (int month = 0; month < 12; ++month) {
      const IdString cell = row[month];
      if (!cell.empty() && EqualsText(text, cell)) return month + 1;
    }
  }
  // A month of 0 makes TryEncodeDate fail, so an unknown month name rejects the whole date.
  return 0;
}

IdString ZoneNameToOffset(const IdString& zoneName) {
  for (const TZoneName& zone : kZoneNames) {
    if (EqualsText(zoneName, zone.Name)) return zone.Offset;
  }
  // An unknown name still yields a well-formed offset, which ParseZoneOffset turns into zero: the
  // time is taken as UTC.
  return u"-0000";
}

// ---------------------------------------------------------------------------------------------
// Parsing

TDateTime LocalOffsetFromUTC() {
  // Gives the offset in force at the moment of the call as a fraction of a day, positive east of
  // Greenwich: 5 hours 30 minutes is 330 / 1440.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    EIdFailedToRetreiveTimeZoneInfo::Toss(RSFailedTimeZoneInfo);
  }
  // The system reports seconds; zones in force today are whole minutes.
  const long minutes = local.tm_gmtoff / 60;
  return static_cast<double>(minutes) / 1440.0;
}

// Reads the first word as a zone and ignores the rest. Missing, malformed or out-of-range zones
// count as UTC.
TDateTime ParseZoneOffset(const IdString& text) {
  IdString rest = Trim(text);
  IdString zone = CutToken(rest, u" ");
  if (zone.empty()) return 0;
  if (zone[0] != u'-' && zone[0] != u'+') zone = ZoneNameToOffset(zone);
  if (zone.size() != 5) return 0;
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  TDateTime offset = 0;
  if (!TryParseInt(Trim(zone.substr(1, 2)), hours) ||
      !TryParseInt(Trim(zone.substr(3, 2)), minutes) ||
      !TryEncodeTime(hours, minutes, 0, 0, offset)) {
    return 0;
  }
  // The sign goes on last because TryEncodeTime refuses negative parts. The result is a plain
  // distance in days for IncDateTime, not a date value: "-0330" gives -210 / 1440.
  return zone[0] == u'-' ? -offset : offset;
}

// Reads the date and time as written, without applying a zone. On success value holds what follows
// the time, normally the zone; on failure it may be partly consumed and dateTime is 0.
bool ParseInternetDateRaw(IdString& value, TDateTime& dateTime) {
  dateTime = 0;
  value = Trim(value);
  if (value.empty()) return false;

  // A leading day name ('Sun,', 'Sunday,', 'Sun') is dropped; 'Sun,06' is read as 'Sun, 06'.
  if (DayNameIndex(value.substr(0, 3)) != 0) {
    if (value.size() > 4 && value[3] == u',' && value[4] != u' ') value.insert(4, 1, u' ');
    CutToken(value, u" ");
    value = TrimLeft(value);
  }

  // RFC 850 dates join day, month and year with "-"; the others use blanks.
  bool dashSeparated = false;
  // A zone such as "-0500" has a dash too, so a dash counts as separator just when it comes before
  // the first blank: "06-Nov-94 08:49:37" does, "06 Nov 1994 08:49:37 -0500" does not.
  if (value.find(u'-', 1) != IdString::npos) {
    const std::size_t space = value.find(u' ');
    dashSeparated = space == IdString::npos || value.find(u'-') < space;
  }
  const IdString separator(1, dashSeparated ? u'-' : u' ');

  std::int32_t day = 0;
  std::int32_t month = 0;
  auto readDay = [&] {
    // A day that is no number becomes 1. The trim afterwards matters for asctime, which pads a
    // one-digit day with a second blank.
    day = ParseIntDef(CutToken(value, separator), 1);
    value = TrimLeft(value);
  };
  auto readMonth = [&] {
    month = MonthNameIndex(CutToken(value, separator));
    value = TrimLeft(value);
  };
  // Looks at the first word without removing it, as readMonth or readDay has to cut it again.
  if (MonthNameIndex(CutToken(value, separator, false)) != 0) {
    readMonth();
    readDay();
  } else {
    readDay();
    readMonth();
  }

  IdString yearText = CutToken(value, u" ");
  std::int32_t year = ParseIntDef(yearText, 65535);
  // 65535 marks a word that is no number. In "Nov  6 08:49:37 1994" that word is the time; the
  // year is cut next and value becomes "08:49:37" again.
  if (year == 65535) {
    // asctime puts the time before the year: keep it for the time step below.
    const IdString timeText = yearText;
    yearText = CutToken(value, u" ");
    value = TrimRight(timeText + u" " + value);
    if (!TryParseInt(Trim(yearText), year)) return false;
  }
  // The length of the text decides, so "0094" stays year 94. Two digits turn at 50: "49" is 2049
  // and "50" is 1950. Three digits count from 1900: "102" is 2002.
  if (yearText.size() == 2 && year >= 0 && year <= 49) {
    year += 2000;
  } else if (yearText.size() == 2 && year >= 50 && year <= 99) {
    year += 1900;
  } else if (yearText.size() == 3) {
    year += 1900;
  }

  TDateTime date = 0;
  if (!TryEncodeDate(year, month, day, date)) return false;

  // With a 12-hour marker, whatever follows it (a zone included) is dropped.
  const std::size_t amAt = value.find(u"AM");
  const std::size_t pmAt = amAt == IdString::npos ? value.find(u"PM") : IdString::npos;
  const bool isAM = amAt != IdString::npos;
  const bool isPM = pmAt != IdString::npos;
  if (isAM) value.erase(amAt);
  if (isPM) value.erase(pmAt);

  TDateTime time = 0;
  const IdString timeSeparator(1, value.find(u'.') != IdString::npos ? u'.' : u':');
  // Without a time the result is midnight and value stays whole, so in "06 Nov 1994 GMT" the zone
  // is still there for the caller.
  if (value.find(timeSeparator) != IdString::npos) {
    IdString timeText = CutToken(value, u" ");
    std::int32_t hour = ParseIntDef(CutToken(timeText, timeSeparator), 0);
    const std::int32_t minute = ParseIntDef(CutToken(timeText, timeSeparator), 0);
    const std::int32_t second = ParseIntDef(CutToken(timeText, u" "), 0);
    value = TrimLeft(value);
    // On a 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13.
    if (isAM && hour == 12) hour = 0;
    if (isPM && hour < 12) hour += 12;
    if (!TryEncodeTime(hour, minute, second, 0, time)) return false;
  }

  dateTime = ComposeDateTime(date, time);
  value = TrimLeft(value);
  return true;
}

TDateTime ParseInternetDate(const IdString& text) {
  // Works on a copy, because ParseInternetDateRaw eats the text and leaves the zone in it. With a
  // local offset of +1 hour, 08:49:37 -0500 moves by 1 + 5 hours to 14:49:37. Text that can't be
  // read gives 0.
  IdString rest = text;
  TDateTime raw = 0;
  if (!ParseInternetDateRaw(rest, raw)) return 0;
  // The date as written, moved to UTC by its own zone and then to local time.
  return IncDateTime(raw, LocalOffsetFromUTC() - ParseZoneOffset(rest));
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Writes "GMT" without converting anything, so value must already be in UTC. Parts of a second are
// dropped.
IdString FormatGmtDate(TDateTime value, const IdString& format) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  DecodeDateTime(value, year, month, day, hour, minute, second, millisecond);
  const IdString time = FormatInvariant(u"%.2d:%.2d:%.2d", hour, minute, second);
  // A format has to take its arguments in this order: weekday, day, month, year, time, zone.
  return FormatInvariant(format, kDayNamesWrite[DayOfWeek(value) - 1], day,
                         kMonthNamesWrite[month - 1], year, time, u"GMT");
}

}  // namespace

IdString FormatHttpDate(TDateTime value) {
  return FormatGmtDate(value, u"%s, %.2d %s %.4d %s %s");
}

IdString FormatCookieDate(TDateTime value) {
  // The year's %.2d sets a minimum of two digits and cuts nothing: 1994 is written in full, as in
  // "Sun, 06-Nov-1994 08:49:37 GMT".
  return FormatGmtDate(value, u"%s, %.2d-%s-%.2d %s %s");
}

IdString FormatLocalAsHttpDate(TDateTime value) {
  // Subtracts the offset that ParseInternetDate adds, so a date written and read back keeps its
  // value to the second while the machine's offset stays the same.
  return FormatHttpDate(IncDateTime(value, -LocalOffsetFromUTC()));
}

IdString FormatLocalAsCookieDate(TDateTime value) {
  return FormatCookieDate(IncDateTime(value, -LocalOffsetFromUTC()));
}

}  // namespace quolen
