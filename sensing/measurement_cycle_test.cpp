/*
 * Steps measurement_cycle call by call against scripted sensor answers and checks the bytes sent,
 * the event log and measurement_table. All queries of a cycle happen inside its reading call, so
 * the answers are queued before it. The cycle phase and the settings are globals, which the
 * fixture sets afresh for each test.
 */
#include "sensing/measurement_cycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/serial.hpp"
#include "injection/eventlog.hpp"
#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/fake_journal.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fixture/sensor_frames.hpp"

namespace {

// Six fields, the fewest measurement_parse accepts; the third, 7.91, is the oxygen value checked
// below.
const std::string kPayload = "2.5 14.8 7.91 3 12.0 500";

// The real sensor link and event log over the fakes of the board: sensors answer from
// scripted lines, a silent one times out at once.
class MeasurementCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    clock_fake_reset();
    // smart_sensor_read_line gives up on a silent line only once the seconds counter is more than
    // 2 past the last activity, so the clock has to move during a read.
    clock_fake.seconds_per_read = 1;
    clock_fake.now = 1700000000;
    board_io_fake_reset();
    logfile_fake_reset();
    fake_journal_reset();
    eventlog_init();
    measurement_init();
    measurement_cycle_init();
    station_config = StationConfig{};
    settings_set_defaults();
    // Comes after the defaults so that they cannot replace it.
    station_config.sensors_active = 1;
    console_bind(UART_RADIO, UART_RADIO);
  }

  // Runs a whole KAV cycle: the start call, then the reading call.
  void run_cycle() {
    // The start call sets a wait of one, which the next call counts down to 0 before reading. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(measurement_cycle(1), 1);
    ASSERT_EQ(measurement_cycle(0), 0);
  }

  // Each attempt sends the command once, so its occurrences in the sent bytes count the attempts,
  // answered or not.
  static int requests() {
    std::string sent = serial_fake_sent(UART_SENSORS);
    int count = 0;
    for (size_t at = sent.find("meas sal"); at != std::string::npos;
         at = sent.find("meas sal", at + 1)) {
      count++;
    }
    return count;
  }
};

TEST_F(MeasurementCycleTest, KavReadsAtTheCallAfterTheStartTolvenarAtTheFifteenth) {
  struct Case {
    uint8_t device_mode;
    int waiting_calls;  // calls after the start that still return 1
  };
  // The wait is decremented before it is tested. From 15, calls 1 to 14 leave 14 down to 1 and
  // return 1, and the fifteenth reaches 0 and reads; KAV's wait of 1 reaches 0 at once.
  for (const Case& c : {Case{DEVICE_MODE_KAV, 0}, Case{DEVICE_MODE_TOLVENAR, 14}}) {
    serial_fake_reset();
    measurement_cycle_init();
    station_config.device_mode = c.device_mode;
    serial_fake_answer(UART_SENSORS, sensor_frame(kPayload));
    EXPECT_EQ(measurement_cycle(1), 1);
    EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 1) << "powered at the start";
    for (int i = 0; i < c.waiting_calls; i++) {
      EXPECT_EQ(measurement_cycle(0), 1) << "call " << i + 1;
    }
    EXPECT_EQ(requests(), 0) << "nothing asked while the sensors settle";
    EXPECT_EQ(measurement_cycle(0), 0);
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0) << "powered down at the end";
    EXPECT_EQ(serial_fake_rx_enabled(UART_SENSORS), 0);
  }
}

TEST_F(MeasurementCycleTest, FinishedCycleTouchesNothingUntilTheNextStart) {
  serial_fake_answer(UART_SENSORS, sensor_frame(kPayload));
  run_cycle();
  serial_fake_clear_sent(UART_SENSORS);
  size_t journal = fake_journal().size();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(measurement_cycle(0), 0);
  }
  EXPECT_EQ(serial_fake_sent(UART_SENSORS), "");
  EXPECT_EQ(fake_journal().size(), journal);
  // A start in the middle of a cycle begins it again and powers the sensors again.
  EXPECT_EQ(measurement_cycle(1), 1);
  EXPECT_EQ(measurement_cycle(1), 1);
  // One power-on from run_cycle plus one for each of the two starts, the second of which
  // interrupts a waiting cycle.
  EXPECT_EQ(fake_journal_count("sensor_power_on(0)"), 3);
}

// What the sensor answers attempt by attempt, and what the cycle makes of it.
struct RetryCase {
  const char* name;
  // Total attempts, not extra ones: 3 allows three queries.
  uint16_t retries;
  std::vector<std::string> answers;
  int requests;
  const char* event;  // the one event of the cycle; null for none
  bool valid;
};

class MeasurementRetries : public MeasurementCycleTest,
                           public ::testing::WithParamInterface<RetryCase> {};

// The cycle keeps only the latest failure and logs it after the last attempt, so a bad checksum
// followed by a bad field gives the parse event alone. Too short an answer ends the attempts at
// once, which is why it costs one request even with 3 retries.
TEST_P(MeasurementRetries, LastFailureIsReportedOnceAndClearsTheRecord) {
  const RetryCase& c = GetParam();
  station_config.smart_sensor_retries = c.retries;
  for (const std::string& answer : c.answers) {
    serial_fake_answer(UART_SENSORS, answer);
  }
  run_cycle();
  EXPECT_EQ(requests(), c.requests);
  const SensorReading& r = measurement_table.sensors[0];
  EXPECT_EQ(r.valid[0], c.valid ? 1 : 0);
  EXPECT_FLOAT_EQ(r.oxygen, c.valid ? 7.91f : -1.0f);
  std::vector<std::string> expected_log;
  if (c.event != nullptr) {
    expected_log.push_back(std::string(c.event) + " 0");
  }
  EXPECT_EQ(logfile_fake_lines, expected_log);
  // The time is taken before the first query, so retries do not shift it.
  EXPECT_EQ(measurement_table.time, 1700000000);
}

// The reader drops the line feed of "abcd\n" and keeps 4 bytes, one below the minimum of 5. The
// last case cuts off the leading ':', for which smart_sensor_check_frame returns -1, not -2; the
// cycle reports both as a bad CRC.
INSTANTIATE_TEST_SUITE_P(
    Answers, MeasurementRetries,
    ::testing::Values(
        RetryCase{"Good", 3, {sensor_frame(kPayload)}, 1, nullptr, true},
        RetryCase{"SilentOnceWhateverTheRetries", 3, {""}, 1, "Error reading sensor", false},
        RetryCase{
            "ShorterThanFiveBytesIsNoAnswer", 3, {"abcd\n"}, 1, "Error reading sensor", false},
        RetryCase{"BadCrcTwiceThenGood",
                  3,
                  {sensor_frame_bad_crc(kPayload), sensor_frame_bad_crc(kPayload),
                   sensor_frame(kPayload)},
                  3,
                  nullptr,
                  true},
        RetryCase{"BadCrcEveryTime",
                  3,
                  {sensor_frame_bad_crc(kPayload), sensor_frame_bad_crc(kPayload),
                   sensor_frame_bad_crc(kPayload)},
                  3,
                  "Bad CRC from smart sensor",
                  false},
        RetryCase{"BadCrcThenNanTemperature",
                  2,
                  {sensor_frame_bad_crc(kPayload), sensor_frame("2.5 nan 7.91 3 12.0 500")},
                  2,
                  "Error parsing string from smart sensor",
                  false},
        RetryCase{"MissingColonIsAFramingFailure",
                  1,
                  {sensor_frame(kPayload).substr(1)},
                  1,
                  "Bad CRC from smart sensor",
                  false}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST_F(MeasurementCycleTest, NoRetriesQueriesNothingButStampsTheTimeAndStoresHistory) {
  station_config.smart_sensor_retries = 0;
  // With 0 retries the loop body never runs and no failure is recorded, so measurement_clear,
  // which would write -1.0 here, is not called.
  measurement_table.sensors[0].oxygen = 6.5f;
  measurement_table.sensors[0].valid[0] = 1;
  run_cycle();
  EXPECT_EQ(requests(), 0);
  EXPECT_FLOAT_EQ(measurement_table.sensors[0].oxygen, 6.5f) << "the record keeps its values";
  EXPECT_EQ(measurement_table.time, 1700000000);
  EXPECT_TRUE(logfile_fake_lines.empty());
  MeasurementTable entry;
  ASSERT_EQ(measurement_get_history(&entry, 1), 0);
  EXPECT_EQ(entry.time, 1700000000);
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0) << "powered down as usual";
}

TEST_F(MeasurementCycleTest, OneFailingSensorDoesNotStopTheOthers) {
  station_config.sensors_active = 3;
  // Answers are used up in sensor order. The silent sensor 1 is not asked again; a second query
  // would take the line meant for sensor 2.
  serial_fake_answer(UART_SENSORS, sensor_frame("1.0 10.0 6.0 0 0 500"));
  serial_fake_answer(UART_SENSORS, "");
  serial_fake_answer(UART_SENSORS, sensor_frame("3.0 12.0 8.0 0 0 500"));
  run_cycle();
  EXPECT_FLOAT_EQ(measurement_table.sensors[0].oxygen, 6.0f);
  EXPECT_EQ(measurement_table.sensors[1].valid[0], 0);
  EXPECT_FLOAT_EQ(measurement_table.sensors[2].oxygen, 8.0f);
  EXPECT_EQ(logfile_fake_lines, std::vector<std::string>{"Error reading sensor 1"});
}

}  // namespace
