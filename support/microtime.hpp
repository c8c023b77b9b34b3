// Calendar time: seconds since 1970 broken into fields, and the station's three Spanish
// text forms. No time zone or locale of the platform: callers add the station's offset.
#pragma once

#include <cstdint>

// Room for the longest form, "Vie 06 Mar 2015 10:23:46", and the NUL.
constexpr int MTIME_TEXT_SIZE = 25;

struct CalendarTime {
  uint8_t second;    // 0 to 59
  uint8_t minute;    // 0 to 59
  uint8_t hour;      // 0 to 23
  uint8_t day;       // 1 to 31
  uint8_t month;     // 0 to 11, 0 is January
  uint16_t year;     // 1970 to 2038
  uint8_t weekday;   // 0 to 6, 0 is Monday
  uint16_t yearday;  // 1 to 366, 1 January is 1
};

// Breaks seconds since 1970 (0 to 2147483647) into calendar fields.
void mtime_breakdown(const int32_t* time, CalendarTime* out);

// Day of the week of a date (month 1 to 12); 0 is Monday.
uint8_t mtime_weekday(int day, int month, int year);

// Appends value in decimal to text, with a '0' in front when it is below 10.
void mtime_append2(char* text, int value);

// The C library has a ctime_r with the same kind of arguments and another text (English,
// with a line feed, for a time_t): the station's own one lives in this namespace, so
// that every call names which it means and a stray call of the other does not compile
// against the station's 32-bit times.
namespace microtime {

// The long form, "Vie 06 Mar 2015 10:23:46". Returns buffer, or null when buffer is null.
char* ctime_r(const int32_t* time, char* buffer);

}  // namespace microtime

// "06/03/2015 10:23:46". A null buffer writes nothing.
void mtime_format_date(const int32_t* time, char* buffer);

// "10:23:46". A null buffer writes nothing.
void mtime_format_time(const int32_t* time, char* buffer);
