// Dates and times as TDateTime, and the Internet date texts that HTTP headers and cookies carry.
#pragma once

#include <cstdint>

#include "protocols/IdGlobal.h"

namespace quolen {

// The runtime's own messages for impossible dates and times (outside the component's table).
inline constexpr const char16_t* SDateEncodeError = u"Invalid argument to date encode";
inline constexpr const char16_t* STimeEncodeError = u"Invalid argument to time encode";
inline constexpr const char16_t* SDateDecodeError = u"Invalid argument to date decode";

// ---------------------------------------------------------------------------------------------
// Calendar

// Days from 30 December 1899 to the given date of the proleptic Gregorian calendar, negative
// before it. Any year; the month (1 to 12) and day are not checked.
std::int64_t DayNumberOfDate(std::int64_t year, unsigned month, unsigned day);

bool IsLeapYear(int year);
// 28 to 31; 0 for a month outside 1 to 12.
int DaysInMonth(int year, int month);

// The date at midnight; years 1 to 9999. False (and the value untouched) for an impossible date.
bool TryEncodeDate(int year, int month, int day, TDateTime& value);
// As TryEncodeDate; an impossible date raises EConvertError.
TDateTime EncodeDate(int year, int month, int day);
// The time of day as a fraction of a day; hours 0 to 23, minutes and seconds 0 to 59,
// milliseconds 0 to 999. False (and the value untouched) otherwise.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& value);
// As TryEncodeTime; an impossible time raises EConvertError.
TDateTime EncodeTime(int hour, int minute, int second, int millisecond = 0);

// A whole-day date and a time of day (0 to below 1) as one value. Before day 0 the time of day
// is counted away from zero (-1.25 is 29 December 1899 06:00), as the type requires.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
// The value moved by a number of days as a point in time, so that values before day 0 (whose
// time of day counts away from zero) move the right way; plain addition for later values.
TDateTime IncDateTime(TDateTime value, double days);

// The parts of a value, rounded to the millisecond. A value that is not finite or lies more
// than a billion days from day 0 raises EConvertError.
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond);
// 1 (Sunday) to 7 (Saturday).
int DayOfWeek(TDateTime value);

// The current local date and time, to the millisecond.
TDateTime Now();

// ---------------------------------------------------------------------------------------------
// Internet dates

// The current offset of local time from UTC (daylight saving included when in force now) as a
// signed fraction of a day, positive east of Greenwich. Raises EIdFailedToRetreiveTimeZoneInfo
// when the system cannot tell the local time.
TDateTime LocalOffsetFromUTC();

// 1 to 7 for "SUN" to "SAT" in any case; 0 otherwise.
int DayNameIndex(const IdString& text);
// 1 to 12 by the month names of several languages (case-insensitive, accents included);
// 0 for empty or unknown text.
int MonthNameIndex(const IdString& text);
// The offset text ("+0100") of a time-zone name, case-insensitive; "-0000" when unknown.
IdString ZoneNameToOffset(const IdString& zoneName);
// The zone at the start of the text ("+0530", "GMT", "EST") as a signed fraction of a day
// (local minus UTC for that zone); 0 when there is none or it cannot be read. Never raises.
TDateTime ParseZoneOffset(const IdString& text);

// Reads a date in the RFC 822/1123, RFC 850 or asctime form, as written (no zone applied).
// On success the value keeps only what followed the time (normally the zone). On failure the
// answer is false and dateTime 0. Never raises.
bool ParseInternetDateRaw(IdString& value, TDateTime& dateTime);
// The local date and time of an Internet date; a missing or unknown zone counts as GMT. 0 when
// the text cannot be read. Raises only when the local offset cannot be found.
TDateTime ParseInternetDate(const IdString& text);

// 'Thu, 18 Aug 2011 09:05:07 GMT' of a GMT value.
IdString FormatHttpDate(TDateTime value);
// 'Thu, 18-Aug-2011 09:05:07 GMT' of a GMT value.
IdString FormatCookieDate(TDateTime value);
// The same texts of a local value, moved to GMT by the current offset.
IdString FormatLocalAsHttpDate(TDateTime value);
IdString FormatLocalAsCookieDate(TDateTime value);

}  // namespace quolen
