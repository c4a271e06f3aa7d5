#include "protocols/IdGlobalProtocols.h"

#include <sys/stat.h>

namespace quolen {

namespace {

// Days from 1 January 1970 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Day 0 of TDateTime, 30 December 1899, counted from 1970.
const std::int64_t kDateTimeEpoch = DaysFromCivil(1899, 12, 30);

bool EndsWith(const IdString& text, const IdString& part) {
  return text.size() >= part.size() &&
         text.compare(text.size() - part.size(), part.size(), part) == 0;
}

}  // namespace

TDateTime UnixTimeToLocalDateTime(std::time_t time) {
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return 0;
  const std::int64_t days =
      DaysFromCivil(local.tm_year + std::int64_t{1900}, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) -
      kDateTimeEpoch;
  const double dayFraction = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
  return days >= 0 ? static_cast<double>(days) + dayFraction
                   : static_cast<double>(days) - dayFraction;
}

TDateTime FileModifiedTime(const IdString& fileName) {
  struct stat info {};
  if (::stat(Utf16ToUtf8(fileName).c_str(), &info) != 0) return 0;
  return UnixTimeToLocalDateTime(info.st_mtime);
}

std::int64_t FileSizeOf(const IdString& fileName) {
  if (EndsWith(fileName, u":") || EndsWith(fileName, u":\\")) return -1;
  struct stat info {};
  if (::stat(Utf16ToUtf8(fileName).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return -1;
  return info.st_size;
}

}  // namespace quolen
