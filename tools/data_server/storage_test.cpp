// The storage interface against both engines (SQLite and PostgreSQL), each case with a
// database of its own, and the listing, thresholds and interval commands on top of it.
#include "tools/data_server/storage.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "tools/data_server/command_line.hpp"
#include "tools/data_server/test_database.hpp"

namespace data_server {
namespace {

// Runs each test body once per engine. Tests reach the database in two ways: through storage_, the
// connection that SetUp opens, and through run(), which hands the command line the database's
// name. What one way writes, the other must be able to read, and several tests depend on that.
class StorageTest : public testing::TestWithParam<TestEngine> {
 protected:
  // When an engine is unavailable, GTEST_SKIP leaves SetUp at once and the test body is not run,
  // so no test meets a storage_ that is still null.
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->unavailable().empty()) {
      GTEST_SKIP() << db_->unavailable();
    }
    storage_ = db_->open();
  }

  // Builds a complete record, so that a test need name only the values it is about. The optional
  // values are all filled in; a test that wants one absent resets it afterwards.
  static OxygenRecord record(const StationKey& key, int64_t time, double oxygen = 7.9) {
    OxygenRecord r;
    r.key = key;
    r.time = time;
    r.oxygen = oxygen;
    r.temperature = 14.5;
    r.depth = 2;
    r.salinity = 33.0;
    r.status = 1;
    // With station times such as 1001 the arrival at 5000 is the later of the two, so the
    // station's time is the one that last_oxygen_time goes by. Tests about wrong clocks or late
    // arrivals overwrite this.
    r.received_at = 5000;
    return r;
  }

  // Takes the arguments by value because it puts the database option in front of them. Returns the
  // command's exit status: the tests expect 0 for success and 2 for arguments it refuses.
  int run(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--database", db_->name()});
    std::ostringstream out_stream;
    std::ostringstream err_stream;
    int status = run_command_line(args, out_stream, err_stream);
    // The output replaces what *out held, even when the command fails, so one string can serve
    // several runs in a test.
    if (out != nullptr) {
      *out = out_stream.str();
    }
    // Kept for the failure messages: the assertions stream last_err_ to show why a command
    // returned the wrong status.
    last_err_ = err_stream.str();
    return status;
  }

  // The empty filter sets no limits, so this returns the records of every sensor in the order the
  // engine lists them.
  std::vector<OxygenRecord> all_records() {
    std::vector<OxygenRecord> rows;
    storage_->list_oxygen({}, [&](const OxygenRecord& r) { rows.push_back(r); });
    return rows;
  }

  std::unique_ptr<TestDatabase> db_;
  // Declared after db_ and therefore destroyed before it: the connection is closed by the time the
  // TestDatabase goes. Swapping the two members would reverse that.
  std::unique_ptr<Storage> storage_;
  std::string last_err_;
};

// The two keys share logger 7 and sensor 0 and differ in their location alone, so a query that
// forgot to compare the location would mix up their rows.
const StationKey kPen1{"/etc/pen1", 7, 0};
const StationKey kPenA{"pen_a", 7, 0};

// A sensor without records gives 0 here, not an absent value as first_oxygen_time does.
TEST_P(StorageTest, LastTimeIsTheNewestRecordOfThatSensorOnly) {
  EXPECT_EQ(storage_->last_oxygen_time(kPen1), 0);
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1001)));
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1003)));
  // 1002 arrives after 1003, so taking the last row inserted instead of the highest time would
  // give the wrong answer.
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1002)));
  EXPECT_TRUE(storage_->add_oxygen(record(kPenA, 2000)));
  // Same location and logger, but sensor 1, with a newer time: it must not raise the 1003 expected
  // for sensor 0.
  EXPECT_TRUE(storage_->add_oxygen(record({"/etc/pen1", 7, 1}, 3000)));
  EXPECT_EQ(storage_->last_oxygen_time(kPen1), 1003);
  EXPECT_EQ(storage_->last_oxygen_time(kPenA), 2000);
  EXPECT_EQ(storage_->last_oxygen_time({"/etc/pen1", 8, 0}), 0);
}

// The result is optional, so "no record yet" stays distinct from a time of 0.
TEST_P(StorageTest, FirstTimeIsTheOldestRecordOfThatSensorOnly) {
  EXPECT_FALSE(storage_->first_oxygen_time(kPen1));
  // A state alone makes the sensor known, but gives it no record.
  EXPECT_TRUE(storage_->add_state({kPen1, "inactive", 900, 950}));
  EXPECT_FALSE(storage_->first_oxygen_time(kPen1));
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1002)));
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1001)));
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1003)));
  // 500 is older than everything sensor 0 has; if the sensor number were ignored, kPen1's first
  // time would come out as 500 instead of 1001.
  EXPECT_TRUE(storage_->add_oxygen(record({"/etc/pen1", 7, 1}, 500)));
  EXPECT_EQ(storage_->first_oxygen_time(kPen1), 1001);
  EXPECT_EQ(storage_->first_oxygen_time({"/etc/pen1", 7, 1}), 500);
  EXPECT_FALSE(storage_->first_oxygen_time(kPenA));
}

// A record is identified by its sensor and time, not by its values. The first one stored wins, and
// the return value tells the caller whether anything was added.
TEST_P(StorageTest, RecordOrStateSentAgainIsKeptOnce) {
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 1001, 7.9)));
  // Same sensor and time but oxygen 6.0: the call returns false and the stored 7.9 stays.
  EXPECT_FALSE(storage_->add_oxygen(record(kPen1, 1001, 6.0)));
  std::vector<OxygenRecord> rows = all_records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].oxygen, 7.9);

  StateRecord state{kPen1, "injecting", 1001, 5000};
  EXPECT_TRUE(storage_->add_state(state));
  // Only the state's name changes while the record time stays 1001, so this counts as a repeat and
  // "injecting" remains the latest state.
  state.state = "inactive";
  EXPECT_FALSE(storage_->add_state(state));
  EXPECT_EQ(storage_->latest_state(kPen1)->state, "injecting");
}

TEST_P(StorageTest, ValuesComeBackExactlyAndMissingOnesAsAbsent) {
  // Sixteen significant digits: an engine that passed numbers through text with the usual six
  // digits would return 7.12346 and fail the exact comparison.
  OxygenRecord exact = record(kPen1, 10, 7.123456789012345);
  exact.temperature = -1.0e-7;
  // An absent depth must come back without a value, not as 0, which would read as a measurement at
  // the surface.
  exact.depth.reset();
  exact.salinity = 1.0e300;
  // The opposite case to the depth: a status of 0 is a real value and must not be returned as
  // absent.
  exact.status = 0;
  exact.received_at = 4102444800;  // past 2038: 64-bit times throughout
  ASSERT_TRUE(storage_->add_oxygen(exact));
  std::vector<OxygenRecord> rows = all_records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].oxygen, 7.123456789012345);
  EXPECT_EQ(rows[0].temperature, -1.0e-7);
  EXPECT_FALSE(rows[0].depth.has_value());
  EXPECT_EQ(rows[0].salinity, 1.0e300);
  EXPECT_EQ(rows[0].status, 0);
  EXPECT_EQ(rows[0].received_at, 4102444800);
}

// Each location is written, looked up, listed and used as a filter, so both the statements that
// store it and those that compare it have to treat it as plain bytes.
TEST_P(StorageTest, LocationsAreKeptAsTheirBytes) {
  // Quotes and SQL, a blank, a path, bytes that are not UTF-8, markup: all only data.
  const StationKey odd[] = {{"pen'); DROP TABLE oxygen_records; --", 1, 0},
                            {"/srv/farm/pen 2", 1, 0},
                            {std::string("pen\xE9\xFF", 5), 1, 0},
                            {"<script>alert(1)</script>", 1, 0}};
  // The time is raised before each use, so the four locations get 11, 12, 13 and 14. Differing
  // times let the second loop notice if two locations had been merged or swapped.
  int64_t time = 10;
  for (const StationKey& key : odd) {
    EXPECT_TRUE(storage_->add_oxygen(record(key, ++time)));
  }
  EXPECT_TRUE(storage_->add_oxygen(record(kPen1, 100)));
  // Starting again from 10 makes the second loop expect the same 11 to 14, in the same order.
  time = 10;
  for (const StationKey& key : odd) {
    EXPECT_EQ(storage_->last_oxygen_time(key), ++time) << key.location;
  }
  std::vector<StationKey> keys = storage_->sensors();
  // The four odd locations and kPen1, whose record also shows that the table outlived the DROP
  // TABLE text.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), odd[2]), keys.end());
  // The location that is not UTF-8 has to match as a filter too, and must select its own single
  // record out of the five.
  ListFilter only;
  only.location = odd[2].location;
  int rows = 0;
  storage_->list_oxygen(only, [&](const OxygenRecord& r) {
    EXPECT_EQ(r.key, odd[2]);
    ++rows;
  });
  EXPECT_EQ(rows, 1);
}

// set_thresholds does two things: it overwrites the sensor's current levels and appends a row to
// the history. The test reads both back, the first through thresholds() and the second through
// list_threshold_changes().
TEST_P(StorageTest, ThresholdsAreReplacedAndEveryChangeIsKeptWithItsOrigin) {
  EXPECT_FALSE(storage_->thresholds(kPen1));
  // No origin is given here, and the change is then recorded with the address "command line", as
  // checked below.
  storage_->set_thresholds(kPen1, {5.0, 9.0, 6.5, 7.5, "auto"}, 100);
  storage_->set_thresholds(kPen1, {5.5, 9.5, 6.0, 7.0, "manual"}, 200, {"192.0.2.7", "ana"});
  storage_->set_thresholds(kPenA, {4.0, 9.0, 6.0, 8.0, "auto"}, 150, {"192.0.2.8", ""});
  std::optional<Thresholds> thresholds = storage_->thresholds(kPen1);
  ASSERT_TRUE(thresholds);
  EXPECT_EQ(thresholds->open, 6.0);
  EXPECT_EQ(thresholds->close, 7.0);
  EXPECT_EQ(thresholds->mode, "manual");
  EXPECT_FALSE(storage_->thresholds({"pen_b", 7, 0}));

  std::vector<ThresholdChange> changes;
  ListFilter filter;
  // Leaves out the change made for kPenA at 150; without the filter there would be three changes,
  // with that one between the two expected here.
  filter.location = kPen1.location;
  storage_->list_threshold_changes(filter, [&](const ThresholdChange& c) { changes.push_back(c); });
  ASSERT_EQ(changes.size(), 2u);
  // Changes are listed oldest first: the one at 100 with its original levels, then the one at 200.
  // The later call must not have altered the earlier row.
  EXPECT_EQ(changes[0].at, 100);
  EXPECT_EQ(changes[0].origin.address, "command line");
  EXPECT_EQ(changes[0].thresholds.open, 6.5);
  EXPECT_EQ(changes[1].at, 200);
  EXPECT_EQ(changes[1].origin.address, "192.0.2.7");
  EXPECT_EQ(changes[1].origin.user, "ana");
  EXPECT_EQ(changes[1].key, kPen1);
}

// The unit and the flow rate are kept with the levels and in each change; without them the
// levels are mg/l and no flow is known.
TEST_P(StorageTest, UnitAndFlowRateAreKeptWithTheThresholdsAndTheirChanges) {
  // Five values leave the unit and flow rate at their defaults; the call at 200 gives seven and
  // sets both.
  storage_->set_thresholds(kPen1, {5.0, 9.0, 6.5, 7.5, "auto"}, 100);
  EXPECT_EQ(storage_->thresholds(kPen1)->unit, kUnitOxygen);
  EXPECT_FALSE(storage_->thresholds(kPen1)->flow_rate);
  storage_->set_thresholds(kPen1, {50, 120, 70, 85, "auto", kUnitSaturation, 1.25}, 200);
  std::optional<Thresholds> now = storage_->thresholds(kPen1);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->unit, kUnitSaturation);
  EXPECT_EQ(now->flow_rate, 1.25);
  std::vector<SensorThresholds> listed;
  storage_->list_thresholds({}, [&](const SensorThresholds& t) { listed.push_back(t); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].thresholds.unit, kUnitSaturation);
  EXPECT_EQ(listed[0].thresholds.flow_rate, 1.25);
  std::vector<ThresholdChange> changes;
  storage_->list_threshold_changes({}, [&](const ThresholdChange& c) { changes.push_back(c); });
  ASSERT_EQ(changes.size(), 2u);
  // The first change keeps the unit in force when it was made, although the sensor has since moved
  // to saturation.
  EXPECT_EQ(changes[0].thresholds.unit, kUnitOxygen);
  EXPECT_FALSE(changes[0].thresholds.flow_rate);
  EXPECT_EQ(changes[1].thresholds.unit, kUnitSaturation);
  EXPECT_EQ(changes[1].thresholds.flow_rate, 1.25);
  // New levels from the command line keep what the page set.
  ASSERT_EQ(run({"thresholds", "/etc/pen1", "7", "0", "55", "120", "72", "85"}), 0) << last_err_;
  // The open level 72 comes from the command, while the unit and the flow rate, which its
  // arguments do not mention, are carried over from the levels stored before.
  EXPECT_EQ(storage_->thresholds(kPen1)->open, 72);
  EXPECT_EQ(storage_->thresholds(kPen1)->unit, kUnitSaturation);
  EXPECT_EQ(storage_->thresholds(kPen1)->flow_rate, 1.25);
  std::string out;
  ASSERT_EQ(run({"list", "thresholds"}, &out), 0) << last_err_;
  // The newline in the searched text pins the flow rate as the last column of the row, with the
  // unit just before it.
  EXPECT_NE(out.find(",saturation,1.25\n"), std::string::npos) << out;
}

TEST_P(StorageTest, RecentRecordsAreTheNewestFirstAndLatestStateTheLastReceived) {
  EXPECT_TRUE(storage_->recent_oxygen(kPen1, 3).empty());
  EXPECT_FALSE(storage_->latest_state(kPen1));
  // Stored out of order so that insertion order cannot pass for time order: the newest three of
  // these are 1005, 1004 and 1003.
  for (int64_t time : {1001, 1005, 1003, 1004, 1002}) {
    storage_->add_oxygen(record(kPen1, time));
  }
  // Has the highest time of all but belongs to another sensor, so it must not appear among kPen1's
  // recent records.
  storage_->add_oxygen(record(kPenA, 9999));
  std::vector<OxygenRecord> recent = storage_->recent_oxygen(kPen1, 3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].time, 1005);
  EXPECT_EQ(recent[1].time, 1004);
  EXPECT_EQ(recent[2].time, 1003);
  EXPECT_EQ(recent[0].key, kPen1);

  storage_->add_state({kPen1, "not_injecting", 1001, 6000});
  storage_->add_state({kPen1, "injecting", 1002, 6001});
  // Received after both of kPen1's states, yet it must not become kPen1's latest.
  storage_->add_state({kPenA, "inactive", 9999, 7000});
  std::optional<StateRecord> state = storage_->latest_state(kPen1);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "injecting");
  EXPECT_EQ(state->record_time, 1002);
  EXPECT_EQ(state->received_at, 6001);
}

// A state has two times: when it arrived and, if known, the time of the record it belongs to. The
// filter's from and to apply to the arrival unless states_by_record_time is set.
TEST_P(StorageTest, StatesAreFilteredByArrivalOrByTheirRecordsTime) {
  storage_->add_state({kPen1, "inactive", 100, 5000});
  storage_->add_state({kPen1, "injecting", 200, 5001});
  storage_->add_state({kPen1, "not_injecting", std::nullopt, 5002});
  ListFilter filter;
  // The range 150 to 250 holds the record time 200 but none of the arrivals from 5000 on, so a
  // filter that used the wrong time would find nothing.
  filter.from = 150;
  filter.to = 250;
  filter.states_by_record_time = true;
  std::vector<std::string> found;
  storage_->list_states(filter, [&](const StateRecord& r) { found.push_back(r.state); });
  EXPECT_EQ(found, std::vector<std::string>{"injecting"});
  // The bound is exclusive: the state at 100 is not before 100, but it is before 101.
  EXPECT_FALSE(storage_->state_before(kPen1, 100));
  EXPECT_EQ(storage_->state_before(kPen1, 101)->state, "inactive");
  EXPECT_EQ(storage_->state_before(kPen1, 10000)->state, "injecting");  // no record time: none
  EXPECT_FALSE(storage_->state_before(kPenA, 10000));
  // Resetting the filter also drops states_by_record_time, so 5001 below is compared with the
  // arrival. That brings back the state without a record time, and the arrival at exactly 5001 is
  // included.
  filter = {};
  filter.from = 5001;
  found.clear();
  storage_->list_states(filter, [&](const StateRecord& r) { found.push_back(r.state); });
  EXPECT_EQ(found, (std::vector<std::string>{"injecting", "not_injecting"}));
}

// Alternates between the command and the storage interface, so each must see what the other wrote.
// A sensor without a set interval has no value.
TEST_P(StorageTest, IntervalIsSetReplacedAndClearedByTheCommand) {
  EXPECT_FALSE(storage_->interval(kPen1));
  ASSERT_EQ(run({"interval", "/etc/pen1", "7", "0", "300"}), 0) << last_err_;
  EXPECT_EQ(storage_->interval(kPen1), 300);
  EXPECT_FALSE(storage_->interval(kPenA));
  storage_->set_interval(kPen1, 120);
  EXPECT_EQ(storage_->interval(kPen1), 120);
  // The word "learn" in place of a number removes the stored interval, after which the sensor
  // reads as if none had ever been set.
  ASSERT_EQ(run({"interval", "/etc/pen1", "7", "0", "learn"}), 0) << last_err_;
  EXPECT_FALSE(storage_->interval(kPen1));
  // 10 and 70000 are numbers outside the accepted range, the other two are no numbers at all; each
  // ends in status 2.
  for (const char* bad : {"10", "70000", "x", ""}) {
    EXPECT_EQ(run({"interval", "/etc/pen1", "7", "0", bad}), 2) << bad;
  }
}

// An alarm's current state is one row per sensor and kind, replaced at each save, while the events
// passed with a save are added to a history that stays.
TEST_P(StorageTest, AlarmsAreUpdatedInPlaceAndTheirEventsKept) {
  AlarmState alarm;
  alarm.key = kPen1;
  alarm.kind = "low_oxygen";
  alarm.pending_since = 100;
  // With an empty event list the state is saved and the history gets nothing.
  storage_->save_alarm(alarm, {});
  // The second save must also clear pending_since in the stored row. An update that wrote just the
  // values present would leave the old 100 behind.
  alarm.pending_since.reset();
  alarm.active = true;
  alarm.raised_at = 400;
  alarm.paused_until = 9000;
  alarm.notified_at = 401;
  alarm.detail = "oxygen 4.0 mg/l";
  storage_->save_alarm(alarm, {{kPen1, "low_oxygen", "raised", 400, {}, "oxygen 4.0 mg/l"},
                               {kPen1, "low_oxygen", "notified", 401, {}, ""}});
  // Fills fields the first alarm leaves unset, acknowledged and cleared_at, so that two columns
  // mixed up with each other would show.
  AlarmState silent;
  silent.key = kPenA;
  silent.kind = "silent";
  silent.acknowledged = true;
  silent.cleared_at = 555;
  storage_->save_alarm(silent,
                       {{kPenA, "silent", "acknowledged", 500, {"192.0.2.9", "joan"}, "quiet"}});

  std::vector<AlarmState> alarms = storage_->alarms();
  // Three saves make two rows, because the first two were for the same sensor and kind.
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].key, kPen1);
  EXPECT_TRUE(alarms[0].active);
  EXPECT_FALSE(alarms[0].acknowledged);
  EXPECT_FALSE(alarms[0].pending_since);
  EXPECT_EQ(alarms[0].raised_at, 400);
  EXPECT_EQ(alarms[0].paused_until, 9000);
  EXPECT_EQ(alarms[0].notified_at, 401);
  EXPECT_EQ(alarms[0].detail, "oxygen 4.0 mg/l");
  EXPECT_TRUE(alarms[1].acknowledged);
  EXPECT_EQ(alarms[1].cleared_at, 555);

  ListFilter filter;
  // The bound is inclusive: "raised" at 400 falls out, "notified" at 401 stays, and "acknowledged"
  // at 500 follows although it belongs to another sensor.
  filter.from = 401;
  std::vector<AlarmEvent> events;
  storage_->list_alarm_events(filter, [&](const AlarmEvent& e) { events.push_back(e); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "notified");
  EXPECT_EQ(events[1].event, "acknowledged");
  EXPECT_EQ(events[1].origin.user, "joan");
  EXPECT_EQ(events[1].origin.address, "192.0.2.9");
  EXPECT_EQ(events[1].key, kPenA);
}

TEST_P(StorageTest, ListingIsCsvFilteredByStationAndTime) {
  storage_->add_oxygen(record(kPen1, 1001));
  storage_->add_oxygen(record(kPen1, 1002));
  storage_->add_oxygen(record(kPen1, 1003));
  // The comma in the location would split the column, so the listing must put the field in quotes:
  // "a,b" counts as one value.
  storage_->add_oxygen(record({"a,b", 7, 0}, 1002));
  OxygenRecord failed = record(kPenA, 1002);
  // An absent value is written as an empty field, giving "1002,,14.5" in the row below. A status
  // of 0 is still written as 0.
  failed.oxygen.reset();
  failed.status = 0;
  storage_->add_oxygen(failed);
  std::string out;
  ASSERT_EQ(run({"list", "oxygen", "--location", "/etc/pen1", "--from", "1002"}, &out), 0)
      << last_err_;
  EXPECT_EQ(out,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
            "/etc/pen1,7,0,1002,7.9,14.5,2.0,33.0,1,5000\n"
            "/etc/pen1,7,0,1003,7.9,14.5,2.0,33.0,1,5000\n");
  // Equal bounds select the records of that very second, because both ends are inclusive, and the
  // two options may come in either order.
  ASSERT_EQ(run({"list", "oxygen", "--to", "1002", "--from", "1002"}, &out), 0) << last_err_;
  EXPECT_EQ(out,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
            "/etc/pen1,7,0,1002,7.9,14.5,2.0,33.0,1,5000\n"
            "\"a,b\",7,0,1002,7.9,14.5,2.0,33.0,1,5000\n"
            "pen_a,7,0,1002,,14.5,2.0,33.0,0,5000\n");
  // No match is not an error: the status is 0 and the header is written alone.
  ASSERT_EQ(run({"list", "oxygen", "--logger", "8"}, &out), 0) << last_err_;
  EXPECT_EQ(out,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n");
}

TEST_P(StorageTest, ThresholdsCommandSetsWhatTheListShows) {
  // The mode is left out here and is stored as "auto".
  ASSERT_EQ(run({"thresholds", "/etc/pen1", "7", "0", "5", "9", "6.5", "7.5"}), 0) << last_err_;
  std::string out;
  ASSERT_EQ(run({"list", "thresholds"}, &out), 0) << last_err_;
  EXPECT_NE(out.find("/etc/pen1,7,0,5.0,9.0,6.5,7.5,auto,"), std::string::npos) << out;

  // Each row breaks one rule: the order of the levels, a level that is not finite, a mode holding
  // a quote, a logger that is not a number, a level too few.
  const std::vector<std::string> bad[] = {
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "7.5", "6.5"},  // open above close
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "nan", "7.5"},
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "6.5", "7.5", "a\"b"},
      {"thresholds", "/etc/pen1", "x", "0", "5", "9", "6.5", "7.5"},
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "6.5"},
  };
  for (const auto& args : bad) {
    // args[6] is the open level, used to label a failure. It exists even in the shortest row,
    // which has exactly seven entries; a shorter row added above would be read past its end.
    EXPECT_EQ(run(args), 2) << args[6];
  }
  // The refused commands must not have written anything: the first of them, for one, would have
  // left 7.5.
  EXPECT_EQ(storage_->thresholds(kPen1)->open, 6.5);
}

TEST_P(StorageTest, LastTimeAndNewestRecordGoByTheEarlierOfStationAndArrivalTime) {
  struct Case {
    const char* label;
    int64_t time;
    int64_t received_at;
  };
  // Arrival order: right clock, a clock two hours ahead, a backlog sent after an outage.
  const Case cases[] = {{"right", 1700000000, 1700000005},
                        {"ahead", 1700007260, 1700000060},
                        {"backlog", 1699990000, 1700000120}};
  // The earlier of the two times is 1700000000 for the right record, 1700000060 for the one ahead
  // and 1699990000 for the backlog. Going by station time alone would make the last time
  // 1700007260, and going by arrival alone 1700000120.
  for (const Case& c : cases) {
    OxygenRecord r = record(kPen1, c.time);
    r.received_at = c.received_at;
    ASSERT_TRUE(storage_->add_oxygen(r)) << c.label;
  }
  // The ahead record counts from its arrival; the backlog keeps its own old time.
  EXPECT_EQ(storage_->last_oxygen_time(kPen1), 1700000060);
  std::vector<OxygenRecord> recent = storage_->recent_oxygen(kPen1, 3);
  ASSERT_EQ(recent.size(), 3u);
  // The earlier time decides the order, but the record is returned with its own station time, two
  // hours ahead as it was sent.
  EXPECT_EQ(recent[0].time, 1700007260);
  EXPECT_EQ(recent[1].time, 1700000000);
  EXPECT_EQ(recent[2].time, 1699990000);
}

// The offset is the smallest difference between arrival and station time among the records in the
// window. Delays only lengthen that difference, so the quickest delivery tells the most about the
// clock.
TEST_P(StorageTest, ClockOffsetIsTheSoonestArrivalOfTheWindow) {
  EXPECT_FALSE(storage_->clock_offset(kPen1, 0));
  struct Arrival {
    int64_t time;
    int64_t received_at;
  };
  // A backlog an hour late, then live records 5 and 8 s after their time; one before the
  // window two hours ahead.
  for (Arrival a : {Arrival{1699990000, 1699992000}, Arrival{1700000000, 1700003600},
                    Arrival{1700003000, 1700003605}, Arrival{1700003100, 1700003108}}) {
    OxygenRecord r = record(kPen1, a.time);
    r.received_at = a.received_at;
    storage_->add_oxygen(r);
  }
  // Arrival minus station time gives 2000, 3600, 605 and 8 s for the four records, so 8 is the
  // result for both starts of the window.
  EXPECT_EQ(storage_->clock_offset(kPen1, 1700003000), 8);
  EXPECT_EQ(storage_->clock_offset(kPen1, 1699990000), 8);
  // This start is later than the last arrival, 1700003608. A window without records gives no value
  // rather than 0, which would claim a clock that is exactly right.
  EXPECT_FALSE(storage_->clock_offset(kPen1, 1700003700));
  EXPECT_FALSE(storage_->clock_offset(kPenA, 0));
}

// Builds a refusal as it looks at its first arrival, with first_at and last_at equal. The key is
// optional because a request may be refused without a sensor having been read from it.
RefusedRecord refused(const std::string& raw, std::optional<StationKey> key, int64_t at,
                      const char* cause = kRefusedFuture) {
  RefusedRecord r;
  r.raw = raw;
  r.reason = "a reason";
  r.cause = cause;
  r.key = std::move(key);
  r.record_time = 4102444800;
  r.first_at = at;
  r.last_at = at;
  return r;
}

// The raw request is the identity of a refused record. Sending it again raises the count, which
// add_refused returns, and moves last_at, while the other fields stay as first stored.
TEST_P(StorageTest, RefusedRecordIsKeptOnceCountedFilteredAndTakenOut) {
  // Holds a byte that is not UTF-8 and carriage returns, all of which must survive unchanged for
  // the repeat to be recognised and for the text to be listed.
  const std::string raw = "PUT /pen\xE9/oxygen/7/0/?time=4102444800\r\r";
  EXPECT_EQ(storage_->add_refused(refused(raw, kPen1, 100)), 1);
  // Same raw text, but another sensor, cause and reason: it must be counted on the first row and
  // not make a second one.
  RefusedRecord again = refused(raw, kPenA, 200, kRefusedContent);
  again.reason = "another";
  EXPECT_EQ(storage_->add_refused(again), 2);
  EXPECT_EQ(storage_->add_refused(refused("PUT /x\x01/oxygen/7/0/?", std::nullopt, 300)), 1);
  std::vector<RefusedRecord> rows;
  storage_->list_refused({}, [&](const RefusedRecord& r) { rows.push_back(r); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].raw, raw);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].first_at, 100);
  EXPECT_EQ(rows[0].last_at, 200);
  EXPECT_EQ(rows[0].key, kPen1);  // what the first arrival said stays
  EXPECT_EQ(rows[0].reason, "a reason");
  EXPECT_EQ(rows[0].record_time, 4102444800);
  EXPECT_FALSE(rows[1].key);

  ListFilter by_key;
  by_key.location = kPen1.location;
  by_key.logger = 7;
  int matched = 0;
  storage_->list_refused(by_key, [&](const RefusedRecord&) { ++matched; });
  // The row without a key cannot match a filter on location and logger.
  EXPECT_EQ(matched, 1);
  ListFilter by_time;
  // The first row was last seen at 200 and drops out; the second, at 300, remains.
  by_time.from = 250;
  std::vector<int64_t> ids;
  storage_->list_refused(by_time, [&](const RefusedRecord& r) { ids.push_back(r.id); });
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], rows[1].id);

  EXPECT_TRUE(storage_->remove_refused(rows[0].id));
  // Removing the same id again returns false, so a caller can tell that the row was already gone.
  EXPECT_FALSE(storage_->remove_refused(rows[0].id));
  rows.clear();
  storage_->list_refused({}, [&](const RefusedRecord& r) { rows.push_back(r); });
  EXPECT_EQ(rows.size(), 1u);
  // Refused records never count as measurements: two arrivals for kPen1 leave its last time at 0.
  EXPECT_EQ(storage_->last_oxygen_time(kPen1), 0);
}

TEST_P(StorageTest, TimeRefusalsCountStationsNotSensorsAndOnlyTheirTime) {
  OxygenRecord good = record({"pen_b", 1, 0}, 900);
  good.received_at = 1000;
  storage_->add_oxygen(good);
  // A second sensor on the same logger; pen_b must still count as one station.
  good.key.sensor = 1;
  storage_->add_oxygen(good);
  OxygenRecord old = record({"pen_c", 1, 0}, 100);
  old.received_at = 100;  // before the window
  storage_->add_oxygen(old);
  // pen_a has no stored record and is heard through its refusals alone. Its two sensors were
  // refused for a future and a past time, and together they make one refused station.
  storage_->add_refused(refused("a", StationKey{"pen_a", 1, 0}, 1000));
  storage_->add_refused(refused("b", StationKey{"pen_a", 1, 1}, 1000, kRefusedPast));
  // A refusal over the content says nothing about the time, so pen_d is in neither count.
  storage_->add_refused(refused("c", StationKey{"pen_d", 1, 0}, 1000, kRefusedContent));
  storage_->add_refused(refused("d", StationKey{"pen_e", 1, 0}, 100));  // before the window
  TimeRefusals refusals = storage_->time_refusals(500);
  // With the window starting at 500, pen_c and pen_e, both at 100, are left out as well.
  EXPECT_EQ(refusals.stations_heard, 2);  // pen_a and pen_b
  EXPECT_EQ(refusals.stations_refused, 1);
}

TEST_P(StorageTest, RefusedListAndAcceptRefusedTakeInOnlyGoodRecords) {
  // The command judges the refused times against the current time, so the test builds its times
  // around the real clock instead of fixed numbers.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Builds a request as it was received. The location /etc/pen1 has a slash of its own, hence the
  // two slashes after PUT.
  auto put = [](int64_t time, const char* oxygen) {
    return "PUT //etc/pen1/oxygen/7/0/?oxy=" + std::string(oxygen) +
           "&temp=14.5&time=" + std::to_string(time) + "&depth=2&salinity=33.0&status=1\r\r";
  };
  // Refused while the server's clock was two days behind.
  storage_->add_refused(refused(put(now - 600, "6.1"), kPen1, now - 172800));
  // Its time is acceptable now, but the oxygen value is not a number, so it has to stay refused.
  storage_->add_refused(refused(put(now - 540, "x"), kPen1, now - 172800, kRefusedContent));
  // Still two days ahead of the current time, so accepting it now must fail as it did at first.
  storage_->add_refused(refused(put(now + 172800, "6.3"), kPen1, now - 172800));
  // Has the same measured values as the request refused for now - 480, which therefore counts as
  // there already. The request with 6.5 for the same time differs from it and stays as a clash.
  OxygenRecord there = record(kPen1, now - 480, 6.4);
  there.temperature = 14.5;
  storage_->add_oxygen(there);
  storage_->add_refused(refused(put(now - 480, "6.4"), kPen1, now - 172800));
  storage_->add_refused(refused(put(now - 480, "6.5"), kPen1, now - 172800, kRefusedClash));
  // The request text names /etc/pen1, but the filter goes by the key kept with the row, so
  // --location passes over this one.
  storage_->add_refused(refused(put(now - 420, "6.6"), kPenA, now - 172800));

  std::string out;
  ASSERT_EQ(run({"list", "refused", "--location", "/etc/pen1"}, &out), 0) << last_err_;
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "id,location,logger,sensor,record_time,first_at,last_at,count,cause,reason,request");
  // The request's carriage returns are written out, so that a row stays one line.
  EXPECT_NE(out.find(",1,future,a reason,PUT //etc/pen1/oxygen/7/0/?oxy=6.1&temp=14.5&time=" +
                     std::to_string(now - 600) + "&depth=2&salinity=33.0&status=1\\x0D\\x0D\n"),
            std::string::npos)
      << out;
  // The header and the five rows of /etc/pen1; an unescaped line break in a request would raise
  // the number.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);

  ASSERT_EQ(run({"accept-refused", "--location", "/etc/pen1"}, &out), 0) << last_err_;
  EXPECT_EQ(out, "accept-refused: 1 stored, 1 there already, 3 left refused\n");
  std::vector<OxygenRecord> rows = all_records();
  // The record that was there before and the one taken in; the repeat with 6.4 adds none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].time, now - 600);
  EXPECT_EQ(rows[0].oxygen, 6.1);
  EXPECT_EQ(rows[0].received_at, now - 172800);  // its first arrival
  std::vector<std::string> left;
  storage_->list_refused({}, [&](const RefusedRecord& r) { left.push_back(r.cause); });
  // The stored row and the one found there already are taken out of the refused list. The last
  // "future" is kPenA's, which the command did not touch.
  EXPECT_EQ(left, (std::vector<std::string>{"content", "future", "clash", "future"}));
  EXPECT_EQ(run({"accept-refused", "extra"}), 2);
  EXPECT_EQ(run({"list", "refused", "--from", "x"}), 2);
}

// Runs SQL on the test's database directly, beside the engine.
void run_sql(TestEngine engine, const std::string& name, const std::string& sql) {
  if (engine == TestEngine::kSqlite) {
    sqlite3* db = nullptr;
    // The path is what follows the first colon of the name. Without a colon, find gives npos, and
    // adding 1 wraps to 0, so the whole name is used.
    ASSERT_EQ(sqlite3_open(name.substr(name.find(':') + 1).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return;
  }
  PGconn* conn = PQconnectdb(name.c_str());
  // PQexec runs several statements in one string as a single transaction and returns the last
  // result, or the error that stopped it, so one status check covers them all.
  PGresult* result = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
}

TEST_P(StorageTest, DatabaseOfTheSecondSchemaOpensWithItsRecordsAndKeepsRefusedOnes) {
  storage_->add_oxygen(record(kPen1, 1001));
  // Closes the engine's connection before the schema is changed beneath it; the version is then
  // read afresh by the next open().
  storage_.reset();
  // Back to what a server of the second schema left: no refused records, no new indexes.
  run_sql(GetParam(), db_->name(),
          GetParam() == TestEngine::kSqlite
              ? "DROP TABLE refused_records; DROP INDEX oxygen_records_station_latest;"
                " DROP INDEX oxygen_records_station_arrival; PRAGMA user_version = 2;"
              : "DROP TABLE refused_records; DROP INDEX oxygen_records_station_latest;"
                " DROP INDEX oxygen_records_station_arrival; DELETE FROM schema_version;"
                " INSERT INTO schema_version (version) VALUES (2);");
  storage_ = db_->open();
  EXPECT_EQ(storage_->last_oxygen_time(kPen1), 1001);
  EXPECT_EQ(storage_->add_refused(refused("r", kPen1, 10)), 1);
  // The repeat is counted as 2, which shows that the rebuilt table also recognises a request it
  // already holds.
  EXPECT_EQ(storage_->add_refused(refused("r", kPen1, 11)), 2);
  storage_.reset();
  storage_ = db_->open();  // opened again at the new schema: nothing is made twice
  // A count of 3 shows that the second opening kept the table and its row; a table made anew would
  // start again at 1.
  EXPECT_EQ(storage_->add_refused(refused("r", kPen1, 12)), 3);
}

// Thresholds kept by a server of the third schema, before units and flow rates: mg/l, no
// flow rate, their history too; both can be set once the database is opened again.
TEST_P(StorageTest, DatabaseOfTheThirdSchemaKeepsItsThresholdsAsMgPerLitre) {
  storage_->set_thresholds(kPen1, {5.0, 9.0, 6.5, 7.5, "auto"}, 100);
  storage_.reset();
  // SQLite drops one column per ALTER TABLE, so it needs four statements where PostgreSQL needs
  // two. Both the current levels and their history lose the two columns.
  run_sql(GetParam(), db_->name(),
          GetParam() == TestEngine::kSqlite
              ? "ALTER TABLE thresholds DROP COLUMN unit; ALTER TABLE thresholds DROP COLUMN"
                " flow_rate; ALTER TABLE threshold_changes DROP COLUMN unit;"
                " ALTER TABLE threshold_changes DROP COLUMN flow_rate; PRAGMA user_version = 3;"
              : "ALTER TABLE thresholds DROP COLUMN unit, DROP COLUMN flow_rate;"
                " ALTER TABLE threshold_changes DROP COLUMN unit, DROP COLUMN flow_rate;"
                " DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (3);");
  storage_ = db_->open();
  std::optional<Thresholds> kept = storage_->thresholds(kPen1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->open, 6.5);
  EXPECT_EQ(kept->unit, kUnitOxygen);
  EXPECT_FALSE(kept->flow_rate);
  storage_->set_thresholds(kPen1, {50, 120, 70, 85, "auto", kUnitSaturation, 2.0}, 200);
  std::vector<ThresholdChange> changes;
  storage_->list_threshold_changes({}, [&](const ThresholdChange& c) { changes.push_back(c); });
  ASSERT_EQ(changes.size(), 2u);
  // The change stored before the upgrade reads as mg/l, next to the new one in saturation.
  EXPECT_EQ(changes[0].thresholds.unit, kUnitOxygen);
  EXPECT_EQ(changes[1].thresholds.unit, kUnitSaturation);
  EXPECT_EQ(changes[1].thresholds.flow_rate, 2.0);
  storage_.reset();
  storage_ = db_->open();  // opened again at the new schema: no column is added twice
  EXPECT_EQ(storage_->thresholds(kPen1)->flow_rate, 2.0);
}

// A group is stored whole at its commit or not at all; until then no other connection
// sees any of it, and a change that is a transaction of its own nests inside it.
TEST_P(StorageTest, GroupIsStoredWholeAtItsCommitOrNotAtAll) {
  const StationKey pen1{"/etc/pen1", 7, 0};
  // A second connection to the same database, used to see what is really committed; storage_ sees
  // its own uncommitted changes and could not show that.
  std::unique_ptr<Storage> reader = db_->open();
  storage_->begin_group();
  for (int64_t time : {1001, 1002, 1003}) {
    EXPECT_TRUE(storage_->add_oxygen(record(pen1, time)));
  }
  // Writes the current levels and a history row, which form a transaction of their own. Inside the
  // group it must nest: ending it must not commit the records added before it.
  storage_->set_thresholds(pen1, {5.0, 9.0, 6.5, 7.5, "auto"}, 100);
  // Had the nested change committed the outer transaction, the reader would see 1003 here already.
  EXPECT_EQ(reader->last_oxygen_time(pen1), 0);
  storage_->commit_group();
  EXPECT_EQ(reader->last_oxygen_time(pen1), 1003);
  EXPECT_EQ(reader->thresholds(pen1)->open, 6.5);

  storage_->begin_group();
  EXPECT_TRUE(storage_->add_oxygen(record(pen1, 1004)));
  storage_->set_thresholds(pen1, {5.0, 9.0, 6.0, 7.0, "auto"}, 200);
  // Takes back both the record and the levels. The reader then still finds 1003 and 6.5 from the
  // first group, not 1004 and 6.0.
  storage_->abandon_group();
  EXPECT_EQ(reader->last_oxygen_time(pen1), 1003);
  EXPECT_EQ(reader->thresholds(pen1)->open, 6.5);
  // The connection that wrote the group must have forgotten it as well, and must still be usable
  // after the abandoned transaction.
  EXPECT_EQ(storage_->last_oxygen_time(pen1), 1003);
  EXPECT_EQ(storage_->storage_health(), "");
}

// Makes one copy of every StorageTest case for each engine. The function supplies the ending of
// the test's name, which has to be unique and made of characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Engines, StorageTest,
                         testing::Values(TestEngine::kSqlite, TestEngine::kPostgres),
                         [](const testing::TestParamInfo<TestEngine>& info) {
                           return test_engine_name(info.param);
                         });

}  // namespace
}  // namespace data_server
