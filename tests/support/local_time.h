// Unix seconds of a local wall-clock time, whatever the machine's time zone.
#pragma once

#include <ctime>

namespace support {

// y-mo-d h:mi:s in local time, with the zone's daylight saving rule for that date.
inline std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace support
