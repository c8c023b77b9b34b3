/*
 * Checks the calendar code from both ends: the three text forms written into a caller's buffer,
 * and the fields and weekday they are built from. render() runs one form on a buffer prepared with
 * junk and a guard, and render_all() collects the three forms of one time for comparison. The
 * breakdown is also compared day by day with the C library's gmtime_r, so an error in the
 * leap-year or month arithmetic shows even where the known times do not touch it.
 */
#include "support/microtime.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Bytes behind MTIME_TEXT_SIZE that a form must leave alone.
constexpr int GUARD = 8;

// The three texts of one and the same time.
struct Forms {
  std::string long_form;
  std::string date;
  std::string time_of_day;
};

// Fills a buffer of MTIME_TEXT_SIZE with a guard behind it; the buffer starts with junk,
// which every form must replace rather than append to.
template <typename Format>
std::string render(int32_t t, Format format) {
  char buffer[MTIME_TEXT_SIZE + GUARD];
  std::memset(buffer, '#', sizeof buffer);
  // Ends the junk at the last byte a form may use. A form that appended to it would start writing
  // here and run into the guard.
  buffer[MTIME_TEXT_SIZE - 1] = '\0';
  format(&t, buffer);
  for (int i = MTIME_TEXT_SIZE; i < MTIME_TEXT_SIZE + GUARD; i++) {
    if (buffer[i] != '#') {
      // Matches no expected text, so the comparison in the calling test fails.
      return "<overrun>";
    }
  }
  return buffer;
}

Forms render_all(int32_t t) {
  // ctime_r goes through a lambda because its return value, the buffer itself, is checked as well;
  // the other two forms return nothing.
  return {render(t, [](const int32_t* p, char* b) { EXPECT_EQ(microtime::ctime_r(p, b), b); }),
          render(t, mtime_format_date), render(t, mtime_format_time)};
}

// The times sit on edges: the last second of a day, 90061 as one day, one hour, one minute and one
// second, the leap day of 2000 and the day after it, both ends of a year, and the largest 32-bit
// time.
TEST(CalendarForms, ThreeFormsOfKnownTimes) {
  const struct {
    int32_t time;
    const char* long_form;
    const char* date;
    const char* time_of_day;
  } cases[] = {
      {0, "Jue 01 Ene 1970 00:00:00", "01/01/1970 00:00:00", "00:00:00"},
      {86399, "Jue 01 Ene 1970 23:59:59", "01/01/1970 23:59:59", "23:59:59"},
      {90061, "Vie 02 Ene 1970 01:01:01", "02/01/1970 01:01:01", "01:01:01"},
      {951782400, "Mar 29 Feb 2000 00:00:00", "29/02/2000 00:00:00", "00:00:00"},
      {951868800, "Mie 01 Mar 2000 00:00:00", "01/03/2000 00:00:00", "00:00:00"},
      {1425168000, "Dom 01 Mar 2015 00:00:00", "01/03/2015 00:00:00", "00:00:00"},
      {1425637426, "Vie 06 Mar 2015 10:23:46", "06/03/2015 10:23:46", "10:23:46"},
      {1451606400, "Vie 01 Ene 2016 00:00:00", "01/01/2016 00:00:00", "00:00:00"},
      {1483142400, "Sab 31 Dic 2016 00:00:00", "31/12/2016 00:00:00", "00:00:00"},
      {2147483647, "Mar 19 Ene 2038 03:14:07", "19/01/2038 03:14:07", "03:14:07"},
  };
  for (const auto& c : cases) {
    Forms f = render_all(c.time);
    EXPECT_EQ(f.long_form, c.long_form) << c.time;
    EXPECT_EQ(f.date, c.date) << c.time;
    EXPECT_EQ(f.time_of_day, c.time_of_day) << c.time;
  }
}

// The long form has 24 characters, so with its NUL it takes the whole of MTIME_TEXT_SIZE; a longer
// day or month name would no longer fit.
TEST(CalendarForms, LongFormFillsTheBufferExactly) {
  EXPECT_EQ(render_all(1425637426).long_form.size() + 1, static_cast<size_t>(MTIME_TEXT_SIZE));
}

TEST(CalendarForms, TimeOfDayOfAnUptimeWrapsAtTheDay) {
  // 3723 seconds are 1 h 2 min 3 s; the three whole days drop out because the hour is taken modulo
  // 24.
  EXPECT_EQ(render(3 * 86400 + 3723, mtime_format_time), "01:02:03");
}

// Negative times are raised to 0 first. Otherwise -3600 would give hour -1, which is 255 in the
// 8-bit field.
TEST(CalendarForms, TimesBeforeNineteenSeventyShowTheEpoch) {
  Forms f = render_all(-3600);
  EXPECT_EQ(f.long_form, "Jue 01 Ene 1970 00:00:00");
  EXPECT_EQ(f.time_of_day, "00:00:00");
}

TEST(CalendarForms, NullBufferWritesNothingAndCtimeReturnsNull) {
  const int32_t t = 0;
  EXPECT_EQ(microtime::ctime_r(&t, nullptr), nullptr);
  mtime_format_date(&t, nullptr);
  mtime_format_time(&t, nullptr);
}

// The buffer is emptied before the time is looked at, so an old text cannot pass for a new one.
// ctime_r returns null here too, although the buffer is valid.
TEST(CalendarForms, NullTimeLeavesAnEmptyText) {
  char buffer[MTIME_TEXT_SIZE] = "junk";
  EXPECT_EQ(microtime::ctime_r(static_cast<const int32_t*>(nullptr), buffer), nullptr);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "junk");
  mtime_format_date(nullptr, buffer);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "junk");
  mtime_format_time(nullptr, buffer);
  EXPECT_STREQ(buffer, "");
}

TEST(CalendarBreakdown, FieldsOfAKnownTime) {
  const int32_t t = 1425637426;  // Friday 6 March 2015, 10:23:46
  CalendarTime c{};
  mtime_breakdown(&t, &c);
  EXPECT_EQ(c.second, 46);
  EXPECT_EQ(c.minute, 23);
  EXPECT_EQ(c.hour, 10);
  EXPECT_EQ(c.day, 6);
  // Months count from 0, so 2 is March.
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.year, 2015);
  EXPECT_EQ(c.weekday, 4);
  // 31 days of January, 28 of February and 6 of March: 1 January counts as 1.
  EXPECT_EQ(c.yearday, 65);
}

// 29 February 2000 is day 31 + 29 = 60, and 31 December of the leap year 2016 is day 366.
TEST(CalendarBreakdown, YeardayOfLeapAndYearEnds) {
  const struct {
    int32_t time;
    uint16_t yearday;
  } cases[] = {{0, 1}, {951782400, 60}, {1483142400, 366}, {1425637426, 65}, {2147483647, 19}};
  for (const auto& c : cases) {
    CalendarTime ct{};
    mtime_breakdown(&c.time, &ct);
    EXPECT_EQ(ct.yearday, c.yearday) << c.time;
  }
}

// The day counter has 64 bits so that the loop's limit can be computed past INT32_MAX without
// overflow. The last noon that fits is that of 18 January 2038. ASSERT stops at the first wrong
// day instead of reporting thousands.
TEST(CalendarBreakdown, EveryDayAgreesWithThePlatformCalendar) {
  // Noon of each day from 1970 to 2038 against the C library's UTC breakdown.
  for (int64_t day = 0; day * 86400 + 43200 <= INT32_MAX; day++) {
    const int32_t t = static_cast<int32_t>(day * 86400 + 43200);
    CalendarTime c{};
    mtime_breakdown(&t, &c);
    // gmtime_r wants a pointer to time_t, which need not be 32 bits wide, so the value is copied
    // rather than the pointer cast.
    const time_t platform_time = t;
    struct tm expected {};
    ASSERT_NE(gmtime_r(&platform_time, &expected), nullptr);
    ASSERT_EQ(c.year, expected.tm_year + 1900) << t;
    ASSERT_EQ(c.month, expected.tm_mon) << t;
    ASSERT_EQ(c.day, expected.tm_mday) << t;
    ASSERT_EQ(c.yearday, expected.tm_yday + 1) << t;
    // Sunday is 0 there and 6 here: (0 + 6) % 7 = 6, and Monday gives (1 + 6) % 7 = 0.
    ASSERT_EQ(c.weekday, (expected.tm_wday + 6) % 7) << t;  // the platform counts from Sunday
    ASSERT_EQ(c.hour, 12) << t;
  }
}

// January and February are computed as months 13 and 14 of the year before, so dates on both sides
// of 1 March matter, above all around 29 February 2000.
TEST(CalendarWeekday, MondayIsZero) {
  const struct {
    int day, month, year;
    uint8_t weekday;
  } cases[] = {{1, 1, 1970, 3}, {29, 2, 2000, 1},  {1, 3, 2000, 2}, {6, 3, 2015, 4},
               {1, 1, 2001, 0}, {31, 12, 2016, 5}, {1, 1, 2017, 6}, {19, 1, 2038, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(mtime_weekday(c.day, c.month, c.year), c.weekday)
        << c.day << "/" << c.month << "/" << c.year;
  }
}

// The leading x shows that text is appended and not replaced. Values above 99 keep all their
// digits, which the year in the text forms relies on.
TEST(CalendarAppend2, AppendsTwoDigitsOrMore) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{7, "x07"}, {0, "x00"}, {9, "x09"}, {10, "x10"}, {12, "x12"}, {2015, "x2015"}};
  for (const auto& c : cases) {
    char text[16] = "x";
    mtime_append2(text, c.value);
    EXPECT_STREQ(text, c.text) << c.value;
  }
  mtime_append2(nullptr, 5);
}

}  // namespace
