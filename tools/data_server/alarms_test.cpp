// The alarms: their conditions as a table of cases, the learned interval, and the life of an
// alarm (hold-off, raised until acknowledged, maintenance pause, history, the hook and its
// repeat) on a monitor whose clock the test sets, against both engines.
#include "tools/data_server/alarms.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tools/data_server/forwarding_storage.hpp"
#include "tools/data_server/pen_station.hpp"
#include "tools/data_server/test_database.hpp"

namespace data_server {
namespace {

// The one sensor most tests use. pen(1) builds the same key, and the hook test searches the JSON
// for these exact three values, so a change here must be carried there.
const StationKey kPen{"/etc/pen1", 7, 0};
// The first number is the low level and the third the open threshold. A reading of 6.0 lies
// between them, so it meets the injection condition but not the low one; the test of the injection
// hold-off depends on that gap.
const Thresholds kThresholds{5.0, 10.0, 6.5, 7.5, "auto"};

OxygenRecord reading(int64_t time, std::optional<double> oxygen, int status = 1,
                     int64_t received_at = -1) {
  // A failed reading is written as -1.0 with status 0. With received_at left out, the silent cases
  // count from the record's own time: a reading at 1000 with a 60 s interval is silent from 1181
  // on.
  return pen_record(kPen, time, oxygen, status, received_at);
}

// Records given oldest first, as a station sends them; facts keep them newest first.
SensorFacts facts_of(std::vector<OxygenRecord> oldest_first, const char* state,
                     std::optional<int64_t> interval = std::nullopt) {
  SensorFacts facts;
  facts.key = kPen;
  // The reverse iterators turn the order round, so the last record given becomes recent.front(),
  // the one the conditions take as the latest.
  facts.recent.assign(oldest_first.rbegin(), oldest_first.rend());
  // A null state leaves facts.state empty, meaning no state was ever received, which is different
  // from a station that reports "not_injecting".
  if (state != nullptr) {
    facts.state = StateRecord{kPen, state, std::nullopt, 0};
  }
  facts.thresholds = kThresholds;
  facts.interval = interval;
  return facts;
}

// The facts with levels in % saturation: low 50 and open 60 unless given.
SensorFacts in_saturation(SensorFacts facts, double low = 50, double open = 60) {
  // Only the thresholds change; the readings stay in mg/l. The unit among the thresholds is what
  // makes the condition convert: compared as plain numbers, 7.0 would be below a low of 50 and the
  // case expecting false would fail.
  facts.thresholds = {low, 120, open, 95, "auto", kUnitSaturation};
  return facts;
}

// Facts whose forecast reaches the low level at low_at (none: not forecast to).
SensorFacts forecasting(std::optional<int64_t> low_at) {
  // The forecast is filled in by hand, so the cases test the window alone, without a fit. low_at
  // is an absolute time: with now at 100 and a window of 1800 s, 1900 is the last value that holds
  // and 1901 the first that does not.
  SensorFacts facts = facts_of({reading(100, 6.0)}, nullptr);
  Forecast forecast;
  forecast.rate_per_hour = -1.0;
  forecast.low = kThresholds.low;
  forecast.latest = 6.0;
  forecast.low_at = low_at;
  forecast.readings = 40;
  forecast.span = 3600;
  facts.forecast = forecast;
  return facts;
}

// One row of the table. The label is printed when a row fails, since every row goes through the
// same two expectations.
struct ConditionCase {
  const char* label;
  std::string kind;
  SensorFacts facts;
  int64_t now;
  bool holds;
};

TEST(AlarmConditions, HoldExactlyWhereTheFarmNeedsToKnow) {
  // Shared by the failure cases, which take the first two, all three, or all three followed by a
  // good reading.
  const std::vector<OxygenRecord> failing = {reading(100, -1.0, 0), reading(160, -1.0, 0),
                                             reading(220, -1.0, 0)};
  // The silent rows sit on both sides of the limit. A set interval of 60 s allows 180 s, so 1180
  // is still in time and 1181 is not. A learned interval of 300 s allows 900 s after the reading
  // at 1000, so 1800 passes and 1901 does not. Where the arrival is 5000 only 100 s have gone by
  // at 5100, though the record's own time is far older. A station without records has no arrival
  // to count from.
  const ConditionCase cases[] = {
      {"injecting at open", kAlarmInjectionNoEffect, facts_of({reading(100, 6.5)}, "injecting"),
       100, true},
      {"injecting just above open", kAlarmInjectionNoEffect,
       facts_of({reading(100, 6.6)}, "injecting"), 100, false},
      {"manual injection low", kAlarmInjectionNoEffect,
       facts_of({reading(100, 4.0)}, "injection_manual_on"), 100, true},
      {"low but not injecting", kAlarmInjectionNoEffect,
       facts_of({reading(100, 4.0)}, "not_injecting"), 100, false},
      {"injecting, reading failed", kAlarmInjectionNoEffect,
       facts_of({reading(100, -1.0, 0)}, "injecting"), 100, false},
      {"injecting, no records", kAlarmInjectionNoEffect, facts_of({}, "injecting"), 100, false},
      {"below low", kAlarmLowOxygen, facts_of({reading(100, 4.9)}, nullptr), 100, true},
      {"at low", kAlarmLowOxygen, facts_of({reading(100, 5.0)}, nullptr), 100, false},
      {"low reading older than a good one", kAlarmLowOxygen,
       facts_of({reading(100, 3.0), reading(160, 7.0)}, nullptr), 160, false},
      {"failed marker is no low oxygen", kAlarmLowOxygen,
       facts_of({reading(100, -1.0, 0)}, nullptr), 100, false},
      {"three failures", kAlarmReadingFailure, facts_of(failing, nullptr), 220, true},
      {"failures then a good one", kAlarmReadingFailure,
       facts_of({failing[0], failing[1], failing[2], reading(280, 7.0)}, nullptr), 280, false},
      {"only two failures", kAlarmReadingFailure, facts_of({failing[0], failing[1]}, nullptr), 160,
       false},
      {"silent past three set intervals", kAlarmSilent, facts_of({reading(1000, 7.0)}, nullptr, 60),
       1181, true},
      {"silent exactly three intervals", kAlarmSilent, facts_of({reading(1000, 7.0)}, nullptr, 60),
       1180, false},
      {"learned interval of 300 s", kAlarmSilent,
       facts_of({reading(400, 7.0), reading(700, 7.0), reading(1000, 7.0)}, nullptr), 1800, false},
      {"learned interval overrun", kAlarmSilent,
       facts_of({reading(400, 7.0), reading(700, 7.0), reading(1000, 7.0)}, nullptr), 1901, true},
      {"arrival, not record time, counts", kAlarmSilent,
       facts_of({reading(100, 7.0, 1, 5000)}, nullptr, 60), 5100, false},
      {"never sent anything", kAlarmSilent, facts_of({}, nullptr, 60), 99999, false},
      // Levels in % saturation: 7.0 mg/l at 14 °C and 33 PSU is about 84 %.
      {"saturation above a low of 50 %", kAlarmLowOxygen,
       in_saturation(facts_of({reading(100, 7.0)}, nullptr)), 100, false},
      {"saturation below a low of 90 %", kAlarmLowOxygen,
       in_saturation(facts_of({reading(100, 7.0)}, nullptr), 90), 100, true},
      {"injecting above an open of 60 %", kAlarmInjectionNoEffect,
       in_saturation(facts_of({reading(100, 7.0)}, "injecting")), 100, false},
      {"injecting at or below an open of 85 %", kAlarmInjectionNoEffect,
       in_saturation(facts_of({reading(100, 7.0)}, "injecting"), 50, 85), 100, true},
      {"low level forecast at the window's end", kAlarmLowOxygenForecast, forecasting(1900), 100,
       true},
      {"low level forecast past the window", kAlarmLowOxygenForecast, forecasting(1901), 100,
       false},
      {"falling, low level not forecast", kAlarmLowOxygenForecast, forecasting(std::nullopt), 100,
       false},
      {"no forecast", kAlarmLowOxygenForecast, facts_of({reading(100, 6.0)}, nullptr), 100, false},
  };
  // The defaults are part of the table: three failures in a row, three silent intervals and a
  // forecast window of 1800 s. Changing one of them in AlarmOptions moves the limits these rows
  // test.
  AlarmOptions options;
  for (const ConditionCase& c : cases) {
    std::string detail;
    EXPECT_EQ(alarm_condition(c.kind, c.facts, c.now, options, &detail), c.holds) << c.label;
    // The detail must be filled exactly when the condition holds. The string is new for each row,
    // so text from an earlier row cannot hide a missing one.
    EXPECT_EQ(detail.empty(), !c.holds) << c.label << ": " << detail;
  }
}

TEST(AlarmConditions, IntervalIsLearnedFromReadingsNotRetransmissions) {
  struct Case {
    const char* label;
    std::vector<int64_t> times;  // oldest first
    int64_t interval;
  };
  // In the first row 40, 41 and 42 are one reading sent three times, so only the steps of about a
  // minute between groups count. In the third the gaps are 60, 60, 60, 3600 and 60: the median
  // stays 60 where a mean would give 768. Copies of a single reading leave no gap to measure,
  // which gives 0.
  const Case cases[] = {
      {"three sends a minute", {40, 41, 42, 100, 101, 102, 160, 161, 162}, 60},
      {"one send every five minutes", {0, 300, 600, 900}, 300},
      {"one outage among the readings", {0, 60, 120, 180, 3780, 3840}, 60},
      {"one reading only", {40, 41, 42}, 0},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<OxygenRecord> records;
    for (int64_t time : c.times) {
      records.push_back(reading(time, 7.0));
    }
    // The times are listed oldest first for the reader, while learned_interval expects the newest
    // first; facts_of does the reversal.
    EXPECT_EQ(learned_interval(facts_of(records, nullptr).recent), c.interval) << c.label;
  }
}

// The tests write records through storage_, while the monitor opens a connection of its own from
// the factory, as it does in the server. Members are destroyed in reverse order, so the monitor
// stops before the storage and the database go.
class AlarmMonitorTest : public testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    // An engine that cannot be reached here skips the test instead of failing it. GTEST_SKIP
    // returns at once, so storage_ stays null and the test body is not run.
    if (!db_->unavailable().empty()) {
      GTEST_SKIP() << db_->unavailable();
    }
    storage_ = db_->open();
    storage_->set_thresholds(kPen, kThresholds, 0);
    // Set explicitly, although it equals the default, because the steps of several tests are
    // counted against 300 s.
    options_.hold_off[kAlarmLowOxygen] = 300;
    options_.default_thresholds = kThresholds;
  }

  void make_monitor() {
    // The options are passed by value, so a test must change options_ before this call. The clock
    // reads now_ at each call and follows the test's steps. Calling this again after a reset gives
    // a monitor that loads what the former one stored.
    monitor_ = std::make_unique<AlarmMonitor>(options_, db_->factory(), [this] { return now_; });
    std::string error;
    ASSERT_TRUE(monitor_->open(&error)) << error;
  }

  // A record received now, and an evaluation.
  void send_and_evaluate(std::optional<double> oxygen, int status = 1) {
    // The record arrives at the same moment as the evaluation, so the sensor is never silent here.
    // evaluate() is called directly and start() is not used, which keeps the evaluations at the
    // times the test chooses.
    storage_->add_oxygen(reading(now_, oxygen, status));
    monitor_->evaluate(now_);
  }

  std::optional<AlarmState> shown(const std::string& kind) {
    // current() lists only alarms that are raised, pending or paused, so an empty result means
    // that this kind is back to normal for kPen.
    for (const AlarmState& alarm : monitor_->current()) {
      if (alarm.key == kPen && alarm.kind == kind) {
        return alarm;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> history(const std::string& kind) {
    std::vector<std::string> events;
    // Read through the test's own connection, so an event found here has really been stored. The
    // filter is by kind and not by sensor, which is enough for tests that use one pen.
    storage_->list_alarm_events({}, [&](const AlarmEvent& e) {
      if (e.kind == kind) {
        events.push_back(e.event + (e.origin.user.empty() ? "" : " by " + e.origin.user));
      }
    });
    return events;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Storage> storage_;
  AlarmOptions options_;
  std::unique_ptr<AlarmMonitor> monitor_;
  // Well away from 0, because a raised_at of 0 means that the alarm has not been raised.
  int64_t now_ = 1000000;
};

TEST_P(AlarmMonitorTest, OneBadReadingRaisesNothingALastingOneIsRaisedAfterItsHoldOff) {
  make_monitor();
  send_and_evaluate(4.0);
  ASSERT_TRUE(shown(kAlarmLowOxygen));
  EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, 0);  // pending
  now_ += 60;
  send_and_evaluate(7.0);
  // A pending alarm whose condition goes is dropped without any event; only a raised alarm waits
  // for a person.
  EXPECT_FALSE(shown(kAlarmLowOxygen));
  EXPECT_TRUE(history(kAlarmLowOxygen).empty());

  int64_t first_low = now_ + 60;
  // The loop moves the clock itself. Its five evaluations, 0 to 240 s after the first low reading,
  // must all leave the alarm pending; the one after the loop falls at exactly 300 s and raises it,
  // so the hold-off is met at its limit. The earlier low reading must not count towards it.
  for (now_ = first_low; now_ < first_low + 300; now_ += 60) {
    send_and_evaluate(4.0);
    EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, 0) << now_ - first_low;
  }
  send_and_evaluate(4.0);
  ASSERT_TRUE(shown(kAlarmLowOxygen));
  EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, first_low + 300);
  EXPECT_TRUE(shown(kAlarmLowOxygen)->active);
  EXPECT_NE(shown(kAlarmLowOxygen)->detail.find("4.0"), std::string::npos);
  EXPECT_EQ(history(kAlarmLowOxygen), std::vector<std::string>{"raised"});
}

TEST_P(AlarmMonitorTest, RaisedAlarmStaysUntilAcknowledgedThenReturnsToNormal) {
  options_.hold_off[kAlarmLowOxygen] = 0;
  make_monitor();
  std::string error;
  // There is nothing to acknowledge before the first evaluation, and the refusal must leave no
  // event in the history checked below.
  EXPECT_FALSE(monitor_->acknowledge(kPen, kAlarmLowOxygen, {"192.0.2.1", "ana"}, &error));
  send_and_evaluate(4.0);
  now_ += 60;
  send_and_evaluate(7.0);  // the water recovered: still shown, as gone but unacknowledged
  ASSERT_TRUE(shown(kAlarmLowOxygen));
  // active follows the condition and raised_at the alarm: false together with a time other than 0
  // is an alarm that has gone but still waits for its acknowledgement.
  EXPECT_FALSE(shown(kAlarmLowOxygen)->active);
  EXPECT_NE(shown(kAlarmLowOxygen)->raised_at, 0);
  now_ += 3600;
  monitor_->evaluate(now_);
  ASSERT_TRUE(shown(kAlarmLowOxygen));

  ASSERT_TRUE(monitor_->acknowledge(kPen, kAlarmLowOxygen, {"192.0.2.1", "ana"}, &error));
  // The condition had already gone, so acknowledging completes the return to normal at once,
  // without waiting for another evaluation.
  EXPECT_FALSE(shown(kAlarmLowOxygen));
  EXPECT_EQ(history(kAlarmLowOxygen),
            (std::vector<std::string>{"raised", "cleared", "acknowledged by ana", "normal"}));
}

TEST_P(AlarmMonitorTest, AcknowledgedAlarmStaysShownWhileItsConditionHolds) {
  options_.hold_off[kAlarmLowOxygen] = 0;
  make_monitor();
  send_and_evaluate(4.0);
  std::string error;
  ASSERT_TRUE(monitor_->acknowledge(kPen, kAlarmLowOxygen, {"192.0.2.1", ""}, &error));
  // An alarm is acknowledged once; the second call is refused and adds no event, as the history at
  // the end shows.
  EXPECT_FALSE(monitor_->acknowledge(kPen, kAlarmLowOxygen, {"192.0.2.1", ""}, &error));
  now_ += 60;
  send_and_evaluate(4.1);
  ASSERT_TRUE(shown(kAlarmLowOxygen));
  EXPECT_TRUE(shown(kAlarmLowOxygen)->acknowledged);
  now_ += 60;
  // With the acknowledgement already given, the evaluation that sees the condition go records both
  // "cleared" and "normal", and the alarm disappears in that same pass.
  send_and_evaluate(7.0);
  EXPECT_FALSE(shown(kAlarmLowOxygen));
  EXPECT_EQ(history(kAlarmLowOxygen),
            (std::vector<std::string>{"raised", "acknowledged", "cleared", "normal"}));
}

TEST_P(AlarmMonitorTest, PausedSensorRaisesNothingUntilThePauseEnds) {
  make_monitor();
  std::string error;
  // The limits are inclusive: 1 and max_pause are allowed, 0 and max_pause + 1 are not. A refused
  // pause must change nothing, so the history below holds a single "paused".
  EXPECT_FALSE(monitor_->pause(kPen, "", options_.max_pause + 1, {"192.0.2.1", ""}, &error));
  EXPECT_FALSE(monitor_->pause(kPen, "", 0, {"192.0.2.1", ""}, &error));
  ASSERT_TRUE(monitor_->pause(kPen, "", 3600, {"192.0.2.1", "ana"}, &error)) << error;
  int64_t pause_end = now_ + 3600;
  // Sixty evaluations with low oxygen, the last one 60 s before the end of the pause. The
  // condition lasts far longer than the hold-off of 300 s, so only the pause keeps raised_at at 0.
  for (; now_ < pause_end; now_ += 60) {
    send_and_evaluate(4.0);
    ASSERT_TRUE(shown(kAlarmLowOxygen));  // shown as paused
    EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, 0);
  }
  // The pause is over: the hold-off starts again from the first evaluation after it.
  send_and_evaluate(4.0);
  EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, 0);
  now_ += 300;
  send_and_evaluate(4.0);
  // Raised 300 s after the end of the pause: the time the water was low during the pause does not
  // count towards the hold-off.
  EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, now_);
  EXPECT_EQ(history(kAlarmLowOxygen),
            (std::vector<std::string>{"paused by ana", "resumed", "raised"}));
  // An empty kind pauses every kind, and each one gets its own events, even this one whose
  // condition never held.
  EXPECT_EQ(history(kAlarmSilent), (std::vector<std::string>{"paused by ana", "resumed"}));

  ASSERT_TRUE(monitor_->pause(kPen, kAlarmSilent, 600, {"192.0.2.1", ""}, &error));
  ASSERT_TRUE(monitor_->resume(kPen, kAlarmSilent, {"192.0.2.1", "joan"}, &error));
  // Resuming ends the pause, so a second resume finds none to end and is refused.
  EXPECT_FALSE(monitor_->resume(kPen, kAlarmSilent, {"192.0.2.1", "joan"}, &error));
}

TEST_P(AlarmMonitorTest, HookGetsTheAlarmAsJsonAndIsRepeatedOnlyAfterItsInterval) {
  std::string calls = db_->dir() + "/calls";
  options_.hold_off[kAlarmLowOxygen] = 0;
  // The hook appends its input to a file, so one line there is one alarm line delivered, in the
  // order of the runs.
  options_.hook = "cat >> '" + calls + "'";
  options_.hook_repeat = 1800;
  make_monitor();
  auto lines = [&] {
    // The hook runs in a process of its own, beside the evaluation. Without this wait the file
    // could be read before the shell has written to it.
    monitor_->wait_for_hooks();
    std::ifstream in(calls);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
      all.push_back(line);
    }
    return all;
  };
  send_and_evaluate(4.0);
  std::vector<std::string> seen = lines();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\"event\":\"raised\""), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\"kind\":\"low_oxygen\""), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\"location\":\"/etc/pen1\",\"logger\":7,\"sensor\":0"), std::string::npos)
      << seen[0];
  // Twenty-nine steps of 60 s make 1740 s, still short of the 1800 s between runs. The step after
  // the loop reaches exactly 1800 s and brings the reminder.
  for (int i = 0; i < 29; ++i) {
    now_ += 60;
    send_and_evaluate(4.0);
  }
  EXPECT_EQ(lines().size(), 1u);
  now_ += 60;
  send_and_evaluate(4.0);
  seen = lines();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("\"event\":\"repeat\""), std::string::npos) << seen[1];
  std::string error;
  ASSERT_TRUE(monitor_->acknowledge(kPen, kAlarmLowOxygen, {"192.0.2.1", ""}, &error));
  // Twice the repeat interval goes by with the water still low; the acknowledgement alone keeps
  // the hook quiet.
  now_ += 3600;
  send_and_evaluate(4.0);
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(monitor_->hooks_started(), 2u);
}

TEST_P(AlarmMonitorTest, RestartedServerKeepsTheRaisedAlarmWithoutRaisingItAgain) {
  options_.hold_off[kAlarmLowOxygen] = 0;
  options_.hook = "cat > /dev/null";
  make_monitor();
  send_and_evaluate(4.0);
  int64_t raised_at = now_;
  // Destroying the monitor waits for its hook to end. From here the alarm exists only in the
  // database, which is what the next monitor loads.
  monitor_.reset();
  make_monitor();
  now_ += 60;
  send_and_evaluate(4.0);
  ASSERT_TRUE(shown(kAlarmLowOxygen));
  EXPECT_EQ(shown(kAlarmLowOxygen)->raised_at, raised_at);
  // The count belongs to the new monitor. The alarm is loaded as already notified and only 60 s
  // have passed of the 3600 s default between runs, so neither a first notice nor a reminder is
  // due. The "notified" in the history was written by the first monitor.
  EXPECT_EQ(monitor_->hooks_started(), 0u);
  EXPECT_EQ(history(kAlarmLowOxygen), (std::vector<std::string>{"raised", "notified"}));
}

TEST_P(AlarmMonitorTest, InjectionThatDoesNotHelpIsRaisedAfterItsOwnHoldOff) {
  options_.hold_off[kAlarmInjectionNoEffect] = 900;
  make_monitor();
  int64_t start = now_;
  // Fifteen evaluations from 0 to 840 s, all pending; the one after the loop is at 900 s. Sending
  // a reading and a state each minute keeps the condition holding without a break, since one miss
  // would start the hold-off again.
  for (; now_ < start + 900; now_ += 60) {
    storage_->add_oxygen(reading(now_, 6.0));
    storage_->add_state({kPen, "injecting", now_, now_});
    monitor_->evaluate(now_);
    EXPECT_EQ(shown(kAlarmInjectionNoEffect)->raised_at, 0);
  }
  storage_->add_oxygen(reading(now_, 6.0));
  storage_->add_state({kPen, "injecting", now_, now_});
  monitor_->evaluate(now_);
  ASSERT_TRUE(shown(kAlarmInjectionNoEffect));
  EXPECT_EQ(shown(kAlarmInjectionNoEffect)->raised_at, start + 900);
  EXPECT_FALSE(shown(kAlarmLowOxygen));  // 6.0 mg/l is above this pen's low level
}

// A hook that keeps each run's input in a file of its own in dir and notes its start and its
// end in dir/log, waiting first, when given, until the file release is there.
std::string recording_hook(const std::string& dir, const std::string& release = "") {
  // The short sleep keeps runs going long enough to overlap, so a limit on runs at once can be
  // seen in the log. With a release file the run holds its slot for as long as the test wants.
  std::string wait = release.empty() ? std::string("sleep 0.2")
                                     : "while [ ! -e '" + release + "' ]; do sleep 0.05; done";
  // mktemp gives every run its own file, so the lines of runs going at the same time cannot mix.
  // The log is opened for appending by each echo, which keeps starts and ends in the order they
  // happened.
  return "echo start >> '" + dir + "/log'; cat > \"$(mktemp -p '" + dir + "' run.XXXXXX)\"; " +
         wait + "; echo end >> '" + dir + "/log'";
}

// Every line the runs were given, and the most runs that were going at once.
std::vector<std::string> hook_input(const std::string& dir, int* most_at_once) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // rfind with position 0 tests only the start of the name, so the log in the same directory is
    // passed over.
    if (entry.path().filename().string().rfind("run.", 0) != 0) {
      continue;
    }
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
  }
  std::ifstream log(dir + "/log");
  int running = 0;
  *most_at_once = 0;
  for (std::string word; log >> word;) {
    // Each start adds one and each end takes one away. A log of start, start, end, start, end, end
    // counts 1, 2, 1, 2, 1, 0, so the most at once is 2.
    running += word == "start" ? 1 : -1;
    *most_at_once = std::max(*most_at_once, running);
  }
  return lines;
}

StationKey pen(int number) {
  return {"/etc/pen" + std::to_string(number), 7, 0};
}

void add_record(Storage& storage, const StationKey& key, int64_t received_at) {
  // One good reading per pen. A single reading gives no spacing to learn from, so the default
  // interval of 60 s applies and the pen is silent once more than 180 s have passed.
  OxygenRecord record = reading(received_at, 7.0);
  record.key = key;
  storage.add_oxygen(record);
}

TEST_P(AlarmMonitorTest, ThousandSensorsGoingSilentAtOnceReachTheHookAFewRunsAtATime) {
  std::string dir = db_->dir() + "/hook";
  std::filesystem::create_directory(dir);
  options_.hook = recording_hook(dir);
  options_.hook_repeat = 60;
  options_.hook_queue = 100000;  // nothing dropped here
  make_monitor();
  constexpr int kSensors = 1000;
  for (int i = 0; i < kSensors; ++i) {
    add_record(*storage_, pen(i), now_);
  }
  // One evaluation raises them all, the next ones remind, faster than the runs end.
  now_ += 181;
  // The first pass raises 1000 alarms. The other five come 60 s apart, equal to hook_repeat, so
  // each brings 1000 reminders: 6000 lines in all.
  constexpr int kPasses = 6;
  for (int pass = 0; pass < kPasses; ++pass, now_ += 60) {
    monitor_->evaluate(now_);
  }
  monitor_->wait_for_hooks();
  int most_at_once = 0;
  std::vector<std::string> lines = hook_input(dir, &most_at_once);
  // One run per evaluation, however many alarms it has to tell: the lines of a pass go to a single
  // shell.
  EXPECT_EQ(monitor_->hooks_started(), static_cast<uint64_t>(kPasses));
  EXPECT_LE(most_at_once, options_.hook_runs);
  std::set<std::string> raised;
  size_t reminders = 0;
  for (const std::string& line : lines) {
    size_t at = line.find("\"location\":\"/etc/pen");
    ASSERT_NE(at, std::string::npos) << line;
    if (line.find("\"event\":\"raised\",\"kind\":\"silent\"") != std::string::npos) {
      // The key is the text from the location up to the next comma. The set shows that every pen
      // was raised, and the total number of lines below shows that none was told twice.
      raised.insert(line.substr(at, line.find(',', at) - at));
    } else if (line.find("\"event\":\"repeat\"") != std::string::npos) {
      ++reminders;
    }
  }
  EXPECT_EQ(raised.size(), static_cast<size_t>(kSensors));
  EXPECT_EQ(reminders, static_cast<size_t>(kSensors * (kPasses - 1)));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kSensors * kPasses));
  EXPECT_EQ(monitor_->hook_lines_dropped(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_P(AlarmMonitorTest, FullHookQueueDropsRemindersBeforeFirstNotices) {
  std::string dir = db_->dir() + "/hook";
  std::filesystem::create_directory(dir);
  std::string release = db_->dir() + "/release";
  options_.hook = recording_hook(dir, release);
  options_.hook_repeat = 60;
  // One slot and two waiting lines are small enough to work the drops out by hand.
  options_.hook_runs = 1;
  options_.hook_queue = 2;
  make_monitor();
  // The evaluations come at 181, 241, 301, 361 and 421 s. Pens 1 and 2 are past 180 s at the
  // first. Pens 3 and 4, heard at 61, have exactly 180 s at 241 and pass it at 301. Pen 5, heard
  // at 181, passes it at 421.
  int64_t start = now_;
  // Pens 1 and 2 fall silent at the first evaluation, 3 and 4 at the third, 5 at the fifth;
  // every evaluation after an alarm's first notice reminds of it.
  for (int i : {1, 2}) {
    add_record(*storage_, pen(i), start);
  }
  for (int i : {3, 4}) {
    add_record(*storage_, pen(i), start + 61);
  }
  add_record(*storage_, pen(5), start + 181);
  now_ = start + 181;
  monitor_->evaluate(now_);
  // The one run allowed holds its slot until released.
  for (int i = 0; i < 3000 && monitor_->hooks_started() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(monitor_->hooks_started(), 1u);
  // The second evaluation queues two reminders. The third replaces them with the first notices of
  // 3 and 4, which then hold both places, so what the fourth and fifth bring is dropped.
  for (int pass = 0; pass < 4; ++pass) {
    now_ += 60;
    monitor_->evaluate(now_);
  }
  // The reminders of 1 and 2 (four each) and of 3 and 4 (two each) gave way; the first
  // notice of 5 found the queue full of first notices.
  EXPECT_EQ(monitor_->hook_lines_dropped(), (std::pair<uint64_t, uint64_t>{12, 1}));
  // This must come before wait_for_hooks, because the run in progress ends by itself only once the
  // file exists. The run queued behind it finds the file already there.
  std::ofstream(release).put('\n');
  monitor_->wait_for_hooks();
  int most_at_once = 0;
  std::vector<std::string> lines = hook_input(dir, &most_at_once);
  // A multiset, so that a notice delivered twice would show.
  std::multiset<std::string> got;
  for (const std::string& line : lines) {
    size_t at = line.find("\"location\":\"/etc/pen");
    ASSERT_NE(at, std::string::npos) << line;
    size_t name = at + std::string("\"location\":\"").size();
    got.insert(line.substr(name, line.find('"', name) - name) +
               (line.find("\"event\":\"raised\"") != std::string::npos ? " raised" : " repeat"));
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"/etc/pen1 raised", "/etc/pen2 raised",
                                             "/etc/pen3 raised", "/etc/pen4 raised"}));
  EXPECT_EQ(most_at_once, 1);
}

// A pen of the simulator's water reporting through the storage, one interval at a time, with
// an evaluation after each.
class PenReport {
 public:
  // Only references are kept: the storage, the monitor and the pen must outlive this object. The
  // pen is changed by reporting, so a test can read its water afterwards.
  PenReport(Storage& storage, AlarmMonitor& monitor, PenStation& pen)
      : storage_(storage), monitor_(monitor), pen_(pen) {}

  // The interval starting at start; the evaluation at the last record's arrival, which is
  // returned.
  int64_t interval(int64_t start) {
    std::vector<OxygenRecord> records;
    std::vector<StateRecord> states;
    pen_.report_interval(start, &records, &states);
    // The interval is written as one group and committed before the evaluation, because the
    // monitor reads through another connection and would not see records still in an open
    // transaction.
    storage_.begin_group();
    for (size_t i = 0; i < records.size(); ++i) {
      // Records and states are taken in pairs, so report_interval must fill both lists to the same
      // length. The line after the commit also needs at least one record.
      storage_.add_oxygen(records[i]);
      storage_.add_state(states[i]);
    }
    storage_.commit_group();
    int64_t at = records.back().received_at;
    monitor_.evaluate(at);
    return at;
  }

 private:
  Storage& storage_;
  AlarmMonitor& monitor_;
  PenStation& pen_;
};

TEST_P(AlarmMonitorTest, FallingPenIsWarnedAheadOfTheLowLevelAfterTheForecastsHoldOff) {
  std::string calls = db_->dir() + "/calls";
  options_.hook = "cat >> '" + calls + "'";
  options_.hold_off[kAlarmLowOxygenForecast] = 300;
  make_monitor();
  PenStation pen;
  pen.key = kPen;
  pen.oxygen = 7.5;
  pen.rates.consumption = 0.03;  // 1.8 mg/l per hour
  // At 1.8 mg/l per hour the window of half an hour is 0.9 mg/l of fall, so the condition should
  // begin near 5.9 mg/l. That leaves room for the hold-off of 300 s before the water reaches 5.0.
  // The noise makes the fit work on scattered readings.
  pen.noise = 0.1;
  PenReport report(*storage_, *monitor_, pen);
  std::optional<int64_t> pending_from;
  std::optional<AlarmState> raised;
  // now_ stays where it is; each evaluation takes its time from the last arrival. The loop ends at
  // the raise, or after three hours if there is none, which the expectations below then report.
  for (int64_t start = now_; start < now_ + 3 * 3600 && !raised; start += pen.interval) {
    int64_t at = report.interval(start);
    std::optional<AlarmState> alarm = shown(kAlarmLowOxygenForecast);
    if (alarm && !pending_from) {
      pending_from = at;
      ASSERT_TRUE(monitor_->forecast(kPen));
      std::optional<int64_t> in = forecast_reaches_low_in(*monitor_->forecast(kPen), at);
      ASSERT_TRUE(in);
      EXPECT_LE(*in, options_.forecast_window);
    }
    if (alarm && alarm->raised_at != 0) {
      raised = alarm;
    }
  }
  ASSERT_TRUE(pending_from);
  ASSERT_TRUE(raised);
  // Exactly 300 needs a condition that held without a break from the first time it was seen, since
  // a gap would restart the hold-off, and an evaluation that falls right at that time.
  EXPECT_EQ(raised->raised_at - *pending_from, 300);
  // Raised while the water is still above the low level: a warning, not the low alarm.
  EXPECT_GT(pen.oxygen, kThresholds.low);
  EXPECT_FALSE(shown(kAlarmLowOxygen));
  EXPECT_NE(raised->detail.find("reaches 5.0 in about"), std::string::npos) << raised->detail;
  EXPECT_EQ(monitor_->forecasts()->size(), 1u);

  monitor_->wait_for_hooks();
  std::ifstream in(calls);
  std::string line;
  // The first line the hook ever received must be the early warning, so nothing else was raised
  // before it.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"kind\":\"low_oxygen_forecast\""), std::string::npos) << line;

  // The station falls silent: its readings tell nothing of the water half an hour on, and
  // the forecast and its condition go, although no record came to say so.
  int64_t last = raised->raised_at;
  // No record is added from here on. Ten minutes after the last one the forecast is kept, at 31
  // minutes it is dropped. The alarm stays listed because it was raised and nobody acknowledged
  // it; only active turns false.
  monitor_->evaluate(last + 10 * 60);
  EXPECT_TRUE(monitor_->forecast(kPen));
  monitor_->evaluate(last + 31 * 60);
  EXPECT_FALSE(monitor_->forecast(kPen));
  ASSERT_TRUE(shown(kAlarmLowOxygenForecast));
  EXPECT_FALSE(shown(kAlarmLowOxygenForecast)->active);
}

// A station that reads its levels as percent saturation: the forecast fits the saturation
// and compares it with the low level in percent, not the oxygen with 60 "mg/l".
TEST_P(AlarmMonitorTest, SaturationSensorIsForecastInItsOwnUnit) {
  // Written over the fixture's mg/l levels before the monitor's first evaluation, so every fit in
  // this test is made in percent.
  storage_->set_thresholds(kPen, {60, 120, 80, 95, "auto", kUnitSaturation}, 0);
  make_monitor();
  PenStation pen;
  pen.key = kPen;
  pen.oxygen = 7.5;
  pen.rates.consumption = 0.03;  // 1.8 mg/l per hour, about 20 % saturation per hour
  PenReport report(*storage_, *monitor_, pen);
  int64_t at = now_;
  for (int64_t start = now_; start < now_ + 40 * 60; start += pen.interval) {
    at = report.interval(start);
  }
  std::optional<Forecast> forecast = monitor_->forecast(kPen);
  ASSERT_TRUE(forecast);
  EXPECT_EQ(forecast->unit, ForecastUnit::kSaturation);
  // In mg/l the same fall would be about -1.8 per hour, so a rate below -10 can come only from a
  // fit of the saturation.
  EXPECT_LT(forecast->rate_per_hour, -10.0);
  ASSERT_TRUE(forecast->low_at);
  // The low level still lies ahead. Oxygen in mg/l held against 60 would already be far below it.
  EXPECT_GT(*forecast->low_at, at);
}

// A storage that counts the record listings made through it.
class CountingStorage : public ForwardingStorage {
 public:
  // Takes ownership of the inner storage but not of the counter, which belongs to the test and
  // must outlive the monitor. Only list_oxygen is counted; the steps expecting 0 rely on an
  // evaluation reading its recent records by another call.
  CountingStorage(std::unique_ptr<Storage> inner, std::atomic<int>* listings)
      : ForwardingStorage(std::move(inner)), listings_(listings) {}
  void list_oxygen(const ListFilter& filter,
                   const std::function<void(const OxygenRecord&)>& row) override {
    ++*listings_;
    inner().list_oxygen(filter, row);
  }

 private:
  std::atomic<int>* listings_;
};

TEST_P(AlarmMonitorTest, HourOfRecordsIsReadOncePerReadingNotAtEveryEvaluation) {
  std::atomic<int> listings{0};
  // Built by hand because make_monitor uses the plain factory. The test's own storage_ does not go
  // through the counter, so only the monitor's reads are counted.
  monitor_ = std::make_unique<AlarmMonitor>(
      options_, [&] { return std::make_unique<CountingStorage>(db_->factory()(), &listings); },
      [this] { return now_; });
  std::string error;
  ASSERT_TRUE(monitor_->open(&error)) << error;
  PenStation pen;
  pen.key = kPen;
  PenReport report(*storage_, *monitor_, pen);
  int64_t at = 0;
  for (int64_t start = now_; start < now_ + 3600; start += pen.interval) {
    at = report.interval(start);
  }
  ASSERT_TRUE(monitor_->forecast(kPen));
  struct Step {
    const char* label;
    int64_t after;  // seconds after the last record
    std::function<void()> change;
    int listings;  // made by the evaluation
  };
  // The steps build on each other and their order matters, since each fit restarts the minute.
  // Fits fall at 65, 70, 75 and 78 s; the last step, at 139 s, is 61 s after the latest. The new
  // low of 5.5, the reading at 75 and the opened valve each change what the forecast was made
  // from. The copy at 76 is one second after its reading, so it counts as a retransmission and
  // changes nothing.
  const Step steps[] = {
      {"nothing new, 5 s on", 5, [] {}, 0},
      {"nothing new, 55 s on", 55, [] {}, 0},
      {"a minute on", 65, [] {}, 1},
      {"new thresholds", 70,
       [&] {
         storage_->set_thresholds(kPen, {5.5, 10.0, 6.5, 7.5, "auto"}, at + 70);
       },
       1},
      {"the next reading", 75, [&] { storage_->add_oxygen(reading(at + 75, 5.9)); }, 1},
      {"its copy a second later, with its state", 76,
       [&] {
         storage_->add_oxygen(reading(at + 76, 5.9));
         storage_->add_state({kPen, "not_injecting", at + 76, at + 76});
       },
       0},
      {"the valve opened", 78,
       [&] {
         storage_->add_state({kPen, "injecting", at + 77, at + 78});
       },
       1},
      // A backlog's record keeps its old time and is not among the newest: the next
      // minute's fit takes it.
      {"a record sent late, of an old time", 80,
       [&] {
         OxygenRecord late = reading(at - 1800 + 5, 6.0);
         late.received_at = at + 80;
         storage_->add_oxygen(late);
       },
       0},
      {"a minute after the last fit", 139, [] {}, 1},
  };
  for (const Step& step : steps) {
    step.change();
    // Taken after the change, so that the difference is the work of this one evaluation.
    int before = listings;
    monitor_->evaluate(at + step.after);
    EXPECT_EQ(listings - before, step.listings) << step.label;
  }
}

TEST_P(AlarmMonitorTest, FlatPenWithNoisyReadingsRaisesNoForecastAlarmInASimulatedDay) {
  // With no hold-off a single evaluation inside the window would raise the alarm, which makes this
  // stricter than the 300 s used in service.
  options_.hold_off[kAlarmLowOxygenForecast] = 0;  // any forecast within the window would raise
  make_monitor();
  PenStation pen;
  pen.key = kPen;
  pen.oxygen = 5.5;  // half a mg/l above the low level
  pen.rates = {0.0, 0.0, true};
  pen.noise = 0.1;
  PenReport report(*storage_, *monitor_, pen);
  int with_forecast = 0;
  int evaluations = 0;
  for (int64_t start = now_; start < now_ + 86400; start += pen.interval) {
    int64_t at = report.interval(start);
    ASSERT_FALSE(shown(kAlarmLowOxygenForecast)) << (start - now_) / 60 << " min";
    // The first half hour is left out of the count, as the fit has few readings then. The check
    // that no alarm is shown runs from the first interval.
    if (start - now_ >= 1800) {
      ++evaluations;
      std::optional<Forecast> forecast = monitor_->forecast(kPen);
      // Counted to allow a small share of evaluations without a forecast, one in a hundred rounded
      // down. A forecast that does exist must be steady, without exception.
      with_forecast += forecast ? 1 : 0;
      ASSERT_TRUE(!forecast || forecast->steady) << forecast_text(*forecast, at);
    }
  }
  // The fit ran and found steady water; only where the noise happens to line up into a
  // slope that the readings' scatter does not follow is there no forecast at all.
  EXPECT_GE(with_forecast, evaluations - evaluations / 100);
  EXPECT_TRUE(history(kAlarmLowOxygenForecast).empty());
}

// Runs every TEST_P above once per engine, with the engine's name in the test's name. The
// AlarmConditions tests use no storage and run once.
INSTANTIATE_TEST_SUITE_P(Engines, AlarmMonitorTest,
                         testing::Values(TestEngine::kSqlite, TestEngine::kPostgres),
                         [](const testing::TestParamInfo<TestEngine>& info) {
                           return test_engine_name(info.param);
                         });

}  // namespace
}  // namespace data_server
