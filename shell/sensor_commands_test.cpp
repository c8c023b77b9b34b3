/*
 * Types command lines into the real shell one character at a time and compares the bytes that come
 * back on the radio UART, and the settings left in station_config, with what each command should
 * give. SetUp puts the fakes, measurements, settings and shell back to a known start before each
 * test. Within a test the state carries over from one run call to the next, so the order of the
 * lines matters.
 */
#include "shell/sensor_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "injection/eventlog.hpp"
#include "sensing/crc16.hpp"
#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "shell/multishell.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/display_fake.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fakes/transceiver_fake.hpp"
#include "tests/fixture/sensor_frames.hpp"

namespace {

// Handlers here answer with this for a sensor number outside the active ones. Comparisons are to
// the whole output, so a refused command must print nothing else.
const std::string kError = "Error with command\r\n";

// The framed line the concentrator checks for text: ":KAV0 <text> <CRC>\r\n".
std::string framed(const std::string& text, const std::string& id = "KAV0") {
  // The CRC covers the id, the blank and the text, but neither the leading colon nor the blank
  // before the digits.
  uint16_t crc = CRC16_START;
  for (char c : id + " " + text) {
    crc = crc16_update(crc, static_cast<uint8_t>(c));
  }
  // Four digits and the NUL. %04X keeps leading zeros, so a CRC of 0xA3 goes out as 00A3.
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", crc);
  return ":" + id + " " + text + " " + digits + "\r\n";
}

// The real shell, commands and sensor link over the fakes of the board and the display,
// in standalone mode with the station's start-up settings.
class SensorCommandsTest : public ::testing::Test {
 protected:
  // The order counts: station_config is emptied before the defaults go in, and shell_init takes
  // the station id from them. The closing command needs the finished shell, and run discards its
  // output, so the first expectation starts with nothing sent.
  void SetUp() override {
    serial_fake_reset();
    clock_fake_reset();
    clock_fake.seconds_per_read = 1;
    board_io_fake_reset();
    transceiver_fake_reset();
    logfile_fake_reset();
    display_fake_reset();
    eventlog_init();
    measurement_init();
    station_config = StationConfig{};
    settings_set_defaults();
    console_bind(UART_RADIO, UART_RADIO);
    shell_state_init();
    shell_init(command_table, station_config.station_id);
    run("KAV0 alone");
  }
  void TearDown() override {
    shell_state_init();
  }

  // Runs each line of lines (separated by carriage returns); returns what came back.
  std::string run(const std::string& lines) {
    // The added carriage return ends the last line. "valve nc\rvalve" therefore runs two commands,
    // and their answers come back joined.
    for (char c : lines + "\r") {
      shell_input(c);
    }
    std::string sent = serial_fake_sent(UART_RADIO);
    serial_fake_clear_sent(UART_RADIO);
    return sent;
  }

  // Stores count history entries, one a second from 1000 on, with sensor 0 at 7.5 mg/l.
  static void store_history(int count) {
    // With an interval of 0, entries one second apart are all stored. The times run from 1000 to
    // 999 + count.
    station_config.log_interval = 0;
    measurement_table.sensors[0].oxygen = 7.5f;
    measurement_table.sensors[0].temperature = 14.2f;
    for (int i = 0; i < count; i++) {
      measurement_table.time = 1000 + i;
      measurement_store_history(&measurement_table);
    }
  }
};

TEST_F(SensorCommandsTest, FramedReplies) {
  station_config.sensors_active = 2;
  measurement_table.time = 1700000000;
  measurement_table.sensors[0].oxygen = 7.91f;
  measurement_table.sensors[0].temperature = 14.8f;
  measurement_table.sensors[0].injection_state = 2;
  // A cleared sensor shows as -1.0 and -100.0 in the DATA reply. Its injection state is set after
  // the clear, so the 3 stands.
  measurement_clear(&measurement_table.sensors[1]);
  measurement_table.sensors[1].injection_state = 3;
  // A different maximum for sensor 1 exposes the order of the values: minmax gives low and high
  // sensor by sensor, maximum the highs alone.
  station_config.sensor[1].oxygen_high = 9.5f;
  struct Case {
    const char* line;
    std::string text;
  };
  const Case cases[] = {
      {"current", "DATA 1700000000 7.9 14.8 -1.0 -100.0"},
      {"current now", "DATA 1700000000 7.9 14.8 -1.0 -100.0"},
      {"istate", "ISTATE 1700000000 2 3"},
      {"minmax", "MINMAX 7.0 8.0 7.0 9.5"},
      {"maximum", "maximum 8.0 9.5"},
      {"minimum", "minimum 7.0 7.0"},
      {"salinity", "salinity 0.0"},
      {"fixedtemp", "fixedtemp 10.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line), framed(c.text)) << c.line;
  }
  station_config.sensors_active = 1;
  measurement_init();
  EXPECT_EQ(run("istate"), framed("ISTATE 0 0")) << "before any cycle";
}

TEST_F(SensorCommandsTest, SettingsAndTheirReplies) {
  // The setting line answers nothing, so only the second line's frame comes back. fixedtemp takes
  // tenths (155 is 15.5), salinity whole units (35 is 35.0).
  EXPECT_EQ(run("fixedtemp 155\rfixedtemp"), framed("fixedtemp 15.5"));
  EXPECT_EQ(run("salinity 35\rsalinity"), framed("salinity 35.0"));
  // Text without digits reads as 0 and replaces the 35 stored before.
  EXPECT_EQ(run("salinity abc\rsalinity"), framed("salinity 0.0"));
  EXPECT_EQ(run("valve nc\rvalve"), "normalmente cerrada\r\n");
  EXPECT_EQ(station_config.valve_type, 0);
  EXPECT_EQ(run("valve no\rvalve"), "normalmente abierta\r\n");
  EXPECT_EQ(run("valve \rvalve"), "normalmente abierta\r\n") << "every other text: open";
}

TEST_F(SensorCommandsTest, LimitsInTenthsOfMilligramsOrInPercent) {
  station_config.sensors_active = 2;
  // Without a sensor number the limit goes to each active sensor. In concentration mode the number
  // is in tenths, so 85 becomes 8.5.
  EXPECT_EQ(run("maximum 85"), "");
  EXPECT_FLOAT_EQ(station_config.sensor[0].oxygen_high, 8.5f);
  EXPECT_FLOAT_EQ(station_config.sensor[1].oxygen_high, 8.5f);
  EXPECT_FLOAT_EQ(station_config.sensor[2].oxygen_high, 8.0f) << "only the active sensors";
  EXPECT_EQ(run("maximum 95 1"), "");
  EXPECT_FLOAT_EQ(station_config.sensor[0].oxygen_high, 8.5f);
  EXPECT_FLOAT_EQ(station_config.sensor[1].oxygen_high, 9.5f);
  // Sensor numbers start at 0, so with two active sensors 2 is already out of range.
  EXPECT_EQ(run("maximum 85 2"), kError);
  EXPECT_EQ(run("minimum 60 "), "") << "an empty sensor number reads as sensor 0";
  EXPECT_FLOAT_EQ(station_config.sensor[0].oxygen_low, 6.0f);
  EXPECT_FLOAT_EQ(station_config.sensor[1].oxygen_low, 7.0f);
  // 257 is 0x101, whose low byte is 1.
  EXPECT_EQ(run("minimum 65 257"), "") << "the sensor number's low 8 bits: 1";
  EXPECT_FLOAT_EQ(station_config.sensor[1].oxygen_low, 6.5f);
  EXPECT_EQ(run("maximum x"), "");
  EXPECT_FLOAT_EQ(station_config.sensor[0].oxygen_high, 0.0f);
  // In saturation mode the number is a whole percentage: 80 stays 80.0 instead of becoming 8.0.
  station_config.use_saturation = 1;
  EXPECT_EQ(run("minimum 80"), "");
  EXPECT_FLOAT_EQ(station_config.sensor[0].oxygen_low, 80.0f);
}

TEST_F(SensorCommandsTest, UsesatSetsTheModeAndAllEightLimits) {
  EXPECT_EQ(run("usesat 1"), "Use saturation (%)\r\n");
  // Switching the mode overwrites the limits of all four sensors, active or not, since the old
  // numbers would be in the wrong unit.
  for (const SensorSettings& s : station_config.sensor) {
    EXPECT_FLOAT_EQ(s.oxygen_low, 75.0f);
    EXPECT_FLOAT_EQ(s.oxygen_high, 90.0f);
  }
  EXPECT_EQ(run("usesat"), "Use saturation (%)\r\n") << "without an argument only shows";
  EXPECT_EQ(station_config.use_saturation, 1);
  EXPECT_EQ(run("usesat 0"), "Use concentration (mg/l)\r\n");
  for (const SensorSettings& s : station_config.sensor) {
    EXPECT_FLOAT_EQ(s.oxygen_low, 7.0f);
    EXPECT_FLOAT_EQ(s.oxygen_high, 8.0f);
  }
  // Back to saturation first, so that the concentration answer below can only come from the empty
  // argument.
  run("usesat 1");
  EXPECT_EQ(run("usesat "), "Use concentration (mg/l)\r\n") << "an empty argument is not 1";
}

TEST_F(SensorCommandsTest, ActivateAndDeactivateWithinTheActiveSensors) {
  station_config.sensors_active = 1;
  EXPECT_EQ(run("activate 1"), kError);
  station_config.sensors_active = 2;
  // The listing has one flag per active sensor, in sensor order.
  EXPECT_EQ(run("deactivate 0\rdeactivate"), "0 1 \r\n");
  EXPECT_EQ(run("activate 0\ractivate"), "1 1 \r\n");
  EXPECT_EQ(run("deactivate 256\rdeactivate"), "0 1 \r\n") << "low 8 bits: sensor 0";
}

TEST_F(SensorCommandsTest, LastListsTheNewestHistoryEntriesFirst) {
  station_config.sensors_active = 1;
  store_history(2);
  // Asking for three entries when two are stored lists just the two; without an argument the count
  // is 1.
  EXPECT_EQ(run("last 3"), "KAV0 DATA 1001 : 7.50 14.20\r\nKAV0 DATA 1000 : 7.50 14.20\r\n");
  EXPECT_EQ(run("last"), "KAV0 DATA 1001 : 7.50 14.20\r\n");
  EXPECT_EQ(run("last 0\rlast -1"), "");
  // The columns follow the active count at listing time, not the one in force when the entry was
  // stored.
  station_config.sensors_active = 2;
  EXPECT_EQ(run("last 1"), "KAV0 DATA 1001 : 7.50 14.20 : 0.00 0.00\r\n");
}

TEST_F(SensorCommandsTest, LastNeverListsMoreThanTheRingHolds) {
  station_config.sensors_active = 1;
  // One entry more than the ring's 300, so the oldest, 1000, is overwritten and the newest is
  // 1300.
  store_history(301);
  std::string listed = run("last 500");
  size_t lines = 0;
  // Stepping two bytes past each match counts every line end once.
  for (size_t at = listed.find("\r\n"); at != std::string::npos; at = listed.find("\r\n", at + 2)) {
    lines++;
  }
  EXPECT_EQ(lines, 300u);
  EXPECT_EQ(listed.substr(0, 14), "KAV0 DATA 1300");
  // 65836 - 65536 = 300.
  EXPECT_EQ(run("last 65836").substr(0, 14), "KAV0 DATA 1300") << "a 16-bit count: 300";
}

// A number beyond 32 bits reads as the board's atol reads it, the nearest 32-bit limit,
// before its low bits are taken, as in the configuration commands: 4294967296 is sensor
// 255, not sensor 0; -4294967297 is sensor 0; 4294967297 entries are a count of -1.
TEST_F(SensorCommandsTest, NumbersBeyondThirtyTwoBitsStayAtTheLimitBeforeTheirLowBits) {
  station_config.sensors_active = 1;
  store_history(2);
  struct Case {
    const char* line;
    std::string answer;
  };
  // The upper limit is 0x7FFFFFFF, with low byte 0xFF (255) and low 16 bits 0xFFFF (-1 as a signed
  // count). The lower limit is 0x80000000, with low byte 0.
  const Case cases[] = {
      {"deactivate 4294967296", kError},
      {"activate -4294967297", ""},
      {"maximum 85 4294967296", kError},
      {"last 4294967297", ""},
      {"slot 4294967336", "Slot debe ser menor que el intervalo de muestreo\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line), c.answer) << c.line;
  }
  EXPECT_EQ(station_config.sensor[0].injection_enabled, 1);
  // The refused maximum and slot lines store nothing, so both values are still those from the
  // start-up settings.
  EXPECT_EQ(station_config.sensor[0].oxygen_high, 8.0f);
  EXPECT_EQ(station_config.tx_slot, 40);
}

TEST_F(SensorCommandsTest, DutyListsAllFourSensors) {
  // The listing ignores both the active count and the argument.
  station_config.sensors_active = 1;
  EXPECT_EQ(run("duty\rduty 3"),
            "\r\nCiclo de trabajo actuadores\r\n0 0%\r\n1 0%\r\n2 0%\r\n3 0%\r\n"
            "\r\nCiclo de trabajo actuadores\r\n0 0%\r\n1 0%\r\n2 0%\r\n3 0%\r\n");
}

TEST_F(SensorCommandsTest, PowerTakesTheExactWords) {
  // Starting from off shows that the refused words leave the power alone.
  serial_tx_disable(UART_SENSORS);
  EXPECT_EQ(run("power on\rpower"), "Specify ON or OFF\r\nSpecify ON or OFF\r\n");
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0);
  EXPECT_EQ(run("power ON"), "Powering sensors ON\r\n");
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 1);
  EXPECT_EQ(run("power OFF"), "Powering sensors OFF\r\n");
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0);
}

TEST_F(SensorCommandsTest, PassSendsTheRestOfTheLineAndLeavesTheSensorsPowered) {
  EXPECT_EQ(run("pass"), "Specify sensor and command\r\n");
  EXPECT_EQ(run("pass 0"), "Specify command\r\n");
  // Starting from off, the enabled transmitter checked below must be the work of pass itself.
  serial_tx_disable(UART_SENSORS);
  serial_fake_answer(UART_SENSORS, sensor_frame("2.5 14.8 7.91 3 12.0 500"));
  std::string frame = sensor_frame("2.5 14.8 7.91 3 12.0 500");
  // The console gets the sensor's frame without its last byte, then CR and LF.
  EXPECT_EQ(run("pass 0 meas sal"), "Sending command meas sal to sensor 0\r\n" +
                                        frame.substr(0, frame.size() - 1) + "\r\n");
  // A hex escape runs on through every hex digit after it. It ends here because m is not one; a
  // command starting with a digit or a to f would need a split literal.
  EXPECT_EQ(serial_fake_sent(UART_SENSORS), "\x1Bmeas sal\r");
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 1);
  serial_fake_clear_sent(UART_SENSORS);
  EXPECT_EQ(run("pass 2 "), "Sending command  to sensor 2\r\n");
  EXPECT_EQ(serial_fake_sent(UART_SENSORS), "\x1B\r") << "an empty command is ESC and CR";
}

TEST_F(SensorCommandsTest, DetectProbesEachActiveSensorAndPowersThemDown) {
  station_config.sensors_active = 2;
  // Answers are used in the order queued: sensor 0 gets the text, sensor 1 only silence.
  serial_fake_answer(UART_SENSORS, "OXY 7.5\r\n");
  serial_fake_answer(UART_SENSORS, "");
  serial_fake_answer(UART_SENSORS, "");
  EXPECT_EQ(run("detect"),
            "Power on all sensors\r\nDetecting sensors\r\nSensor 0 OK\r\n"
            "Sensor 1 not detected\r\nPower off all sensors\r\n");
  EXPECT_EQ(clock_fake.delays.front(), 3) << "0.3 s for the sensors to wake";
  EXPECT_EQ(serial_fake_tx_enabled(UART_SENSORS), 0);
  EXPECT_EQ(serial_fake_rx_enabled(UART_SENSORS), 0);
}

}  // namespace
