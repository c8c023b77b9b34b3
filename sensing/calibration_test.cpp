// The push-button calibration, one call per second as the main loop makes them, against the
// fakes of the display (what the panel shows where), of the sensor channel (a device that
// answers the sensors' commands), of the clock (silences that run out at once) and of the
// push-button (a script of levels, one per look).
#include "sensing/calibration.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "settings/settings.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/display_fake.hpp"
#include "tests/fakes/fake_journal.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

constexpr uint8_t kCountColumn = 90;

class CalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_journal_reset();
    serial_fake_reset();
    clock_fake_reset();
    board_io_fake_reset();
    logfile_fake_reset();
    display_fake_reset();
    calibration_init();
    station_config = StationConfig{};
    settings_set_defaults();
    strcpy(station_config.station_id, "KAV0");
    station_config.salinity = 33.0f;
    station_config.sensors_active = 1;
    // Every look at the counter moves it on, so a silent sensor's read ends at once.
    clock_fake.seconds_per_read = 1;
    console_bind(UART_RADIO, UART_RADIO);
    // The sensors power up with the channel closed, as start-up leaves it.
    serial_tx_disable(UART_SENSORS);
    serial_rx_disable(UART_SENSORS);
    serial_fake_answer_commands(UART_SENSORS,
                                [this](std::string_view command) { return answer(command); });
  }

  // The sensors on the channel. "oxy" is answered by the sensors in present_, one after the
  // other in the station's order; "caloxy" with caloxy_answer_.
  std::string answer(std::string_view command) {
    commands_.emplace_back(command);
    if (command == "oxy") {
      // Detection asks each sensor at most twice; an absent one stays silent.
      return present_.count(probed_sensor()) != 0 ? "OXY 7.50\r\n" : "";
    }
    if (command.substr(0, 7) == "caloxy ") {
      return caloxy_answer_;
    }
    return "";
  }

  // The sensor the station is detecting: the one of the last "sensor_select".
  int probed_sensor() const {
    int sensor = -1;
    for (const std::string& event : fake_journal()) {
      if (event.rfind("sensor_select(", 0) == 0) {
        sensor = std::stoi(event.substr(14));
      }
    }
    return sensor;
  }

  // calls steps with start flag 0; the results in order.
  std::vector<int> steps(int calls) {
    std::vector<int> results;
    for (int i = 0; i < calls; i++) {
      results.push_back(calibration_step(0));
    }
    return results;
  }

  // The texts drawn right after a positioning at column of line, in order.
  static std::vector<std::string> texts_at(uint8_t column, uint8_t line) {
    const std::string position =
        "dog_set_position_line " + std::to_string(column) + " " + std::to_string(line);
    const std::string kDrawn = "lcd_putc ";
    const std::vector<std::string>& calls = display_fake_calls();
    std::vector<std::string> texts;
    for (size_t i = 0; i + 1 < calls.size(); i++) {
      if (calls[i] == position && calls[i + 1].rfind(kDrawn, 0) == 0) {
        texts.push_back(calls[i + 1].substr(kDrawn.size()));
      }
    }
    return texts;
  }

  static std::string console() {
    return serial_fake_sent(UART_RADIO);
  }
  static std::string sent_to_sensors() {
    return serial_fake_sent(UART_SENSORS);
  }

  std::set<int> present_ = {0};
  std::string caloxy_answer_ = "OK\r\n";
  std::vector<std::string> commands_;
};

// One sensor that calibrates well, the push-button pressed at the second wait.
TEST_F(CalibrationTest, OneSensorConfirmedAtTheSecondWait) {
  board_io_fake.button_script = {0, 1};

  EXPECT_EQ(calibration_step(1), 0);
  EXPECT_EQ(display_fake_calls().front(), "lcd_clear");
  EXPECT_EQ(display_fake_text_at(1, 32), "CALIBRANDO.");
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 1) << "the sensors are powered";
  EXPECT_EQ(serial_fake_rx_enabled(UART_SENSORS), 1);
  EXPECT_EQ(fake_journal_count("sensor_power_on(0)"), 1);

  EXPECT_EQ(calibration_step(0), 0);
  EXPECT_EQ(display_fake_text_at(2, 0), "Sensor 1 Calibrar?");
  EXPECT_EQ(commands_, (std::vector<std::string>{"oxy"}));

  EXPECT_EQ(calibration_step(0), 0);
  EXPECT_EQ(display_fake_text_at(2, kCountColumn), "0");
  EXPECT_EQ(calibration_step(0), 0) << "the call that calibrates has not finished";
  EXPECT_EQ(texts_at(kCountColumn, 2), (std::vector<std::string>{"0", "1", "OK"}));
  EXPECT_EQ(display_fake_text_at(2, kCountColumn), "OK") << "over the count";
  EXPECT_EQ(commands_, (std::vector<std::string>{"oxy", "caloxy 33.0", "savecalib"}));
  EXPECT_EQ(sent_to_sensors(),
            "\x1boxy\r\x1b"
            "caloxy 33.0\r\x1bsavecalib\r");
  EXPECT_EQ(console(), "# KAV0 Sensor 1 calibracion OK\r\n");
  EXPECT_EQ(display_fake_text_at(1, 32), "CALIBRANDO.");

  EXPECT_EQ(calibration_step(0), 1);
  EXPECT_EQ(display_fake_text_at(1, 5), "CALIBRACION LISTA");
  EXPECT_EQ(display_fake_line(1), "CALIBRACION LISTA") << "the title is covered";
  EXPECT_EQ(display_fake_line(2), "Sensor 1 Calibrar?OK");
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0) << "the sensors are off again";
  EXPECT_EQ(serial_fake_rx_enabled(UART_SENSORS), 0);
  EXPECT_EQ(fake_journal_count("sensor_power_off(0)"), 1);
  EXPECT_EQ(board_io_fake.button_reads, 2);

  // Finished: every later call answers 1, draws nothing and powers the sensors off again.
  size_t drawn = display_fake_calls().size();
  EXPECT_EQ(steps(2), (std::vector<int>{1, 1}));
  EXPECT_EQ(display_fake_calls().size(), drawn);
  EXPECT_EQ(fake_journal_count("sensor_power_off(0)"), 3);
  EXPECT_EQ(board_io_fake.button_reads, 2);
  EXPECT_EQ(console(), "# KAV0 Sensor 1 calibracion OK\r\n");
}

// The first of two sensors is not there, the operator lets the second one go by.
TEST_F(CalibrationTest, AnAbsentSensorIsReportedAndAnUnconfirmedOneSkipped) {
  station_config.sensors_active = 2;
  present_ = {1};

  calibration_step(1);
  // Sensor 1: probe (two silent "oxy"), next. Sensor 2: probe, five waits, next.
  EXPECT_EQ(steps(9), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(display_fake_line(2), "Sensor 1 No detectado");
  EXPECT_EQ(display_fake_text_at(3, 0), "Sensor 2 Calibrar?");
  EXPECT_EQ(texts_at(kCountColumn, 2), std::vector<std::string>{});
  EXPECT_EQ(texts_at(kCountColumn, 3), (std::vector<std::string>{"0", "1", "2", "3", "4", "SKIP"}));
  EXPECT_EQ(display_fake_text_at(3, kCountColumn), "SKIP");
  EXPECT_EQ(display_fake_text_at(1, 5), "CALIBRACION LISTA");
  EXPECT_EQ(commands_, (std::vector<std::string>{"oxy", "oxy", "oxy"}));
  EXPECT_EQ(console(), "") << "nothing was calibrated";
  EXPECT_EQ(board_io_fake.button_reads, 5);
  EXPECT_EQ(fake_journal_count("sensor_power_off(1)"), 1);
}

// When the push-button is seen decides how many waits the prompt shows; the button that
// started the procedure, still held, calibrates the first sensor at once.
struct PressCase {
  const char* name;
  std::deque<int> button;             // levels of the looks in the prompt
  std::vector<std::string> at_count;  // texts at the count's place, in order
  int calls_to_finish;                // calls after the starting one
  bool calibrated;
};

class CalibrationPress : public CalibrationTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(CalibrationPress, WaitsForThePushButtonFiveCallsAtMost) {
  const PressCase& c = GetParam();
  board_io_fake.button_script = c.button;
  calibration_step(1);
  std::vector<int> expected(static_cast<size_t>(c.calls_to_finish), 0);
  expected.back() = 1;
  EXPECT_EQ(steps(c.calls_to_finish), expected);
  EXPECT_EQ(texts_at(kCountColumn, 2), c.at_count);
  EXPECT_EQ(fake_journal_count("calib_switch_pressed"), static_cast<int>(c.at_count.size()) - 1);
  EXPECT_EQ(console() == "# KAV0 Sensor 1 calibracion OK\r\n", c.calibrated) << console();
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, CalibrationPress,
    ::testing::Values(
        PressCase{"StillHeld", {1}, {"0", "OK"}, 3, true},
        PressCase{"AtTheLastWait", {0, 0, 0, 0, 1}, {"0", "1", "2", "3", "4", "OK"}, 7, true},
        PressCase{"Never", {0, 0, 0, 0, 0}, {"0", "1", "2", "3", "4", "SKIP"}, 7, false}),
    [](const ::testing::TestParamInfo<PressCase>& info) { return info.param.name; });

// What the sensor answers to "caloxy" decides the outcome on the panel and the console.
struct OutcomeCase {
  const char* name;
  std::string caloxy_answer;
  std::string panel;    // at the count's place
  std::string console;  // on the radio channel
  bool saved;           // "savecalib" was sent
};

class CalibrationOutcome : public CalibrationTest,
                           public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CalibrationOutcome, ShowsAndReportsTheSensorsAnswer) {
  const OutcomeCase& c = GetParam();
  caloxy_answer_ = c.caloxy_answer;
  station_config.sensors_active = 2;
  present_ = {0, 1};
  // Sensor 1 confirmed at once; sensor 2 left to run out.
  board_io_fake.button_script = {1, 0, 0, 0, 0, 0};
  calibration_step(1);
  steps(3);
  EXPECT_EQ(display_fake_text_at(2, kCountColumn), c.panel);
  EXPECT_EQ(console(), c.console);
  EXPECT_EQ(commands_.back(), c.saved ? "savecalib" : "caloxy 33.0");
  // The procedure goes on with the next sensor.
  EXPECT_EQ(steps(7), (std::vector<int>{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(display_fake_text_at(3, kCountColumn), "SKIP");
  EXPECT_EQ(console(), c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, CalibrationOutcome,
    ::testing::Values(OutcomeCase{"Ok", "OK\r\n", "OK", "# KAV0 Sensor 1 calibracion OK\r\n", true},
                      OutcomeCase{"Silent", "", "Error -3",
                                  "# KAV0 Sensor 1 Error calibracion -3\r\n", false},
                      OutcomeCase{"NotOk", "ERR 2\r\n", "Error -1",
                                  "# KAV0 Sensor 1 Error calibracion -1\r\n", false},
                      // Only the first two bytes count: "O" alone is not "OK".
                      OutcomeCase{"HalfOk", "O\r\n", "Error -1",
                                  "# KAV0 Sensor 1 Error calibracion -1\r\n", false}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// A start in the middle begins again from the first sensor, with the sensors powered again.
TEST_F(CalibrationTest, AStartInTheMiddleBeginsAgainFromTheFirstSensor) {
  station_config.sensors_active = 2;
  present_ = {0, 1};
  calibration_step(1);
  steps(9);  // sensor 1 skipped; sensor 2 asked
  ASSERT_EQ(display_fake_text_at(3, 0), "Sensor 2 Calibrar?");
  EXPECT_EQ(texts_at(kCountColumn, 3), std::vector<std::string>{"0"}) << "a count of its own";
  fake_journal_reset();
  commands_.clear();

  EXPECT_EQ(calibration_step(1), 0);
  EXPECT_EQ(fake_journal_count("sensor_power_on(0)"), 1);
  EXPECT_EQ(fake_journal_count("sensor_power_on(1)"), 1);
  EXPECT_EQ(display_fake_line(3), "") << "the panel was cleared";
  EXPECT_EQ(display_fake_text_at(1, 32), "CALIBRANDO.");
  EXPECT_EQ(calibration_step(0), 0);
  EXPECT_EQ(probed_sensor(), 0);
  EXPECT_EQ(display_fake_text_at(2, 0), "Sensor 1 Calibrar?");
  EXPECT_EQ(commands_, (std::vector<std::string>{"oxy"}));
}

// A finished procedure starts again with the start flag.
TEST_F(CalibrationTest, AFinishedProcedureStartsAgainWithTheStartFlag) {
  present_ = {};
  calibration_step(1);
  EXPECT_EQ(steps(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(calibration_step(0), 1);
  EXPECT_EQ(calibration_step(1), 0);
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 1);
  EXPECT_EQ(steps(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(display_fake_line(2), "Sensor 1 No detectado");
}

}  // namespace
