/*
 * Reads a file's size and modified time through stat and turns calendar seconds into a local date
 * value; a failed stat or time conversion is reported by the result, -1 or 0.
 */
#include "protocols/IdGlobalProtocols.h"

#include <sys/stat.h>

#include "protocols/IdDateTime.h"

namespace quolen {

namespace {

bool EndsWith(const IdString& text, const IdString& part) {
  return text.size() >= part.size() &&
         text.compare(text.size() - part.size(), part.size(), part) == 0;
}

}  // namespace

TDateTime UnixTimeToLocalDateTime(std::time_t time) {
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return 0;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  const std::int64_t days =
      DayNumberOfDate(local.tm_year + std::int64_t{1900}, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
  // The double divisor keeps the fraction: 18:00:00 is 64800 seconds and gives 0.75, where integer
  // division would give 0.
  const double dayFraction = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
  return ComposeDateTime(static_cast<double>(days), dayFraction);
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
