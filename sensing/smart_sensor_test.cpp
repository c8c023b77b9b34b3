/*
 * Runs the smart sensor functions against scripted serial, clock and journal fakes and compares
 * the exact bytes sent, kept and printed. A test first queues input or answers on UART_SENSORS,
 * then makes the call, which runs to its end before the recorded traffic is examined, so the whole
 * script has to be in place beforehand. The fakes and station_config are global: SetUp resets them
 * before each test, and the table loops that use the channel reset the serial fake again for each
 * case. The frame check at the end works on strings alone.
 */
#include "sensing/smart_sensor.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "settings/settings.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/fake_journal.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fixture/sensor_frames.hpp"

namespace {

// Sensors on the fake's UART 0 that answer each command with the next scripted line; every
// look at the clock moves it on a second, so a silent sensor times out at once.
class SmartSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    clock_fake_reset();
    clock_fake.seconds_per_read = 1;
    board_io_fake_reset();
    logfile_fake_reset();
    fake_journal_reset();
    // Cleared first, then given the defaults, so no setting made by an earlier test remains in a
    // field.
    station_config = StationConfig{};
    settings_set_defaults();
    // Console output goes to the radio UART, which keeps printed text apart from the commands
    // recorded on UART_SENSORS.
    console_bind(UART_RADIO, UART_RADIO);
  }

  static std::string sent() {
    return serial_fake_sent(UART_SENSORS);
  }
  // The commands sent, without their ESC and CR.
  static std::vector<std::string> commands() {
    std::vector<std::string> out;
    std::string bytes = sent();
    // The search resumes at the CR just found, so "\x1Bcaloxy 33.5\r\x1Bsavecalib\r" gives two
    // entries. A command without a CR yields the rest of the bytes and ends the loop, because a
    // search from npos finds nothing.
    for (size_t at = bytes.find('\x1B'); at != std::string::npos; at = bytes.find('\x1B', at)) {
      size_t end = bytes.find('\r', at);
      out.push_back(bytes.substr(at + 1, end - at - 1));
      at = end;
    }
    return out;
  }
};

TEST_F(SmartSensorTest, CommandIsEscTextCarriageReturn) {
  smart_sensor_send("oxy");
  EXPECT_EQ(sent(), "\x1Boxy\r");
  // Without this the second expectation would also see the bytes of the first command.
  serial_fake_clear_sent(UART_SENSORS);
  smart_sensor_send("");
  EXPECT_EQ(sent(), "\x1B\r") << "an empty operator text is ESC and CR alone";
}

TEST_F(SmartSensorTest, ReadLineKeepsEveryByteBeforeTheLineFeedUpToCapacityMinusTwo) {
  struct Case {
    const char* name;
    std::string input;
    int capacity;
    std::string kept;
    size_t left;  // bytes still waiting in the channel afterwards
  };
  // The 0xFF literals are split because 'b' is a hex digit and would be taken into the escape. In
  // the long line, 101 bytes go in, 78 are kept and 22 stay: the read takes one byte beyond those
  // it keeps.
  const Case cases[] = {
      {"carriage return kept", "OK\r\n", 20, "OK\r", 0},
      {"0xFF kept",
       std::string("a\xFF"
                   "b\n",
                   4),
       32,
       std::string("a\xFF"
                   "b",
                   3),
       0},
      {"long line cut", std::string(100, 'x') + "\n", 80, std::string(78, 'x'), 22},
      {"line feed ends, next line waits", "ab\ncd\n", 32, "ab", 3},
      {"silence", "", 32, "", 0},
      {"silence after a part", "abc", 32, "abc", 0},
      {"empty line", "\n", 32, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases leave bytes waiting, 22 after the long line for instance, and the next case must
    // not read them.
    serial_fake_reset();
    serial_fake_push_input(UART_SENSORS, c.input);
    char buffer[128];
    // Filled with a non-zero byte so that the '\0' expected at buffer[count] can only come from
    // the reader.
    std::memset(buffer, '#', sizeof buffer);
    int count = smart_sensor_read_line(buffer, c.capacity);
    EXPECT_EQ(count, static_cast<int>(c.kept.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), c.kept);
    EXPECT_EQ(buffer[count], '\0');
    EXPECT_EQ(serial_fake_pending_input(UART_SENSORS), c.left);
  }
}

TEST_F(SmartSensorTest, SilenceEndsTheReadOnceTheCounterIsMoreThanTwoAboveTheLastByte) {
  clock_fake.seconds_per_read = 0;
  clock_fake.seconds = 100;
  // Each look at the clock sees one second more only after the fake's queue ran dry: the
  // reader gives up at the third look after the last byte, not before.
  serial_fake_push_input(UART_SENSORS, "ab");
  clock_fake.seconds_per_read = 1;
  char buffer[32];
  EXPECT_EQ(smart_sensor_read_line(buffer, sizeof buffer), 2);
  // Reads of the counter: 100 at the start, 101 and 102 behind the two bytes, then 103 and
  // 104 on empty reads, and 105, three above the last byte, ends the read.
  EXPECT_EQ(clock_fake.seconds, 106);
}

TEST_F(SmartSensorTest, DetectionNeedsAnAnswerOfThreeBytesWithinTwoAttempts) {
  struct Case {
    std::vector<std::string> answers;
    int detected;
    size_t probes;
  };
  const Case cases[] = {
      {{"ab\n", "abc\n"}, 1, 2},
      {{"ab\n", "ab\n"}, 0, 2},
      {{"OXY 7.9\r\n"}, 1, 1},
      {{"", ""}, 0, 2},
  };
  for (const Case& c : cases) {
    serial_fake_reset();
    // Stale bytes on the channel are thrown away before the first probe.
    serial_fake_push_input(UART_SENSORS, "stale answer\n");
    // One answer per probe; an empty one stands for a sensor that stays silent.
    for (const std::string& answer : c.answers) {
      serial_fake_answer(UART_SENSORS, answer);
    }
    EXPECT_EQ(smart_sensor_detect(2), c.detected) << c.answers[0];
    // The stale line has 12 bytes, enough to pass as a detection at the first probe, so these
    // counts also show that it was discarded.
    EXPECT_EQ(commands(), std::vector<std::string>(c.probes, "oxy")) << c.answers[0];
  }
  // Four cases with one detection call each: the sensor is selected once per call, not once per
  // probe.
  EXPECT_EQ(fake_journal_count("sensor_select(2)"), 4);
}

TEST_F(SmartSensorTest, MeasurementAsksOnceAndReadsOneLine) {
  serial_fake_answer(UART_SENSORS, sensor_frame("2.5 14.8 7.91 3 12.0 500"));
  char line[SMART_SENSOR_MEASURE_CAPACITY];
  int count = smart_sensor_measure(0, line, sizeof line);
  EXPECT_EQ(sent(), "\x1Bmeas sal\r");
  // The expected text is cut to the returned count; the check of the last byte then ties that
  // count to the end of the frame.
  EXPECT_EQ(std::string(line, static_cast<size_t>(count)),
            sensor_frame("2.5 14.8 7.91 3 12.0 500").substr(0, static_cast<size_t>(count)));
  EXPECT_EQ(line[count - 1], '\r') << "the terminator stays; the line feed does not";
}

TEST_F(SmartSensorTest, CalibrationSendsTheSalinityAndSavesOnlyAfterOk) {
  struct Case {
    std::string answer;
    ErrorCode result;
    std::vector<std::string> commands;
  };
  // Only a leading "OK" counts, so "OKAY" passes and "O" does not. No answer is scripted for
  // savecalib, and the result is still NoError.
  const Case cases[] = {
      {"OK\r\n", ErrorCode::NoError, {"caloxy 33.5", "savecalib"}},
      {"OKAY\n", ErrorCode::NoError, {"caloxy 33.5", "savecalib"}},
      {"ERR 4\r\n", ErrorCode::InvalidData, {"caloxy 33.5"}},
      {"O\n", ErrorCode::InvalidData, {"caloxy 33.5"}},
      {"", ErrorCode::Timeout, {"caloxy 33.5"}},
  };
  station_config.salinity = 33.5f;
  for (const Case& c : cases) {
    serial_fake_reset();
    // SetUp clears the delays once per test, so each case has to start its own list.
    clock_fake.delays.clear();
    serial_fake_answer(UART_SENSORS, c.answer);
    EXPECT_EQ(smart_sensor_calibrate(1), c.result) << c.answer;
    EXPECT_EQ(commands(), c.commands) << c.answer;
    EXPECT_EQ(clock_fake.delays, std::vector<int>{5}) << "half a second before caloxy";
  }
}

TEST_F(SmartSensorTest, PassThroughPrintsEachAnswerLineUntilSilence) {
  serial_fake_answer(UART_SENSORS, "first\r\nsecond\n");
  smart_sensor_pass(0, "help me");
  EXPECT_EQ(commands(), std::vector<std::string>{"help me"});
  // The reader keeps the sensor's '\r' and the printer adds "\r\n", hence the doubled '\r' after
  // "first" but not after "second".
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "first\r\r\nsecond\r\n");
  EXPECT_EQ(clock_fake.delays, std::vector<int>{5});
}

TEST_F(SmartSensorTest, PassThroughStopsAfter101LinesOfAtMost58Bytes) {
  std::string answer;
  for (int i = 0; i < 105; i++) {
    answer += "line " + std::to_string(i) + "\n";
  }
  serial_fake_answer(UART_SENSORS, answer + std::string(70, 'z') + "\n");
  smart_sensor_pass(0, "dump");
  std::string printed = serial_fake_sent(UART_RADIO);
  EXPECT_EQ(printed.find("line 100\r\n") + 10, printed.size()) << "101 lines, no more";

  // Drops the unread lines of the first dump, which would otherwise mix with the long answer.
  serial_fake_reset();
  serial_fake_answer(UART_SENSORS, std::string(70, 'z') + "\n");
  smart_sensor_pass(0, "long");
  // Of the 70 bytes, 58 are printed, one is used up at the cut and 11 make the second line.
  EXPECT_EQ(serial_fake_sent(UART_RADIO),
            std::string(58, 'z') + "\r\n" + std::string(11, 'z') + "\r\n")
      << "a long answer comes in pieces: the rest stays in the channel for the next read";
}

TEST_F(SmartSensorTest, PowerSwitchesTheActiveSensorsAndTheChannel) {
  station_config.sensors_active = 2;
  // Both directions start disabled, so the enabled state below must come from the power-on call.
  serial_tx_disable(UART_SENSORS);
  serial_rx_disable(UART_SENSORS);
  serial_fake_push_input(UART_SENSORS, "queued while unpowered");
  smart_sensors_power_on();
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 1);
  EXPECT_EQ(serial_fake_rx_enabled(UART_SENSORS), 1);
  EXPECT_EQ(serial_fake_pending_input(UART_SENSORS), 0u) << "switching reception on flushes";
  smart_sensors_power_off();
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0);
  EXPECT_EQ(serial_fake_rx_enabled(UART_SENSORS), 0);
  std::vector<std::string> power;
  for (const std::string& event : fake_journal()) {
    // Searching backwards from position 0 is a prefix test. It passes over other journal entries
    // but would still catch a sensor beyond the two active ones.
    if (event.rfind("sensor_power", 0) == 0) {
      power.push_back(event);
    }
  }
  EXPECT_EQ(power, (std::vector<std::string>{"sensor_power_on(0)", "sensor_power_on(1)",
                                             "sensor_power_off(0)", "sensor_power_off(1)"}));
}

TEST_F(SmartSensorTest, FrameCheck) {
  // sensor_frame ends in "\r\n"; the reader keeps the "\r" and drops the line feed.
  auto read = [](const std::string& frame) { return frame.substr(0, frame.size() - 1); };
  const std::string good = read(sensor_frame("1.0 2.0"));
  struct Case {
    const char* name;
    std::string line;
    int result;
    std::string after;
  };
  // An accepted line loses the blank and the CRC field and keeps its colon; a refused one stays as
  // it was. Bad shape gives -1, a CRC that does not match gives -2.
  const Case cases[] = {
      {"good", good, 0, ":1.0 2.0"},
      {"lower-case digits", read(sensor_frame("1.0 2.0", true)), 0, ":1.0 2.0"},
      {"wrong digit", read(sensor_frame_bad_crc("1.0 2.0")), -2,
       read(sensor_frame_bad_crc("1.0 2.0"))},
      {"no colon", "x" + good.substr(1), -1, "x" + good.substr(1)},
      {"five bytes", ":FFFF", -1, ":FFFF"},
      {"empty payload", ": FFFF\r", 0, ":"},
      // A character of the CRC field that is not a digit reads as 0, it is not an error.
      {"field with a blank", ":x  2CC\r", -2, ":x  2CC\r"},
  };
  for (const Case& c : cases) {
    // The check writes into its argument, so it gets a copy and the table stays intact.
    std::string line = c.line;
    EXPECT_EQ(smart_sensor_check_frame(line.data()), c.result) << c.name;
    // Read through c_str() because the check shortens the text in place with a '\0', while the
    // string object keeps its old size.
    EXPECT_EQ(std::string(line.c_str()), c.after) << c.name;
  }
}

}  // namespace
