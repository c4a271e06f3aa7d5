// File facts and time conversions that the protocol layers share.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "protocols/IdGlobal.h"

namespace quolen {

// A calendar time (seconds since 1970 UTC) as a local TDateTime, by localtime_r, so the zone's
// offset and daylight saving at that moment apply. Whole seconds: the fraction is the time of
// day. Before 30 December 1899 the day count is negative and the time of day is still added
// away from zero, as the type requires. Gives 0 when the time cannot be converted.
TDateTime UnixTimeToLocalDateTime(std::time_t time);

// The file's last-modified local time, following links, in whole seconds (the resolution that
// HTTP dates carry, so a comparison with a received date is exact); 0 when it cannot be read.
TDateTime FileModifiedTime(const IdString& fileName);

// The file's size in bytes; -1 when the name ends with ":" or ":\" (a bare drive), when nothing
// of that name exists, or when it is a directory.
std::int64_t FileSizeOf(const IdString& fileName);

// How a read of a whole regular file ended.
enum class TRegularFileRead { Read, Failed, Directory, NotRegular, TooLarge };

// Reads the file named by path (bytes, as the system takes them) whole into bytes, only when it
// is a regular file of at most maxBytes: a FIFO would block the reader and a device such as
// /dev/zero never ends. The kind is looked at before the open, which alone could block, and
// again on the open file (it may have been replaced meanwhile); a file that grows past maxBytes
// while it is read is refused too. info gets the open file's status; error the system's error
// number when the result is Failed.
TRegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                 std::string& bytes, struct stat& info, int& error);

}  // namespace quolen
