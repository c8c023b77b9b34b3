// The open valve's seconds and kilograms per day, from the states as a station sends them:
// where a state ends (the next one, three intervals, the day's edge), the days of a clock
// change, the marks of one time, and the flow rate by its changes.
#include "tools/data_server/injection_use.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace data_server {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kMidnight = 1700006400;  // a day start, 2023-11-15 00:00 UTC
constexpr int64_t kInterval = 60;
constexpr int64_t kNever = kMidnight + 10 * kDay;  // a present after every day of the cases

// Times in the cases are seconds from kMidnight; a negative one falls on the day before.
InjectionMark on(int64_t at) {
  return {kMidnight + at, true};
}
InjectionMark off(int64_t at) {
  return {kMidnight + at, false};
}

TEST(InjectionUseTest, CountsEachOpenStateUntilTheNextOrThreeIntervals) {
  struct Case {
    const char* name;
    std::vector<InjectionMark> marks;
    std::vector<DaySpan> days;
    // One expected figure for each entry of days, in the same order.
    std::vector<int64_t> seconds;
  };
  const DaySpan today{kMidnight, kMidnight + kDay};
  const DaySpan yesterday{kMidnight - kDay, kMidnight};
  // The interval is 60, so a state lasts at most 180 seconds. With marks on(0), on(200) and
  // off(300), the first state ends at 180 and the second at 300, which makes 180 + 100 = 280. In
  // the midnight case on(-60) runs until 120, giving 60 seconds to yesterday and 120 to today.
  const Case cases[] = {
      {"no states", {}, {today}, {0}},
      {"open until the next state", {on(600), on(660), on(720), off(780)}, {today}, {180}},
      {"closed states count nothing", {off(0), off(60), off(120)}, {today}, {0}},
      {"a silent station's gap is not injecting", {on(600), on(5000)}, {today}, {360}},
      {"the last state lasts three intervals", {on(600)}, {today}, {180}},
      {"a state just at three intervals runs on", {on(0), on(180), off(360)}, {today}, {360}},
      {"a state three intervals before the next", {on(0), on(200), off(300)}, {today}, {280}},
      {"split at midnight", {on(-60), off(120)}, {yesterday, today}, {60, 120}},
      {"a state before the day counts from the day start", {on(-120), off(60)}, {today}, {60}},
      {"out of order as they arrive", {off(780), on(600), on(720), on(660)}, {today}, {180}},
      {"the later of two marks at one time holds", {on(600), off(600), off(700)}, {today}, {0}},
      {"a closing mark then an opening one", {off(600), on(600), off(700)}, {today}, {100}},
      {"an empty day", {on(0), off(100)}, {{kMidnight + 50, kMidnight + 50}}, {0}},
      {"days in the caller's order", {on(0), off(100)}, {today, yesterday}, {100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DayUse> uses = injection_use_days(c.marks, kInterval, c.days, {}, kNever);
    // Stops here on a wrong size, since the loop below indexes days and seconds by the positions
    // in uses.
    ASSERT_EQ(uses.size(), c.seconds.size());
    for (size_t i = 0; i < uses.size(); ++i) {
      EXPECT_EQ(uses[i].day.start, c.days[i].start);
      EXPECT_EQ(uses[i].day.end, c.days[i].end);
      EXPECT_EQ(uses[i].seconds, c.seconds[i]) << "day " << i;
      // No flow rates are passed in, so kg has to stay unset even on days with open seconds.
      EXPECT_FALSE(uses[i].kg.has_value());
    }
  }
}

TEST(InjectionUseTest, DaysOfAClockChangeAreAsLongAsTheCallerSays) {
  // A station injecting steadily all through: a 23 h and a 25 h local day.
  std::vector<InjectionMark> marks;
  // The marks run from one interval before the first midnight to the end of the 48 hours the two
  // days cover together. Each state is followed by the next after 60 seconds, well within the 180
  // it may last, so there is no gap and the whole of both days counts.
  for (int64_t t = -kInterval; t < 48 * 3600 + kInterval; t += kInterval) {
    marks.push_back(on(t));
  }
  const DaySpan short_day{kMidnight, kMidnight + 23 * 3600};
  // Starts where the short day ends, so a second lost or counted twice at the shared edge would
  // show in the sums.
  const DaySpan long_day{short_day.end, short_day.end + 25 * 3600};
  std::vector<DayUse> uses =
      injection_use_days(marks, kInterval, std::vector{short_day, long_day}, {}, kNever);
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0].seconds, 23 * 3600);
  EXPECT_EQ(uses[1].seconds, 25 * 3600);
}

TEST(InjectionUseTest, NothingCountsAfterNow) {
  const DaySpan today{kMidnight, kMidnight + kDay};
  // The last state would run until 300 if now allowed it. With now at 130 it is cut to 10 seconds,
  // with now at 120 it has no length, and with now at 400 the limit of three intervals ends it
  // first. With now before the first mark nothing counts.
  const std::vector<InjectionMark> marks = {on(0), on(60), on(120)};
  const struct {
    int64_t now;
    int64_t seconds;
  } cases[] = {
      {kMidnight + 130, 130}, {kMidnight + 120, 120}, {kMidnight + 400, 300}, {kMidnight - 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - kMidnight);
    std::vector<DayUse> uses = injection_use_days(marks, kInterval, std::vector{today}, {}, c.now);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].seconds, c.seconds);
  }
}

TEST(InjectionUseTest, IntervalBelowOneSecondCountsNothing) {
  const std::vector<InjectionMark> marks = {on(0), off(100)};
  const DaySpan today{kMidnight, kMidnight + kDay};
  // Zero and a negative interval both have to give a day with zero seconds, not a missing entry.
  for (int64_t interval : {0, -60}) {
    SCOPED_TRACE(interval);
    std::vector<DayUse> uses = injection_use_days(marks, interval, std::vector{today}, {}, kNever);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].seconds, 0);
  }
}

TEST(InjectionUseTest, OxygenFollowsTheFlowRateInForce) {
  // Open from 01:00 to 03:00 (a state every minute), closed after.
  std::vector<InjectionMark> marks;
  // The last open mark is at 02:59 and the closing one at 03:00 ends it, which makes exactly 7200
  // seconds.
  for (int64_t t = 3600; t < 3 * 3600; t += kInterval) {
    marks.push_back(on(t));
  }
  marks.push_back(off(3 * 3600));
  const DaySpan today{kMidnight, kMidnight + kDay};
  struct Case {
    const char* name;
    std::vector<FlowRateChange> flow;
    std::optional<double> kg;
  };
  // Two open hours at 1.5 kg per hour cost 3.0. A change at 02:00 splits them: one hour at 1.0 and
  // one at 3.0 make 4.0, and a rate of 2.0 taken back then leaves 2.0. A rate first set at 20:00
  // was in force during the day but met no open valve, so the answer is 0.0 and not nullopt.
  const Case cases[] = {
      {"no flow rate", {}, std::nullopt},
      {"set before the day", {{kMidnight - kDay, 1.5}}, 3.0},
      {"set in the evening, after the valve closed", {{kMidnight + 20 * 3600, 1.5}}, 0.0},
      {"changed halfway", {{kMidnight - kDay, 1.0}, {kMidnight + 2 * 3600, 3.0}}, 4.0},
      {"taken back halfway", {{kMidnight - kDay, 2.0}, {kMidnight + 2 * 3600, std::nullopt}}, 2.0},
      {"taken back before the day",
       {{kMidnight - kDay, 2.0}, {kMidnight - 60, std::nullopt}},
       std::nullopt},
      {"two changes at one time: the later holds",
       {{kMidnight, 9.0}, {kMidnight, 1.0}, {kMidnight + 2 * 3600, 1.0}},
       2.0},
      {"given out of order", {{kMidnight + 2 * 3600, 3.0}, {kMidnight - kDay, 1.0}}, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DayUse> uses =
        injection_use_days(marks, kInterval, std::vector{today}, c.flow, kNever);
    ASSERT_EQ(uses.size(), 1u);
    // The seconds must come out the same in each case, as they do not depend on the flow rate.
    EXPECT_EQ(uses[0].seconds, 2 * 3600);
    // Checks presence first, so that the dereference below is never made on an empty kg.
    ASSERT_EQ(uses[0].kg.has_value(), c.kg.has_value());
    if (c.kg) {
      EXPECT_DOUBLE_EQ(*uses[0].kg, *c.kg);
    }
  }
}

TEST(InjectionUseTest, OpenStatesAreInjectingAndManualOn) {
  // The match is exact and case-sensitive: "Injecting" with a capital and the empty string both
  // count as closed.
  const struct {
    const char* state;
    bool injecting;
  } cases[] = {{"injecting", true}, {"injection_manual_on", true}, {"not_injecting", false},
               {"inactive", false}, {"disabled", false},           {"", false},
               {"Injecting", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(injection_use_is_injecting(c.state), c.injecting) << c.state;
  }
}

}  // namespace
}  // namespace data_server
