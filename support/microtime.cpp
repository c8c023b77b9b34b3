// Calendar time without the platform's time zones or locales: seconds since 1970 broken
// into fields, and the station's three Spanish text forms.
#include "support/microtime.hpp"

#include "support/inttostring.hpp"

namespace {

// Seven day names from Monday, then twelve month names from January.
constexpr const char* mtime_names[] = {"Lun", "Mar", "Mie", "Jue", "Vie", "Sab", "Dom",
                                       "Ene", "Feb", "Mar", "Abr", "May", "Jun", "Jul",
                                       "Ago", "Sep", "Oct", "Nov", "Dic"};
constexpr int MTIME_MONTH_NAMES = 7;

// Days of a common year at the end of each month, January to November.
constexpr uint16_t mtime_month_ends[] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint8_t MTIME_DECEMBER = 11;

constexpr int32_t MTIME_SECONDS_PER_DAY = 86400;
constexpr uint16_t MTIME_EPOCH_YEAR = 1970;

// Between 1970 and 2038 every fourth year is a leap year, 2000 included.
int mtime_is_leap(uint16_t year) {
  return year % 4 == 0 ? 1 : 0;
}

// Appends a string to the end of text.
void mtime_append_text(char* text, const char* tail) {
  while (*text != '\0') {
    text++;
  }
  while (*tail != '\0') {
    *text++ = *tail++;
  }
  *text = '\0';
}

void mtime_append_char(char* text, char c) {
  const char tail[2] = {c, '\0'};
  mtime_append_text(text, tail);
}

// hour ':' minute ':' second, each two digits.
void mtime_append_clock(char* text, const CalendarTime& t) {
  mtime_append2(text, t.hour);
  mtime_append_char(text, ':');
  mtime_append2(text, t.minute);
  mtime_append_char(text, ':');
  mtime_append2(text, t.second);
}

}  // namespace

void mtime_breakdown(const int32_t* time, CalendarTime* out) {
  if (time == nullptr || out == nullptr) {
    return;
  }
  // Before 1970 is outside the calendar's range; a clock not yet set, minus the time-zone
  // offset, lands here and is shown as the epoch instead of as garbage fields.
  int32_t t = *time < 0 ? 0 : *time;
  out->second = static_cast<uint8_t>(t % 60);
  out->minute = static_cast<uint8_t>(t / 60 % 60);
  out->hour = static_cast<uint8_t>(t / 3600 % 24);

  int32_t days = t / MTIME_SECONDS_PER_DAY;
  uint16_t year = MTIME_EPOCH_YEAR;
  while (days >= 365 + mtime_is_leap(year)) {
    days -= 365 + mtime_is_leap(year);
    year++;
  }
  out->year = year;
  out->yearday = static_cast<uint16_t>(days + 1);

  int leap = mtime_is_leap(year);
  uint16_t yearday = out->yearday;
  if (yearday <= mtime_month_ends[0]) {
    out->month = 0;
    out->day = static_cast<uint8_t>(yearday);
  } else {
    uint8_t month = 1;
    while (month < MTIME_DECEMBER && mtime_month_ends[month] + leap < yearday) {
      month++;
    }
    out->month = month;
    if (month == 1) {
      out->day = static_cast<uint8_t>(yearday - mtime_month_ends[0]);
    } else {
      out->day = static_cast<uint8_t>(yearday - (mtime_month_ends[month - 1] + leap));
    }
  }
  out->weekday = mtime_weekday(out->day, out->month + 1, out->year);
}

uint8_t mtime_weekday(int day, int month, int year) {
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  int w = (day + (13 * month - 27) / 5 + year + year / 4 - year / 100 + year / 400 + 6) % 7;
  return static_cast<uint8_t>(w);
}

void mtime_append2(char* text, int value) {
  if (text == nullptr) {
    return;
  }
  if (value < 10) {
    mtime_append_char(text, '0');
  }
  char digits[INT_TO_STRING_SIZE];
  int_to_string(value, digits);
  mtime_append_text(text, digits);
}

char* microtime::ctime_r(const int32_t* time, char* buffer) {
  if (buffer == nullptr) {
    return nullptr;
  }
  buffer[0] = '\0';
  if (time == nullptr) {
    return nullptr;
  }
  CalendarTime t;
  mtime_breakdown(time, &t);
  mtime_append_text(buffer, mtime_names[t.weekday]);
  mtime_append_char(buffer, ' ');
  mtime_append2(buffer, t.day);
  mtime_append_char(buffer, ' ');
  mtime_append_text(buffer, mtime_names[MTIME_MONTH_NAMES + t.month]);
  mtime_append_char(buffer, ' ');
  mtime_append2(buffer, t.year);
  mtime_append_char(buffer, ' ');
  mtime_append_clock(buffer, t);
  return buffer;
}

void mtime_format_date(const int32_t* time, char* buffer) {
  if (buffer == nullptr) {
    return;
  }
  buffer[0] = '\0';
  if (time == nullptr) {
    return;
  }
  CalendarTime t;
  mtime_breakdown(time, &t);
  mtime_append2(buffer, t.day);
  mtime_append_char(buffer, '/');
  mtime_append2(buffer, t.month + 1);
  mtime_append_char(buffer, '/');
  mtime_append2(buffer, t.year);
  mtime_append_char(buffer, ' ');
  mtime_append_clock(buffer, t);
}

void mtime_format_time(const int32_t* time, char* buffer) {
  if (buffer == nullptr) {
    return;
  }
  buffer[0] = '\0';
  if (time == nullptr) {
    return;
  }
  CalendarTime t;
  mtime_breakdown(time, &t);
  mtime_append_clock(buffer, t);
}
