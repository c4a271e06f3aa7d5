/*
 * Pins down date values that count days from 30 December 1899, together with the parsing and
 * writing of Internet date text. The calendar cases compare against literal numbers, while the
 * parsing and writing cases build their expectations with At, so a calendar failure can show up in
 * those groups too. Parsing is checked in two layers: the raw parse, which hands back the unread
 * zone text, and the full parse, which applies that zone and then the local offset. Cases that
 * depend on the local zone set up a ScopedTimeZone before calling anything; the rest give the same
 * answer in every zone.
 */
#include "protocols/IdDateTime.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ScopedTimeZone.h"
#include "errors/IdException.h"
#include "protocols/IdGlobalProtocols.h"

namespace quolen {
namespace {

// Half a millisecond: parsed values are whole seconds, so anything closer is the same instant.
constexpr double kTolerance = 0.5 / 86400000.0;

// Goes through ComposeDateTime rather than adding the two parts, because before day zero the time
// must be taken away: 1800-01-01 12:00 is -36522 - 0.5, not -36522 + 0.5. An impossible date or
// time throws instead of giving a wrong expectation.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return ComposeDateTime(EncodeDate(year, month, day), EncodeTime(hour, minute, second));
}

// Gives failure messages readable UTF-8 in place of UTF-16 text.
std::string Text(const IdString& text) { return ToUtf8(text); }

// ---------------------------------------------------------------------------------------------
// Calendar

TEST(IdDateTimeCalendar, EncodeDateCountsDaysFromTheEndOf1899) {
  // Day zero is 30 December 1899, so 1 January 1900 is day 2 and earlier dates are negative.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_EQ(EncodeDate(1994, 11, 6), 34644);
  EXPECT_EQ(EncodeDate(2011, 1, 1), 40544);
  EXPECT_EQ(EncodeDate(1800, 1, 1), -36522);
  // In a leap year 29 February takes its own number, directly before 1 March.
  EXPECT_EQ(EncodeDate(2012, 2, 29), EncodeDate(2012, 3, 1) - 1);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 500), 0.25 + 0.5 / 86400);
}

// The Try forms report failure by their result and the plain forms by EConvertError, for the same
// inputs. 29 February 1900 is refused because a century year is a leap year only when divisible by
// 400, which is why 2000 passes below.
TEST(IdDateTimeCalendar, ImpossibleDatesAndTimesAreRefused) {
  struct Case {
    int year, month, day;
  } dates[] = {{0, 1, 1},     {10000, 1, 1}, {2011, 0, 1},  {2011, 13, 1}, {2011, 1, 0},
               {2011, 1, 32}, {2011, 2, 29}, {1900, 2, 29}, {2011, 4, 31}, {-5, 1, 1}};
  for (const Case& c : dates) {
    // A recognisable starting value, so the check after the call proves that a refused date leaves
    // the output untouched.
    TDateTime value = 123;
    EXPECT_FALSE(TryEncodeDate(c.year, c.month, c.day, value)) << c.year << "-" << c.month;
    EXPECT_EQ(value, 123);
    EXPECT_THROW(EncodeDate(c.year, c.month, c.day), EConvertError);
  }
  TDateTime value = 0;
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, value));
  // Years 1 and 9999 are the ends of the accepted range; 0 and 10000 are refused above.
  EXPECT_TRUE(TryEncodeDate(1, 1, 1, value));
  EXPECT_TRUE(TryEncodeDate(9999, 12, 31, value));

  // Each row goes just past one limit. Second 60 is refused too, so a leap second cannot be
  // encoded.
  struct TimeCase {
    int hour, minute, second, millisecond;
  } times[] = {{24, 0, 0, 0}, {-1, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
  for (const TimeCase& c : times) {
    EXPECT_FALSE(TryEncodeTime(c.hour, c.minute, c.second, c.millisecond, value)) << c.hour;
    EXPECT_THROW(EncodeTime(c.hour, c.minute, c.second, c.millisecond), EConvertError);
  }
}

// The whole part picks the day and the size of the fraction gives the time, on either side of
// zero. So -1.25 is day -1, 29 December 1899, at 06:00, and not six hours before that day.
// Weekdays run from 1 for Sunday to 7 for Saturday.
TEST(IdDateTimeCalendar, DecodeAndDayOfWeekOnBothSidesOfDayZero) {
  struct Case {
    TDateTime value;
    int year, month, day, hour, minute, second, dayOfWeek;
  } cases[] = {
      {0, 1899, 12, 30, 0, 0, 0, 7},                        // a Saturday
      {1.25, 1899, 12, 31, 6, 0, 0, 1},                     // a Sunday
      {-1.25, 1899, 12, 29, 6, 0, 0, 6},                    // the time counts away from zero
      {-36522 - 0.5, 1800, 1, 1, 12, 0, 0, 4},              // a Wednesday
      {40544 + 0.5 + 1.0 / 86400, 2011, 1, 1, 12, 0, 1, 7}  // a Saturday
  };
  for (const Case& c : cases) {
    int year, month, day, hour, minute, second, millisecond;
    DecodeDateTime(c.value, year, month, day, hour, minute, second, millisecond);
    EXPECT_EQ(year, c.year) << c.value;
    EXPECT_EQ(month, c.month) << c.value;
    EXPECT_EQ(day, c.day) << c.value;
    EXPECT_EQ(hour, c.hour) << c.value;
    EXPECT_EQ(minute, c.minute) << c.value;
    EXPECT_EQ(second, c.second) << c.value;
    EXPECT_EQ(millisecond, 0) << c.value;
    EXPECT_EQ(DayOfWeek(c.value), c.dayOfWeek) << c.value;
  }
  int year, month, day, hour, minute, second, millisecond;
  // Just below midnight rounds into the next day rather than to hour 24.
  DecodeDateTime(40544 + (86400000 - 0.4) / 86400000, year, month, day, hour, minute, second,
                 millisecond);
  // The value is 0.4 ms short of midnight, and rounding to whole milliseconds has to carry into
  // the date: 1 January becomes 2 January at hour 0.
  EXPECT_EQ(day, 2);
  EXPECT_EQ(hour, 0);
  // Values that name no calendar day, NaN or far out of range, must throw rather than reach a
  // conversion to an integer.
  EXPECT_THROW(DecodeDate(std::numeric_limits<double>::quiet_NaN(), year, month, day),
               EConvertError);
  EXPECT_THROW(DecodeDate(1e300, year, month, day), EConvertError);
}

// Plain addition fails below zero because the fraction counts away from it. Taking half a day from
// 0.25 (30 December 06:00) gives 29 December 18:00, written -1.75; adding the numbers would give
// -0.25, which reads as 30 December 06:00 again.
TEST(IdDateTimeCalendar, IncDateTimeMovesAcrossDayZero) {
  struct Case {
    TDateTime value;
    double days;
    TDateTime expected;
  } cases[] = {
      {40544.25, 0.5, 40544.75}, {0.25, -0.5, -1.75}, {-1.25, 0.5, -1.75},
      {-1.25, 1, 0.25},          {-2.75, -0.5, -2.25}, {-2.25, -0.5, -3.75},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(IncDateTime(c.value, c.days), c.expected, 1e-12) << c.value << " " << c.days;
  }
}

TEST(IdDateTimeCalendar, NowIsTheCurrentLocalTime) {
  // POSIX zone strings have their sign reversed: XST-3 is three hours ahead of UTC.
  ScopedTimeZone zone("XST-3");
  // The clock Now reads: time() follows a coarser clock that lags it by up to a tick.
  const auto realtimeSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  const TDateTime before = UnixTimeToLocalDateTime(realtimeSeconds());
  const TDateTime now = Now();
  // The seconds are cut down to whole ones, so the lower bound is already early enough, but the
  // upper one needs a full second added to cover the fraction that Now may carry.
  const TDateTime after = UnixTimeToLocalDateTime(realtimeSeconds()) + 1.0 / 86400;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// ---------------------------------------------------------------------------------------------
// Names and zones

TEST(IdDateTimeNames, DayNames) {
  // Only the three-letter names match, in any case, numbered from 1 for Sunday as DayOfWeek does.
  // Longer, shorter and empty text gives 0.
  EXPECT_EQ(DayNameIndex(u"SUN"), 1);
  EXPECT_EQ(DayNameIndex(u"mon"), 2);
  EXPECT_EQ(DayNameIndex(u"Sat"), 7);
  EXPECT_EQ(DayNameIndex(u"Sunday"), 0);
  EXPECT_EQ(DayNameIndex(u"SU"), 0);
  EXPECT_EQ(DayNameIndex(u""), 0);
}

TEST(IdDateTimeNames, MonthNamesOfEveryRowAnyCase) {
  struct Case {
    IdString name;
    int month;
  } cases[] = {
      {u"JAN", 1},          {u"dec", 12},        {u"June", 6},        {u"JULY", 7},
      {u"sept", 9},         {u"Mrz", 3},         {u"MAI", 5},         {u"okt", 10},
      {u"DEZ", 12},         {u"ENO", 1},         {u"fbro", 2},        {u"MZO", 3},
      {u"ab", 4},           {u"AGTO", 8},        {u"SBRE", 9},        {u"OBRE", 10},
      {u"NBRE", 11},        {u"DBRE", 12},       {u"MRT", 3},         {u"mei", 5},
      {u"JANV", 1},         {u"F\u00C9V", 2},    {u"f\u00E9v", 2},    {u"MARS", 3},
      {u"avr", 4},          {u"JUIN", 6},        {u"juil", 7},        {u"ao\u00FB", 8},
      {u"d\u00E9c", 12},    {u"f\u00E9vr", 2},   {u"JUI", 7},         {u"AO\u00DBT", 8},
      {u"maj", 5},          {u"AVG", 9},         {u"", 0},            {u"Foo", 0},
      {u"Ja", 0},           {u"January", 0},     {u"fev", 0},         {u" Jan", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MonthNameIndex(c.name), c.month) << Text(c.name);
  }
}

// An unknown name gives "-0000" while a real GMT name gives "+0000", so the two can be told apart
// as text even though both amount to no offset.
TEST(IdDateTimeNames, ZoneNamesFirstEntryWins) {
  struct Case {
    IdString name;
    IdString offset;
  } cases[] = {
      {u"GMT", u"+0000"}, {u"utc", u"+0000"},  {u"Z", u"+0000"},   {u"PST", u"-0800"},
      {u"MeSz", u"+0200"}, {u"NST", u"-0330"}, {u"NFT", u"+1130"}, {u"Y", u"-1200"},
      {u"M", u"+1200"},   {u"MEHSZ", u"+0300"},
      // Names that several regions use read as their first entry.
      {u"EST", u"+1100"}, {u"EDT", u"+1100"},  {u"CST", u"+1030"}, {u"CDT", u"+1030"},
      {u"WST", u"+0900"},
      {u"XYZ", u"-0000"}, {u"", u"-0000"},     {u"GMT+1", u"-0000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoneNameToOffset(c.name), c.offset) << Text(c.name);
  }
}

// A numeric offset needs a sign and exactly four digits, with hours below 24 and minutes below 60.
// Leading blanks are skipped and text after the first word is ignored. The sign covers the minutes
// too, so "-0330" is -3.5 hours. Other words are looked up as zone names, and whatever is not
// recognised gives 0.
TEST(IdDateTimeNames, ParseZoneOffset) {
  constexpr double kHour = 1.0 / 24;
  struct Case {
    IdString text;
    double offset;
  } cases[] = {
      {u"+0530", 5.5 * kHour}, {u"-0330", -3.5 * kHour}, {u"+0100", kHour},
      {u"-0000", 0},           {u"+0000", 0},            {u"  -0800 PST", -8 * kHour},
      {u"EST", 11 * kHour},    {u"pst", -8 * kHour},     {u"GMT", 0},
      {u"XYZ", 0},             {u"+05", 0},              {u"+053000", 0},
      {u"+2400", 0},           {u"+0060", 0},            {u"+ab00", 0},
      {u"+-1-1", 0},           {u"", 0},                 {u"   ", 0},
      {u"0100", 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ParseZoneOffset(c.text), c.offset, 1e-12) << Text(c.text);
  }
}

TEST(IdDateTimeNames, LocalOffsetIncludesDaylightSavingInForceNow) {
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(LocalOffsetFromUTC(), 0);
  }
  {
    ScopedTimeZone zone("XST+5");
    // The result is what must be added to UTC to get local time, so XST+5, which lies west of UTC,
    // gives -5 hours.
    EXPECT_NEAR(LocalOffsetFromUTC(), -5.0 / 24, 1e-12);
  }
  {
    ScopedTimeZone zone("XST-5:30");
    EXPECT_NEAR(LocalOffsetFromUTC(), 5.5 / 24, 1e-12);
  }
  {
    // Summer time all year round: standard +1, daylight +2.
    ScopedTimeZone zone("XST-1XDT,J1/0,J365/25");
    // The rule starts summer time at 00:00 on 1 January and ends it at 25:00 on 31 December, which
    // is 01:00 daylight time or midnight standard time, just as the next year's period starts.
    // That makes the result independent of the day the test runs.
    EXPECT_NEAR(LocalOffsetFromUTC(), 2.0 / 24, 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(IdDateTimeParse, DateFormsGiveTheirUtcTime) {
  // With no local offset, the parsed result is the UTC time itself.
  ScopedTimeZone zone("UTC0");
  const TDateTime kNov6 = At(1994, 11, 6, 8, 49, 37);
  struct Case {
    IdString text;
    TDateTime expected;
  } cases[] = {
      // RFC 1123, RFC 850 and asctime.
      {u"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {u"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {u"Sun Nov  6 08:49:37 1994", kNov6},
      {u"Sun,06 Nov 1994 08:49:37 GMT", kNov6},
      {u"  Sun, 06 Nov 1994 08:49:37 GMT  ", kNov6},
      {u"sun, 06 nov 1994 08:49:37 gmt", kNov6},
      {u"Nov 6 1994 08:49:37 GMT", kNov6},
      {u"06 Nov 1994 08.49.37 GMT", kNov6},
      {u"Thu, 01-Jan-2037 00:00:00 GMT", At(2037, 1, 1)},
      // Zones by offset and by name; a missing or unknown one is GMT.
      {u"06 Nov 1994 08:49:37 +0100", At(1994, 11, 6, 7, 49, 37)},
      {u"06 Nov 1994 08:49:37 -0330", At(1994, 11, 6, 12, 19, 37)},
      {u"06 Nov 1994 08:49:37 EST", At(1994, 11, 5, 21, 49, 37)},
      {u"06 Nov 1994 08:49:37 PST", At(1994, 11, 6, 16, 49, 37)},
      {u"06 Nov 1994 08:49:37 XYZ", kNov6},
      {u"06 Nov 94 08:49:37", kNov6},
      {u"01 Jan 2000 00:30:00 +0100", At(1999, 12, 31, 23, 30, 0)},
      // Two- and three-digit years.
      {u"06 Nov 49 08:49:37 GMT", At(2049, 11, 6, 8, 49, 37)},
      {u"06 Nov 50 08:49:37 GMT", At(1950, 11, 6, 8, 49, 37)},
      {u"06 Nov 00 08:49:37 GMT", At(2000, 11, 6, 8, 49, 37)},
      {u"06 Nov 111 08:49:37 GMT", At(2011, 11, 6, 8, 49, 37)},
      {u"06 Nov 0094 08:49:37 GMT", At(94, 11, 6, 8, 49, 37)},
      // 12-hour times; the marker drops the zone.
      {u"6 MRZ 2011 1:02:03 PM GMT", At(2011, 3, 6, 13, 2, 3)},
      {u"6 Mar 2011 12:00:00 AM GMT", At(2011, 3, 6)},
      {u"6 Mar 2011 12:30:00 PM GMT", At(2011, 3, 6, 12, 30, 0)},
      {u"6 Mar 2011 1:00:00 PM +0500", At(2011, 3, 6, 13, 0, 0)},
      // Other languages; no time at all.
      {u"6 f\u00E9v 2011 10:00:00 GMT", At(2011, 2, 6, 10, 0, 0)},
      {u"Mon, 15-AO\u00DBT-2011 10:00:00 GMT", At(2011, 8, 15, 10, 0, 0)},
      {u"06 Nov 1994", At(1994, 11, 6)},
      {u"29 Feb 2012 10:00:00 GMT", At(2012, 2, 29, 10, 0, 0)},
  };
  // The written offset is subtracted: 08:49:37 +0100 is 07:49:37 UTC, and EST, which reads as
  // +1100, lands on 21:49:37 the day before. Years depend on the number of digits: two digits give
  // 2000 to 2049 or 1950 onwards, three digits are added to 1900 (111 is 2011), and four are taken
  // literally, so "0094" is the year 94.
  for (const Case& c : cases) {
    EXPECT_NEAR(ParseInternetDate(c.text), c.expected, kTolerance) << Text(c.text);
  }
}

// Zero is also the valid value for 30 December 1899, so a caller that must tell failure from that
// date needs ParseInternetDateRaw. A time out of range spoils the whole text, whereas a date with
// no time at all is read as midnight.
TEST(IdDateTimeParse, UnreadableTextGivesZero) {
  ScopedTimeZone zone("UTC0");
  const IdString cases[] = {
      u"",
      u"   ",
      u"Sun",
      u"Sun,",
      u"31 Feb 2011 10:00:00 GMT",
      u"29 Feb 2011 10:00:00 GMT",
      u"06 Foo 2011 10:00:00 GMT",
      u"06 Nov 1994 24:00:00 GMT",
      u"06 Nov 1994 08:60:00 GMT",
      u"06 Nov 1994 08:49:60 GMT",
      u"06 Nov 10000 08:49:37 GMT",
      u"06 Nov -1 08:49:37 GMT",
      u"Sun Nov  6 08:49:37 nineteen",
      u"Sun Nov  6 08:49:37",
      u"6 Mar 2011 25:00:00 PM",
      u"garbage",
      u"- - -",
  };
  for (const IdString& text : cases) {
    EXPECT_EQ(ParseInternetDate(text), 0) << Text(text);
  }
}

// The text argument is consumed in place, leaving what follows the date and time with its leading
// blanks removed. An AM or PM marker discards the rest, so "+0500" is gone in that row and a later
// zone step would see nothing.
TEST(IdDateTimeParse, RawLeavesTheZoneAndAppliesNone) {
  struct Case {
    IdString text;
    TDateTime expected;
    IdString rest;
  } cases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), u"GMT"},
      {u"06 Nov 1994 08:49:37   +0100 (CET)", At(1994, 11, 6, 8, 49, 37), u"+0100 (CET)"},
      {u"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37), u""},
      {u"6 Mar 2011 1:00:00 PM +0500", At(2011, 3, 6, 13, 0, 0), u""},
      {u"06 Nov 1994 EST", At(1994, 11, 6), u"EST"},
  };
  for (const Case& c : cases) {
    // The parse eats its argument, so it works on a copy and the table text stays whole for the
    // messages.
    IdString value = c.text;
    TDateTime dateTime = -1;
    ASSERT_TRUE(ParseInternetDateRaw(value, dateTime)) << Text(c.text);
    EXPECT_NEAR(dateTime, c.expected, kTolerance) << Text(c.text);
    EXPECT_EQ(value, c.rest) << Text(c.text);
  }
  IdString value = u"31 Feb 2011 10:00:00 GMT";
  TDateTime dateTime = -1;
  EXPECT_FALSE(ParseInternetDateRaw(value, dateTime));
  // A failed parse sets the output to 0, unlike TryEncodeDate, which leaves it alone.
  EXPECT_EQ(dateTime, 0);
}

// The local offset is added after the written one is removed. Under XST-1, 08:49:37 +0100 becomes
// 07:49:37 UTC and then 08:49:37 local, the same clock time as written.
TEST(IdDateTimeParse, ResultIsLocalTimeByTheCurrentOffset) {
  {
    ScopedTimeZone zone("XST-1");
    EXPECT_NEAR(ParseInternetDate(u"Sun, 06 Nov 1994 08:49:37 GMT"), At(1994, 11, 6, 9, 49, 37),
                kTolerance);
    EXPECT_NEAR(ParseInternetDate(u"Sun, 06 Nov 1994 08:49:37 +0100"),
                At(1994, 11, 6, 8, 49, 37), kTolerance);
  }
  {
    ScopedTimeZone zone("XST+5");
    EXPECT_NEAR(ParseInternetDate(u"Sun, 06 Nov 1994 02:00:00 GMT"), At(1994, 11, 5, 21, 0, 0),
                kTolerance);
  }
  {
    // The offset in force now applies to every date, whatever its own season.
    ScopedTimeZone zone("XST-1XDT,J1/0,J365/25");
    // A November date still gets the two-hour summer offset: 08:49:37 becomes 10:49:37.
    EXPECT_NEAR(ParseInternetDate(u"Sun, 06 Nov 1994 08:49:37 GMT"),
                At(1994, 11, 6, 10, 49, 37), kTolerance);
  }
}

TEST(IdDateTimeParse, LongAndHostileTextStaysCheap) {
  ScopedTimeZone zone("UTC0");
  // Long runs of the characters each step searches for must neither fail oddly nor crash.
  const IdString cases[] = {
      IdString(100000, u'-'),
      u"06 Nov 1994 " + IdString(100000, u':'),
      u"06 Nov 1994 08:49:37 " + IdString(100000, u'+'),
      u"Sun, " + IdString(100000, u' ') + u"06 Nov 1994 08:49:37 GMT",
      IdString(100000, char16_t{0xD800}),
  };
  // The dashes and the unpaired surrogates hold no date and give 0. The run of colons is not a
  // time, so that date stands at midnight, and the run of plus signs is not an offset, so the time
  // is taken as GMT.
  EXPECT_EQ(ParseInternetDate(cases[0]), 0);
  EXPECT_EQ(ParseInternetDate(cases[1]), At(1994, 11, 6));
  EXPECT_NEAR(ParseInternetDate(cases[2]), At(1994, 11, 6, 8, 49, 37), kTolerance);
  EXPECT_NEAR(ParseInternetDate(cases[3]), At(1994, 11, 6, 8, 49, 37), kTolerance);
  EXPECT_EQ(ParseInternetDate(cases[4]), 0);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(IdDateTimeFormat, HttpAndCookieForms) {
  // The writers take the value as GMT already and apply no local offset, so no zone is set. The
  // two forms differ in their separators and in the year: year 5 is padded to "0005" for HTTP but
  // only to "05" for cookies.
  struct Case {
    TDateTime value;
    IdString http;
    IdString cookie;
  } cases[] = {
      {At(2011, 1, 1), u"Sat, 01 Jan 2011 00:00:00 GMT", u"Sat, 01-Jan-2011 00:00:00 GMT"},
      {At(2011, 8, 18, 9, 5, 7), u"Thu, 18 Aug 2011 09:05:07 GMT",
       u"Thu, 18-Aug-2011 09:05:07 GMT"},
      {At(1994, 11, 6, 23, 59, 59), u"Sun, 06 Nov 1994 23:59:59 GMT",
       u"Sun, 06-Nov-1994 23:59:59 GMT"},
      {At(1800, 1, 1, 12, 0, 0), u"Wed, 01 Jan 1800 12:00:00 GMT",
       u"Wed, 01-Jan-1800 12:00:00 GMT"},
      {At(5, 12, 31, 1, 2, 3), u"Sat, 31 Dec 0005 01:02:03 GMT", u"Sat, 31-Dec-05 01:02:03 GMT"},
      // A hair below midnight is the next day's midnight, never hour 24.
      {At(2011, 1, 1) + (86400000 - 0.4) / 86400000, u"Sun, 02 Jan 2011 00:00:00 GMT",
       u"Sun, 02-Jan-2011 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHttpDate(c.value), c.http) << c.value;
    EXPECT_EQ(FormatCookieDate(c.value), c.cookie) << c.value;
  }
}

// XST-2 is two hours ahead, so 01:05:07 on Thursday is written as 23:05:07 on Wednesday; the
// weekday must be worked out after the shift.
TEST(IdDateTimeFormat, LocalFormsMoveToGmtAndReadBack) {
  ScopedTimeZone zone("XST-2");
  const TDateTime local = At(2011, 8, 18, 1, 5, 7);
  EXPECT_EQ(FormatLocalAsHttpDate(local), u"Wed, 17 Aug 2011 23:05:07 GMT");
  EXPECT_EQ(FormatLocalAsCookieDate(local), u"Wed, 17-Aug-2011 23:05:07 GMT");
  // What the server writes, a client's copy reads back as the same local time.
  const TDateTime values[] = {local, At(1999, 12, 31, 23, 59, 59), At(2038, 1, 19, 3, 14, 8),
                              At(1850, 6, 1, 0, 30, 0)};
  // The round trip holds because writing and reading use the same current offset, whatever the
  // season of the date. The values are whole seconds, since the text carries no fraction. The 1850
  // value is negative and its shift crosses midnight, which plain subtraction would get wrong.
  for (const TDateTime value : values) {
    EXPECT_NEAR(ParseInternetDate(FormatLocalAsHttpDate(value)), value, kTolerance) << value;
    EXPECT_NEAR(ParseInternetDate(FormatLocalAsCookieDate(value)), value, kTolerance) << value;
  }
}

}  // namespace
}  // namespace quolen
