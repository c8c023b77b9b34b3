// The web port's inputs taken apart on their own: defaults, bounds at the ends of the number
// types, and which refusal comes first. What the port answers over HTTP for a bad value is in
// web_server_test.cpp.
#include "tools/data_server/web_inputs.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tools/data_server/alarms.hpp"
#include "tools/data_server/request.hpp"

namespace data_server {
namespace {

// A fixed time, passed in as now, so the expected defaults do not depend on the clock.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;
// 93 * 86400 = 8035200 seconds. The "93 days" in the expected reasons is this value divided by
// 86400 again.
constexpr int64_t kMaxRange = 93 * kDay;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Not the same as an empty text: an absent to means now, an empty one is refused.
const WebParam kAbsent = std::nullopt;

// The refusal's reason, or "" when the input was accepted.
template <typename T>
std::string reason_of(const WebInput<T>& input, int status) {
  const Refusal* refusal = std::get_if<Refusal>(&input);
  if (refusal == nullptr) {
    return "";
  }
  // A wrong status is recorded without ending the test, and the reason still goes back to the
  // caller, which compares it with the one its row expects.
  EXPECT_EQ(refusal->status, status) << refusal->reason;
  return refusal->reason;
}

// Each row runs web_range with the same now and bound. The rows cover the defaults, both sides of
// the longest range, the order of the checks and the ends of int64.
TEST(WebInputsTest, RangeHasItsDefaultsAndIsRefusedOutsideItsBounds) {
  struct Case {
    const char* name;
    WebParam from;
    WebParam to;
    // Rows that expect a refusal hold 0 in both expected times; these are not compared.
    int64_t expected_from;
    int64_t expected_to;
    std::string refusal;
  };
  const std::string not_to = "to must be seconds since 1970";
  // This is the refusal for the wrong order of two readable times. The one for an unreadable from
  // is written out in its rows.
  const std::string not_from = "from must not be after to";
  const std::string too_long = "a range is at most 93 days";
  // In the row with "x" and "y" both texts are unreadable; the reason names to because web_range
  // reads it first. The longest range is allowed to the second: a span of 8035200 passes and
  // 8035201 does not.
  const Case cases[] = {
      {"the last day by default", kAbsent, kAbsent, kNow - kDay, kNow, ""},
      {"a day before the given end", kAbsent, "1000", 1000 - kDay, 1000, ""},
      {"from up to now", "1699990000", kAbsent, 1699990000, kNow, ""},
      {"one second", "5", "5", 5, 5, ""},
      {"the longest range", "0", std::to_string(kMaxRange), 0, kMaxRange, ""},
      {"a second too long", "0", std::to_string(kMaxRange + 1), 0, 0, too_long},
      {"from after to", "20", "10", 0, 0, not_from},
      {"empty to", kAbsent, "", 0, 0, not_to},
      {"to before from in the checks", "x", "y", 0, 0, not_to},
      {"exponent", "1e3", kAbsent, 0, 0, "from must be seconds since 1970"},
      {"blank", " 5", "10", 0, 0, "from must be seconds since 1970"},
      {"plus sign", kAbsent, "+5", 0, 0, not_to},
      {"beyond int64", kAbsent, "9223372036854775808", 0, 0, not_to},
      // The default start of an end at int64's bottom is held there instead of wrapping.
      {"earliest end", kAbsent, std::to_string(kMin), kMin, kMin, ""},
      // A span that does not fit int64 is longer than any bound, not a negative one.
      {"widest span", std::to_string(kMin), std::to_string(kMax), 0, 0, too_long},
      {"wide negative span", std::to_string(kMin), "-1", 0, 0, too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebInput<WebRange> range = web_range(c.from, c.to, kNow, kMaxRange);
    // This has to end the test on a mismatch: std::get below throws when the variant holds the
    // Refusal.
    ASSERT_EQ(reason_of(range, 400), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(std::get<WebRange>(range).from, c.expected_from);
      EXPECT_EQ(std::get<WebRange>(range).to, c.expected_to);
    }
  }
}

TEST(WebInputsTest, StationKeyNeedsALocationAndWholeNumbersWithinInt32) {
  struct Case {
    WebParam location;
    WebParam logger;
    WebParam sensor;
    bool accepted;
  };
  // The rows of 255 and 256 letters pin kNameMax at 255. The numbers are tried at the last int32
  // value and one beyond it, at both ends. An empty location is a location, while an empty logger
  // is no number.
  const Case cases[] = {
      {"/etc/pen1", "7", "0", true},
      {"", "7", "0", true},
      {std::string(255, 'x'), "7", "0", true},
      {std::string(256, 'x'), "7", "0", false},
      {kAbsent, "7", "0", false},
      {"pen", "2147483647", "-2147483648", true},
      {"pen", "2147483648", "0", false},
      {"pen", "7", "-2147483649", false},
      {"pen", "7", kAbsent, false},
      {"pen", "", "0", false},
      {"pen", "7.5", "0", false},
      {"pen", "0x7", "0", false},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters, since two of the locations are some 255 letters long.
    SCOPED_TRACE(c.location.value_or("(absent)").substr(0, 20) + " " + c.logger.value_or("-") +
                 " " + c.sensor.value_or("-"));
    WebInput<StationKey> key = web_station_key(c.location, c.logger, c.sensor);
    std::string reason = reason_of(key, 400);
    EXPECT_EQ(reason.empty(), c.accepted) << reason;
    if (c.accepted) {
      EXPECT_EQ(std::get<StationKey>(key).location, *c.location);
      // std::stoi can serve as the check because the accepted rows hold plain decimal numbers
      // within int32.
      EXPECT_EQ(std::get<StationKey>(key).logger, std::stoi(*c.logger));
      EXPECT_EQ(std::get<StationKey>(key).sensor, std::stoi(*c.sensor));
    }
  }
}

TEST(WebInputsTest, SensorKeyGivesBackTheLocationsBytesWhateverTheyAre) {
  // The explicit lengths matter: a string built from the literal alone would end at the NUL inside
  // it. The length 12 takes in that NUL and the literal's closing one, so the key has one in the
  // middle and one at its end. The other keys bring bytes that are not UTF-8, the ends of int32
  // and an empty location.
  const StationKey keys[] = {{"/etc/pen1", 7, 0},
                             {std::string("pen\xF8\xFF", 5), -2147483648, 2147483647},
                             {std::string("a b%/\0&=+\"<", 12), 0, 3},
                             {"", 1, 0}};
  for (const StationKey& key : keys) {
    std::string text = web_sensor_key_text(key);
    // Only unescaped characters, the percent sign of an escape and the separating slash may
    // appear. A raw blank, quote or ampersand would have to be escaped again wherever the key is
    // put into a link or a form.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789-._~%/"),
              std::string::npos)
        << text;
    WebInput<StationKey> back = web_sensor_key(text);
    ASSERT_TRUE(std::holds_alternative<StationKey>(back)) << text;
    EXPECT_EQ(std::get<StationKey>(back), key) << text;
  }
  // Escapes are written with capital digits but read in either case, so the lower-case form below
  // names the same sensor.
  EXPECT_EQ(web_sensor_key_text({std::string("/pen\xF8", 5), 7, 0}), "%2Fpen%F8/7/0");
  EXPECT_EQ(std::get<StationKey>(web_sensor_key(std::string("%2fpen%f8/7/0"))),
            (StationKey{std::string("/pen\xF8", 5), 7, 0}));
  // Among these, "pen/7" lacks the second slash, "pen/7/0/1" and "/7/0/" leave "0/1" and "0/" as
  // the sensor's number, "pe n" has a raw blank, and the three with a percent sign lack one or
  // both hex digits.
  const char* refused[] = {"pen/7",    "pen/7/x",    "pen/7/0/1", "pe n/7/0", "pen%F/7/0",
                           "pen%/7/0", "pen%GG/7/0", "/7/0/",     "pen/7.5/0"};
  for (const char* text : refused) {
    WebInput<StationKey> key = web_sensor_key(std::string(text));
    ASSERT_TRUE(std::holds_alternative<Refusal>(key)) << text;
    EXPECT_EQ(std::get<Refusal>(key).status, 400) << text;
  }
  EXPECT_TRUE(std::holds_alternative<Refusal>(web_sensor_key(std::nullopt)));
  // These letters need no escape, so it is the decoded length, one byte over the limit, that is
  // refused.
  EXPECT_TRUE(
      std::holds_alternative<Refusal>(web_sensor_key(std::string(kNameMax + 1, 'x') + "/7/0")));
}

TEST(WebInputsTest, ThresholdFormNamesTheFirstWrongFieldAndDefaultsTheMode) {
  struct Case {
    const char* name;
    WebParam low;
    WebParam high;
    WebParam open;
    WebParam close;
    WebParam mode;
    std::string refusal;
  };
  // The row "numbers before rules" has low above high and also an unreadable close. The close is
  // named because web_threshold_form reads all four levels before it asks threshold_problem. In
  // "the first wrong field" both low and open are unreadable, and low comes first in the form's
  // own order.
  const Case cases[] = {
      {"every field", "5", "9.5", "6.5", "7.25", "manual", ""},
      {"mode absent", "5", "9.5", "6.5", "7.25", kAbsent, ""},
      {"the first wrong field", "x", "9.5", "y", "7.25", "auto",
       "low must be a number from 0 to 1000.0"},
      {"a field absent", "5", kAbsent, "6.5", "7.25", "auto",
       "high must be a number from 0 to 1000.0"},
      {"numbers before rules", "9.6", "9.5", "6.5", "bad", "auto",
       "close must be a number from 0 to 1000.0"},
      {"a rule", "5", "9.5", "8", "7.25", "auto",
       "open must be below close (injection starts at open and stops above close)"},
      {"decimal commas", "5", "9,5", "6,5", "7,25", "auto", ""},
      {"blanks around", " 5\t", "9.5 ", "\r\n6.5", "\f7.25\v", "auto", ""},
      {"a comma and a point", "5", "9,5.0", "6.5", "7.25", "auto",
       "high must be a number from 0 to 1000.0"},
      {"two commas", "5", "9.5", "6,5,0", "7.25", "auto", "open must be a number from 0 to 1000.0"},
      {"a blank inside", "5", "9 .5", "6.5", "7.25", "auto",
       "high must be a number from 0 to 1000.0"},
      {"no digit after the point", "5.", "9.5", "6.5", "7.25", "auto",
       "low must be a number from 0 to 1000.0"},
      {"no digit before the comma", "5", "9.5", ",5", "7.25", "auto",
       "open must be a number from 0 to 1000.0"},
      {"only blanks", "5", "9.5", "6.5", " ", "auto", "close must be a number from 0 to 1000.0"},
      {"a blank that is not ASCII", "5", "9.5", "6.5", "7.25\u00a0", "auto",
       "close must be a number from 0 to 1000.0"},
      {"an empty mode is not absent", "5", "9.5", "6.5", "7.25", "", "mode must be auto or manual"},
      {"a mode not on the list", "5", "9.5", "6.5", "7.25", "banana",
       "mode must be auto or manual"},
      {"a mode in capitals", "5", "9.5", "6.5", "7.25", "Auto", "mode must be auto or manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebInput<Thresholds> form =
        web_threshold_form(c.low, c.high, c.open, c.close, c.mode, kAbsent, kAbsent, {});
    ASSERT_EQ(reason_of(form, 400), c.refusal);
    if (c.refusal.empty()) {
      const Thresholds& t = std::get<Thresholds>(form);
      // The accepted rows spell the same four levels in different ways, so one set of values
      // serves them all. Each is a sum of powers of two that a double holds exactly, which is why
      // EXPECT_EQ will do.
      EXPECT_EQ(t.low, 5.0);
      EXPECT_EQ(t.high, 9.5);
      EXPECT_EQ(t.open, 6.5);
      EXPECT_EQ(t.close, 7.25);
      EXPECT_EQ(t.mode, c.mode.value_or("auto"));
    }
  }
}

TEST(WebInputsTest, DayStartsGiveOneDayBetweenEachTwoAndAreRefusedOutOfOrder) {
  struct Case {
    const char* name;
    WebParam starts;
    std::vector<DaySpan> days;
    std::string refusal;
  };
  const std::string not_days =
      "days must be 2 to 101 day starts (seconds since 1970) in order, separated by commas";
  std::string most = "0";
  std::string too_many = "0";
  // The loop leaves 102 starts in most, from 0 to 101 * 3600 = 363600. too_many adds one more,
  // 999999, which is still in order and well within 93 days, so the count alone is what gets it
  // refused. Cutting the last start from most leaves 101 starts and thus the 100 days allowed.
  for (int64_t i = 1; i <= 101; ++i) {
    most += "," + std::to_string(i * 3600);
  }
  too_many = most + ",999999";
  most = most.substr(0, most.rfind(','));  // 100 days of an hour
  std::vector<DaySpan> hours;
  for (int64_t i = 0; i < 100; ++i) {
    hours.push_back({i * 3600, (i + 1) * 3600});
  }
  // The short and the long day are 82800 s = 23 h and 172800 - 82800 = 90000 s = 25 h, as local
  // days are when the clocks change: a day's length is not checked, only that each start comes
  // after the one before. The span of the int64 ends overflows and is held at the maximum, so it
  // is refused as too long.
  const Case cases[] = {
      {"one day", "1000,2000", {{1000, 2000}}, ""},
      {"a short and a long day", "0,82800,172800", {{0, 82800}, {82800, 172800}}, ""},
      {"the most days", most, hours, ""},
      {"one day too many", too_many, {}, not_days},
      {"absent", kAbsent, {}, not_days},
      {"one start alone", "1000", {}, not_days},
      {"empty", "", {}, not_days},
      {"a start twice", "1000,1000,2000", {}, not_days},
      {"out of order", "2000,1000", {}, not_days},
      {"a trailing comma", "1000,2000,", {}, not_days},
      {"a blank", "1000, 2000", {}, not_days},
      {"a fraction", "1000,2000.5", {}, not_days},
      {"beyond int64", "0,9223372036854775808", {}, not_days},
      {"longer than a range",
       "0," + std::to_string(kMaxRange + 1),
       {},
       "days span at most 93 days"},
      {"the ends of int64",
       std::to_string(kMin) + "," + std::to_string(kMax),
       {},
       "days span at most 93 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebInput<std::vector<DaySpan>> days = web_day_starts(c.starts, kMaxRange);
    ASSERT_EQ(reason_of(days, 400), c.refusal);
    if (c.refusal.empty()) {
      const std::vector<DaySpan>& got = std::get<std::vector<DaySpan>>(days);
      // Ends the test on a different count, since the loop indexes c.days by the size of got.
      ASSERT_EQ(got.size(), c.days.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, c.days[i].start);
        EXPECT_EQ(got[i].end, c.days[i].end);
      }
    }
  }
}

// The unit and the flow rate come from the form where it has them, else stay as they were.
TEST(WebInputsTest, ThresholdFormTakesUnitAndFlowRateOrKeepsThem) {
  Thresholds kept;
  kept.unit = kUnitSaturation;
  // Differs from the 2.25 that the form sends, so the stored value shows which of the two was
  // used.
  kept.flow_rate = 1.5;
  struct Case {
    const char* name;
    WebParam unit;
    WebParam flow_rate;
    std::string refusal;
    std::string unit_stored;
    std::optional<double> flow_rate_stored;
  };
  // An absent flow rate keeps 1.5 while an empty one stores none; an empty unit, in contrast, is
  // taken as given and refused. Zero would do as a level but not as a flow rate, which has a lower
  // bound of its own.
  const Case cases[] = {
      {"both absent: kept", kAbsent, kAbsent, "", kUnitSaturation, 1.5},
      {"both given", "mgl", "2.25", "", kUnitOxygen, 2.25},
      {"saturation", "saturation", kAbsent, "", kUnitSaturation, 1.5},
      {"empty flow rate: none", kAbsent, "", "", kUnitSaturation, std::nullopt},
      {"unknown unit", "ppm", kAbsent, "unit must be mgl (mg/l) or saturation (% saturation)", "",
       std::nullopt},
      {"empty unit", "", kAbsent, "unit must be mgl (mg/l) or saturation (% saturation)", "",
       std::nullopt},
      {"zero flow", kAbsent, "0",
       "flow rate must be a number above 0 and at most 1000.0 kg of oxygen per hour, or empty", "",
       std::nullopt},
      {"flow not a number", kAbsent, "2 kg",
       "flow rate must be a number above 0 and at most 1000.0 kg of oxygen per hour, or empty", "",
       std::nullopt},
      {"flow too large", kAbsent, "1000.5",
       "flow rate must be a number above 0 and at most 1000.0 kg of oxygen per hour, or empty", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The levels and the mode are good in every row, so a refusal can come only from the unit or
    // the flow rate.
    WebInput<Thresholds> form =
        web_threshold_form("5", "9.5", "6.5", "7.25", "auto", c.unit, c.flow_rate, kept);
    ASSERT_EQ(reason_of(form, 400), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(std::get<Thresholds>(form).unit, c.unit_stored);
      EXPECT_EQ(std::get<Thresholds>(form).flow_rate, c.flow_rate_stored);
    }
  }
}

TEST(WebInputsTest, PauseMinutesBecomeSecondsHeldWithinInt64) {
  struct Case {
    WebParam minutes;
    int64_t seconds;
    bool accepted;
  };
  // 153722867280912930 * 60 = 9223372036854775800, just 7 below int64's maximum, so one minute
  // more is the first product to be held. Negative minutes pass here as negative seconds: this
  // function refuses only what is not a whole number.
  const Case cases[] = {
      {"90", 5400, true},
      {"-5", -300, true},
      {"153722867280912930", 153722867280912930 * 60, true},
      {"153722867280912931", kMax, true},
      // 307445734561825861 * 60 wraps round to 44 in 64 bits: a pause that AlarmMonitor::pause
      // would take. Held at the end, it is refused as too long.
      {"307445734561825861", kMax, true},
      {"-307445734561825861", kMin, true},
      {"1.5", 0, false},
      {"", 0, false},
      {kAbsent, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes.value_or("(absent)"));
    WebInput<int64_t> seconds = web_pause_seconds(c.minutes);
    // The status expected here is 409, where the other inputs are refused with 400.
    std::string reason = reason_of(seconds, 409);
    EXPECT_EQ(reason, c.accepted ? "" : "minutes must be a whole number");
    if (c.accepted) {
      EXPECT_EQ(std::get<int64_t>(seconds), c.seconds);
    }
  }
}

TEST(WebInputsTest, AlarmKindAndHistoryStart) {
  // Absent and empty both give the empty text, which web_alarm_kind passes on without asking
  // is_alarm_kind.
  EXPECT_EQ(std::get<std::string>(web_alarm_kind(kAbsent)), "");
  EXPECT_EQ(std::get<std::string>(web_alarm_kind("")), "");
  EXPECT_EQ(std::get<std::string>(web_alarm_kind(kAlarmLowOxygen)), kAlarmLowOxygen);
  EXPECT_EQ(reason_of(web_alarm_kind("fire"), 400), "unknown alarm kind");

  // 1700000000 - 604800 = 1699395200. Unlike web_range, web_history_from has no refusal to return,
  // so the unreadable "yesterday" below ends at the same time as an absent start.
  EXPECT_EQ(web_history_from(kAbsent, kNow), kNow - 7 * kDay);
  EXPECT_EQ(web_history_from("123", kNow), 123);
  EXPECT_EQ(web_history_from("yesterday", kNow), kNow - 7 * kDay) << "not a number: the default";
}

}  // namespace
}  // namespace data_server
