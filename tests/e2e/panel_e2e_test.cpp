// The front panel of the real daemon, seen through the board emulator: the splash, the
// status and station lines, the measurement screens, and the push-button calibration. Every
// expected text is drawn with the station's own font at the place the screen puts it and
// compared with the emulator's picture pixel by pixel.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sensing/saturation_formula.hpp"
#include "support/floattostring.hpp"
#include "tests/e2e/panel_station.hpp"

namespace {

using e2e::kDeadline;
using e2e::PanelStation;

// The first calendar second the status line takes as a set clock: 6 March 2015, 10:23:46.
constexpr time_t kClockSet = 1425637426;

// Glyph codes of the station's symbols.
const std::string kDegree = "\x7F";
const std::string kAntenna = "\x80";
const std::string kArrowDown = "\x82";
const std::string kIconBlank = "\x83";
const std::string kPerMille = "\x84";

constexpr int kRight = 90;  // the calibration's counts and outcomes

// A mounted emulator or a skip with the reason.
#define MOUNT_OR_SKIP(station)               \
  do {                                       \
    std::string why_;                        \
    if (!(station).mount(&why_)) {           \
      if (!why_.empty()) {                   \
        GTEST_SKIP() << why_;                \
      }                                      \
      FAIL() << "the board emulator failed"; \
    }                                        \
  } while (false)

// The station's text of a value, as its screens write it.
std::string station_text(float value, uint8_t decimals) {
  char text[FLOAT_TO_STRING_SIZE];
  float_to_string(value, text, decimals);
  return text;
}

// The column where a number of that many characters starts when it is right-aligned to
// edge with width columns per character.
int aligned(int edge, int width, const std::string& text) {
  return (edge - width * static_cast<int>(text.size())) & 0xFF;
}

std::string two_digits(long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// The status line's uptime for seconds since start.
std::string uptime_text(long seconds) {
  long days = seconds / 86400;
  long day = seconds % 86400;
  std::string text = "Uptime ";
  if (days == 1) {
    text += "1 dia ";
  } else if (days >= 2) {
    text += std::to_string(days) + " dias ";
  }
  return text + two_digits(day / 3600) + ":" + two_digits(day / 60 % 60) + ":" +
         two_digits(day % 60) + " ";
}

// The status line's clock for a local calendar second: "06/03/2015 07:23:46 ".
std::string clock_text(time_t local) {
  tm parts;
  gmtime_r(&local, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S ", &parts);
  return text;
}

std::vector<std::string> uptime_texts(long from, long to) {
  std::vector<std::string> texts;
  for (long s = from; s <= to; s++) {
    texts.push_back(uptime_text(s));
  }
  return texts;
}

// The revision the daemon reports, which its splash shows.
std::string daemon_revision(PanelStation& s) {
  std::smatch match;
  std::string status = s.sensing().ask("status");
  if (!std::regex_search(status, match, std::regex("Version ([0-9a-f]{12})"))) {
    ADD_FAILURE() << "no revision in the status: " << status;
    return "";
  }
  return match[1];
}

SimSensor sensor_with(double depth, double oxygen, double temperature, double salinity) {
  SimSensor sensor = sim_default_sensor(0);
  sensor.depth = depth;
  sensor.oxygen = oxygen;
  sensor.temperature = temperature;
  sensor.salinity = salinity;
  return sensor;
}

// Splash, then the status line (uptime until the clock is set, then the local date and
// time), the status icons and the station line, which every pass redraws over it.
TEST(PanelE2e, SplashStatusLineIconsAndStationLine) {
  PanelStation s(3);
  MOUNT_OR_SKIP(s);
  // Position 40 of the minute: the first measurement screen, which replaces the splash,
  // comes 20 seconds after the start.
  s.station().write_config(
      "sampling_interval = 60\ntx_slot = 30\nsensors_active = 3\ntime_zone = -3\n"
      "salinity = 35\n");
  ASSERT_TRUE(s.boot(e2e::calendar_text(kClockSet - 6))) << s.report();

  const std::string revision = daemon_revision(s);
  EXPECT_TRUE(s.wait_text(1, 5, "Ostrelo Tecnologias Ltda.")) << s.report();
  EXPECT_TRUE(s.wait_text(2, 5, "MarLune rev " + revision)) << s.report();
  EXPECT_TRUE(s.wait_text(3, 5, "Baudrate: 9600")) << s.report();
  EXPECT_TRUE(s.wait_text(4, 5, "Intervalo: 60  Slot: 30")) << s.report();
  EXPECT_TRUE(s.wait_text(5, 5, "Sensores: 3")) << s.report();

  // Before the clock is set, the time since start; from then on the clock, three hours
  // behind UTC. A clock text of a second before 10:23:46 UTC would be a clock shown early.
  EXPECT_GE(s.wait_any(0, 0, uptime_texts(0, 9)), 0) << s.report();
  std::vector<std::string> clocks;
  for (time_t t = kClockSet - 6; t < kClockSet + 20; t++) {
    clocks.push_back(clock_text(t - 3 * 3600));
  }
  int seen = s.wait_any(0, 0, clocks);
  EXPECT_GE(seen, 6) << (seen >= 0 ? clocks[seen] : "no clock") << s.report();

  // The transceiver is on: the antenna, and blanks for the traffic arrow and the third
  // icon; a line on the radio shows the arrow for one pass.
  EXPECT_TRUE(s.wait_text(0, 100, kIconBlank + kAntenna + kIconBlank)) << s.report();
  EXPECT_TRUE(s.sensing().link().send_line("KAV0 fin"));
  EXPECT_TRUE(s.wait_text(0, 100, kArrowDown + kAntenna + kIconBlank)) << s.report();
  EXPECT_TRUE(s.wait_text(0, 100, kIconBlank + kAntenna + kIconBlank)) << s.report();

  EXPECT_TRUE(s.wait_text(7, 0, "KAV0")) << s.report();
  EXPECT_TRUE(s.wait_text(7, 45, "Sal.Superf.: 35" + kPerMille)) << s.report();

  // Everything above came over a bus on which every level written changed its line, but
  // for start-up's: setting each line's direction drives it low, as it was, and the first
  // level written to each line after may be the one it has. No byte was cut short.
  const LcdBusCounters bus = s.emulator().snapshot().bus;
  uint64_t levels = 0;
  uint64_t edges = 0;
  for (int line = 0; line < LCD_LINE_COUNT; line++) {
    levels += bus.levels[line];
    edges += bus.edges[line];
  }
  EXPECT_GT(edges, 10000u) << "the screens so far are some thousands of level changes";
  EXPECT_LE(levels - edges, static_cast<uint64_t>(2 * LCD_LINE_COUNT))
      << levels << " levels written";
  EXPECT_EQ(bus.partial_bytes, 0u);
}

// One sensor: oxygen in quadruple-height digits from column 25 of lines 2 to 5, the
// temperature in double-height digits from column 86 of lines 2 and 3, the saturation in
// double-height digits from column 98 of lines 4 and 5.
TEST(PanelE2e, OneSensorInBigDigits) {
  PanelStation s(1);
  MOUNT_OR_SKIP(s);
  s.sim().set_sensor(0, sensor_with(1.5, 7.4, 15.2, 33.0));
  s.station().write_config("sampling_interval = 15\nsensors_active = 1\nsalinity = 35\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.sensing().wait_cycles(1)) << s.report();

  const std::string saturation = station_text(oxygen_saturation(7.4f, 15.2f, 35.0f), 0);
  ASSERT_EQ(saturation.size(), 2u) << saturation;
  EXPECT_EQ(s.wait_texts({{5, 25, "7.4", 4},
                          {5, 56, "mg/l"},
                          {3, 86, "15.2", 2},
                          {3, 116, kDegree + "C"},
                          {5, 98, saturation, 2},
                          {5, 116, " %"}}),
            "")
      << s.report();
}

// Three sensors: the header, a row of values right-aligned to their columns, an invalid
// second sensor, and a current meter whose temperature below -10 shows as "----".
TEST(PanelE2e, ThreeSensorsRowErrorAndCurrentMeter) {
  PanelStation s(3);
  MOUNT_OR_SKIP(s);
  s.sim().set_sensor(0, sensor_with(3.0, 7.4, 15.2, 33.0));
  s.sim().apply("sensor 1 fault bad_checksum");
  SimSensor meter = sensor_with(12.0, 6.0, -12.5, 33.0);
  meter.current_meter = true;
  meter.current_speed = 25.0;
  meter.current_direction = 270;
  s.sim().set_sensor(2, meter);
  s.station().write_config("sampling_interval = 15\nsensors_active = 3\nsalinity = 35\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.sensing().wait_cycles(1)) << s.report();

  const std::string saturation = station_text(oxygen_saturation(7.4f, 15.2f, 35.0f), 0);
  EXPECT_EQ(s.wait_texts({
                {1, 0, "Prof  mg/l  Sat  Temp   Sal"},
                // Depth, oxygen, saturation, temperature, the sensor's salinity.
                {2, aligned(11, 5, "3"), "3"},
                {2, aligned(45, 5, "7.4"), "7.4"},
                {2, aligned(65, 5, saturation), saturation},
                {2, aligned(95, 5, "15.2"), "15.2"},
                {2, aligned(122, 5, "33.0"), "33.0"},
                {3, 0, " Error en sensor 2"},
                // Depth, current speed and direction, the temperature. A direction of three
                // digits starts at column 55, over the end of "cm/s".
                {4, aligned(11, 5, "12"), "12m"},
                {4, aligned(40, 5, "25"), "25cm"},
                {4, aligned(70, 5, "270"), "270" + kDegree},
                {4, aligned(95, 5, "----"), "----" + kDegree + "C"},
            }),
            "")
      << s.report();
}

// The uptime's days, and an identifier with a carriage return in it, which the station line
// draws as a blank glyph of three columns.
TEST(PanelE2e, UptimeDaysAndACarriageReturnInTheIdentifier) {
  PanelStation s(1);
  MOUNT_OR_SKIP(s);
  s.station().write_config("station_id = K\rV0\nsampling_interval = 300\ntx_slot = 299\n");
  s.sensing().set_station_id("K\rV0");
  // A clock that is not set: the status line shows the uptime.
  ASSERT_TRUE(s.boot(e2e::calendar_text(kClockSet - 86400 * 400))) << s.report();
  EXPECT_GE(s.wait_any(0, 0, uptime_texts(0, 20)), 0) << s.report();
  EXPECT_TRUE(s.wait_text(7, 0, "K\rV0")) << s.report();

  const std::string binary = e2e::daemon_command().back();
  std::string error;
  ASSERT_TRUE(e2e::daemon_set_seconds(s.station().pid(), binary, 90061, &error)) << error;
  EXPECT_GE(s.wait_any(0, 0, uptime_texts(90061, 90070)), 0) << s.report();
  ASSERT_TRUE(e2e::daemon_set_seconds(s.station().pid(), binary, 172800, &error)) << error;
  EXPECT_GE(s.wait_any(0, 0, uptime_texts(172800, 172810)), 0) << s.report();
}

// A whole calibration of two sensors with the push-button: the first confirmed at its
// second wait and calibrated, the second confirmed but silent after "caloxy"; then the
// measurement that follows every calibration.
TEST(PanelE2e, CalibrationConfirmedAndSilentThenMeasurement) {
  PanelStation s(2);
  MOUNT_OR_SKIP(s);
  s.sim().set_sensor(0, sensor_with(1.5, 7.5, 14.5, 33.0));
  s.sim().set_sensor(1, sensor_with(3.0, 6.8, 14.5, 33.0));
  s.sim().apply("sensor 1 fault caloxy_silent");
  // No scheduled measurement or transmission for five minutes.
  s.station().write_config(
      "sampling_interval = 300\ntx_slot = 299\nsensors_active = 2\nsalinity = 35\n");
  ASSERT_TRUE(s.boot(e2e::calendar_text(e2e::kIntervalStart + 10))) << s.report();
  ASSERT_TRUE(s.wait_text(7, 0, "KAV0")) << "no pass yet" << s.report();

  s.press(true);
  ASSERT_TRUE(s.wait_text(1, 32, "CALIBRANDO.")) << s.report();
  s.press(false);
  // The splash was cleared: its last line is gone.
  EXPECT_TRUE(s.wait_panel([](const PanelFrame& f) { return e2e::panel_blank_from(f, 5, 0); }))
      << s.report();
  EXPECT_TRUE(s.wait_text(2, 0, "Sensor 1 Calibrar?")) << s.report();
  EXPECT_TRUE(s.wait_text(2, kRight, "0")) << s.report();
  EXPECT_TRUE(s.wait_text(2, kRight, "1")) << s.report();
  s.press(true);
  EXPECT_TRUE(s.wait_text(2, kRight, "OK")) << s.report();
  s.press(false);
  EXPECT_TRUE(s.station().radio().read_until("# KAV0 Sensor 1 calibracion OK\r\n", kDeadline))
      << s.report();

  EXPECT_TRUE(s.wait_text(3, 0, "Sensor 2 Calibrar?")) << s.report();
  EXPECT_TRUE(s.wait_text(3, kRight, "0")) << s.report();
  s.press(true);
  EXPECT_TRUE(s.wait_text(3, kRight, "Error -3")) << s.report();
  s.press(false);
  EXPECT_TRUE(s.station().radio().read_until("# KAV0 Sensor 2 Error calibracion -3\r\n", kDeadline))
      << s.report();
  EXPECT_TRUE(s.wait_text(1, 5, "CALIBRACION LISTA")) << s.report();

  // The sensor simulator saw the calibration of sensor 1 at the station's salinity and
  // saved it; sensor 2 got "caloxy" and nothing after it.
  EXPECT_TRUE(s.sim().sensor(0).calibrated) << s.report();
  EXPECT_EQ(s.sim().sensor(0).calibration_value, "35.0") << s.report();
  EXPECT_FALSE(s.sim().sensor(1).calibrated) << s.report();
  int caloxy = 0;
  int savecalib = 0;
  for (const Exchange& e : s.sim().exchanges()) {
    caloxy += e.kind == SensorRequest::kCalibrate ? 1 : 0;
    savecalib += e.kind == SensorRequest::kSaveCalib ? 1 : 0;
  }
  EXPECT_EQ(caloxy, 2) << s.report();
  EXPECT_EQ(savecalib, 1) << s.report();

  // A measurement follows at once and its screen replaces the calibration's.
  ASSERT_TRUE(s.sensing().wait_cycles(1)) << s.report();
  EXPECT_EQ(s.wait_texts({{1, 0, "Prof  mg/l  Sat  Temp   Sal"},
                          {2, aligned(45, 5, "7.5"), "7.5"},
                          {3, aligned(45, 5, "6.8"), "6.8"}}),
            "")
      << s.report();
}

// The other outcomes: a sensor that does not answer the probe, one the operator lets go by
// after five waits, and one whose answer to "caloxy" does not begin with "OK".
TEST(PanelE2e, CalibrationNotDetectedSkippedAndRefused) {
  PanelStation s(3);
  MOUNT_OR_SKIP(s);
  s.sim().apply("sensor 0 fault silence");
  s.sim().apply("sensor 2 fault caloxy_bad");
  s.station().write_config("sampling_interval = 300\ntx_slot = 299\nsensors_active = 3\n");
  ASSERT_TRUE(s.boot(e2e::calendar_text(e2e::kIntervalStart + 10))) << s.report();
  ASSERT_TRUE(s.wait_text(7, 0, "KAV0")) << "no pass yet" << s.report();

  s.press(true);
  ASSERT_TRUE(s.wait_text(1, 32, "CALIBRANDO.")) << s.report();
  s.press(false);
  EXPECT_TRUE(s.wait_text(2, 0, "Sensor 1 No detectado")) << s.report();
  EXPECT_TRUE(s.wait_text(3, 0, "Sensor 2 Calibrar?")) << s.report();
  // The fifth count, 4, is drawn and covered by "SKIP" in the same call.
  EXPECT_TRUE(s.wait_text(3, kRight, "3")) << s.report();
  EXPECT_TRUE(s.wait_text(3, kRight, "SKIP")) << s.report();
  EXPECT_TRUE(s.wait_text(4, 0, "Sensor 3 Calibrar?")) << s.report();
  s.press(true);
  EXPECT_TRUE(s.wait_text(4, kRight, "Error -1")) << s.report();
  s.press(false);
  EXPECT_TRUE(s.station().radio().read_until("# KAV0 Sensor 3 Error calibracion -1\r\n", kDeadline))
      << s.report();
  EXPECT_TRUE(s.wait_text(1, 5, "CALIBRACION LISTA")) << s.report();

  // Only the third sensor was asked to calibrate, and it was not saved; nothing was said
  // on the radio about the other two.
  int caloxy = 0;
  int savecalib = 0;
  for (const Exchange& e : s.sim().exchanges()) {
    caloxy += e.kind == SensorRequest::kCalibrate ? 1 : 0;
    savecalib += e.kind == SensorRequest::kSaveCalib ? 1 : 0;
  }
  EXPECT_EQ(caloxy, 1) << s.report();
  EXPECT_EQ(savecalib, 0) << s.report();
  const std::string& radio = s.station().radio().transcript();
  EXPECT_EQ(radio.find("Sensor 1"), std::string::npos) << s.report();
  EXPECT_EQ(radio.find("Sensor 2"), std::string::npos) << s.report();
}

}  // namespace
