// The screens drawn through the real text layer and driver onto the bus fake's modelled
// panel, read back column by column against the station's own font.
#include "display/userinterface.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/lcd.hpp"
#include "display/lcd_driver_dog.hpp"
#include "display/lcd_test_support.hpp"
#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
#include "support/build_revision.hpp"
#include "support/microtime.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/lcdio_fake.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char DEGREE[] = "\x7F";

// Fields not set here stay zero, has_current among them, so ui_measurements draws such a reading
// in big digits or as a table row until a test sets that flag.
SensorReading reading(float depth, float oxygen, float saturation, float temperature,
                      float salinity) {
  SensorReading r{};
  r.depth = depth;
  r.oxygen = oxygen;
  r.saturation = saturation;
  r.temperature = temperature;
  r.salinity = salinity;
  r.current_direction = MEASUREMENT_NO_CURRENT;
  r.valid[0] = r.valid[1] = r.valid[2] = 1;
  return r;
}

// Starts from a valid reading, so the error text appears only if measurement_clear really takes
// valid[0] away from 1.
SensorReading failed() {
  SensorReading r = reading(0, 0, 0, 0, 0);
  measurement_clear(&r);
  return r;
}

class UiTest : public ::testing::Test {
 protected:
  // The fakes are reset before anything is drawn. The final forget drops the bus traffic of
  // lcd_clear, so a test that looks at the commands doesn't find those of the set-up. Zone 0 makes
  // the expected dates plain UTC.
  void SetUp() override {
    lcdio_fake_reset();
    clock_fake_reset();
    settings_set_defaults();
    station_config.time_zone = 0;
    measurement_init();
    dog_state_init();
    lcd_clear();
    lcdio_fake_forget();
  }
  void TearDown() override {
    EXPECT_EQ(lcdio_fake_stray_bytes(), 0);
  }
};

TEST_F(UiTest, OneSensorInBigDigits) {
  station_config.sensors_active = 1;
  measurement_table.sensors[0] = reading(2.0f, 7.4f, 95.0f, 15.2f, 33.0f);
  ui_measurements();
  // Oxygen in quadruple height from column 25 (67 - 3 x 14), bottom on line 5.
  EXPECT_TRUE(panel_shows_big(5, 25, "7.4", 4));
  // The point takes 3 columns where the alignment counted 14, so the number ends at 25 + 14 + 3 +
  // 14 = 56, 11 short of its edge 67, and the unit follows there.
  EXPECT_TRUE(panel_shows(5, 25 + 14 + 3 + 14, "mg/l"));
  // Temperature in double height from column 86 (122 - 4 x 9), bottom on line 3.
  EXPECT_TRUE(panel_shows_big(3, 86, "15.2", 2));
  EXPECT_TRUE(panel_shows(3, 86 + 9 + 9 + 3 + 9, std::string(DEGREE) + "C"));
  // Saturation in double height from column 98 (116 - 2 x 9), bottom on line 5.
  EXPECT_TRUE(panel_shows_big(5, 98, "95", 2));
  // Without a point the digits fill the counted width exactly: 98 + 18 = 116, the edge itself.
  EXPECT_TRUE(panel_shows(5, 98 + 9 + 9, " %"));
  EXPECT_EQ(panel_text(1), "") << "no header for a single sensor";
}

TEST_F(UiTest, OneSensorWithoutAValidReadingShowsTheError) {
  station_config.sensors_active = 1;
  measurement_table.sensors[0] = failed();
  ui_measurements();
  EXPECT_TRUE(panel_line_is(2, {{0, " Error en sensor 1"}}));
  // These are the other lines that the big digits would have covered; the error must replace all
  // three values, not just one.
  for (int page = 3; page <= 5; page++) {
    EXPECT_EQ(panel_text(page), "") << "page " << page;
  }
}

TEST_F(UiTest, ThreeSensorsShowTheHeaderAndOneRowEach) {
  station_config.sensors_active = 3;
  measurement_table.sensors[0] = reading(12.0f, 7.9f, 88.0f, 14.8f, 33.5f);
  measurement_table.sensors[1] = failed();
  measurement_table.sensors[2] = reading(3.0f, 10.25f, 101.0f, 9.0f, 5.0f);
  ui_measurements();
  EXPECT_TRUE(panel_line_is(1, {{0, "Prof  mg/l  Sat  Temp   Sal"}}));
  // Each value right-aligned to its edge at 5 columns per character.
  EXPECT_TRUE(panel_line_is(
      2, {{1, "12  "}, {30, "7.9     "}, {55, "88   "}, {75, "14.8"}, {102, "33.5"}}));
  EXPECT_TRUE(panel_line_is(3, {{0, " Error en sensor 2"}}));
  // 10.25 is rounded to one decimal as "10.3"; its four characters start at 45 - 4 x 5 = 25.
  EXPECT_TRUE(
      panel_line_is(4, {{6, "3  "}, {25, "10.3     "}, {50, "101   "}, {80, "9.0"}, {107, "5.0"}}));
  EXPECT_EQ(panel_text(5), "");
}

TEST_F(UiTest, NeverMoreRowsThanTheTableHasSensors) {
  station_config.sensors_active = 9;
  for (SensorReading& r : measurement_table.sensors) {
    r = reading(1.0f, 8.0f, 90.0f, 12.0f, 30.0f);
  }
  ui_measurements();
  for (int page = 2; page <= 5; page++) {
    EXPECT_TRUE(panel_shows(page, 6, "1  ")) << "page " << page;
  }
  EXPECT_EQ(panel_text(6), "");
  EXPECT_EQ(panel_text(7), "");
}

TEST_F(UiTest, CurrentMeterRowShowsDepthSpeedDirectionAndTemperature) {
  struct Case {
    const char* name;
    int sensors;
    float temperature;
    uint8_t valid;
    PanelPieces line;
  };
  const std::string deg(DEGREE);
  // The floor is exclusive: -10.0 is still drawn as a number, starting at 95 - 5 x 5 = 70, while
  // the cleared -100.0 gives four dashes from column 75. The first case also has valid[0] at 0,
  // which this row ignores.
  const Case cases[] = {
      {"cleared temperature",
       1,
       -100.0f,
       0,
       {{6, "3m  "}, {30, "12cm/s      "}, {55, "215" + deg + "   "}, {75, "----" + deg + "C"}}},
      {"cold water",
       2,
       -10.0f,
       1,
       {{6, "3m  "}, {30, "12cm/s      "}, {55, "215" + deg + "   "}, {70, "-10.0" + deg + "C"}}},
      {"warm water",
       1,
       8.5f,
       1,
       {{6, "3m  "}, {30, "12cm/s      "}, {55, "215" + deg + "   "}, {80, "8.5" + deg + "C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lcd_clear();
    station_config.sensors_active = static_cast<uint8_t>(c.sensors);
    SensorReading r = reading(3.0f, 7.0f, 80.0f, c.temperature, 30.0f);
    r.current_speed = 12.0f;
    r.current_direction = 215.0f;
    r.has_current = 1;
    r.valid[0] = c.valid;
    measurement_table.sensors[c.sensors - 1] = r;
    ui_measurements();
    EXPECT_TRUE(panel_line_is(1 + c.sensors, c.line));
  }
}

TEST_F(UiTest, TopLineShowsTheUptimeUntilTheClockIsSet) {
  struct Case {
    int32_t now;
    int32_t seconds;
    const char* text;
  };
  // The first case is one second before UI_CLOCK_SET_SINCE, and a negative clock counts as unset
  // too. 90061 seconds are 86400 + 3661, hence one day and 01:01:01; below a full day the day part
  // is left out.
  const Case cases[] = {
      {1425637425, 90061, "Uptime 1 dia 01:01:01 "},
      {0, 172800, "Uptime 2 dias 00:00:00 "},
      {1000, 3661, "Uptime 01:01:01 "},
      {-5, 86399 + 86400 * 300, "Uptime 300 dias 23:59:59 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lcd_clear();
    lcdio_fake_forget();
    clock_fake_set_now(c.now);
    clock_fake_set_seconds(c.seconds);
    ui_top_line();
    EXPECT_TRUE(panel_line_is(0, {{0, c.text}}));
    for (uint8_t byte : lcdio_fake_commands()) {
      EXPECT_NE(byte, 0xE2) << "the uptime sends no soft reset";
    }
  }
}

TEST_F(UiTest, TopLineShowsTheLocalDateAndTimeOnceTheClockIsSet) {
  struct Case {
    int32_t now;
    int32_t zone;
    const char* text;
  };
  // The first case is the very first second taken as set. With zone -3 h the local time falls
  // before that limit, yet the date still shows, because ui_top_line compares the clock before the
  // zone is added.
  const Case cases[] = {
      {1425637426, 0, "06/03/2015 10:23:46 "},
      {1425637426, -3 * 3600, "06/03/2015 07:23:46 "},
      {1483142400, 3600, "31/12/2016 01:00:00 "},
  };
  station_config.lcd_contrast = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lcd_clear();
    lcdio_fake_forget();
    clock_fake_set_now(c.now);
    clock_fake_set_seconds(90061);
    station_config.time_zone = c.zone;
    ui_top_line();
    EXPECT_TRUE(panel_line_is(0, {{0, c.text}}));
    Bytes commands = lcdio_fake_commands();
    // Stops the test here if fewer commands were sent, since the next check builds its range from
    // the first three.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(Bytes(commands.begin(), commands.begin() + 3), (Bytes{0xE2, 0x81, 40}))
        << "soft reset, then the contrast setting again";
    // The order matters: a contrast sent before the soft reset would be lost with the other
    // registers, and the modelled panel would not end at 40.
    EXPECT_EQ(lcdio_fake_volume(), 40);
  }
}

TEST_F(UiTest, StatusIconsFollowTheFlags) {
  struct Case {
    uint8_t flags;
    std::string icons;
  };
  // The icons don't follow the order of the flag bits: radio traffic (2) is drawn first, the
  // transceiver (1) in the middle, the up arrow (4) last. So flags 1 lights only the middle
  // position.
  const Case cases[] = {
      {3, "\x82\x80\x83"}, {0, "\x83\x83\x83"}, {1, "\x83\x80\x83"},
      {2, "\x82\x83\x83"}, {4, "\x83\x83\x81"}, {7, "\x82\x80\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // On a filled panel a clear flag must visibly draw its blank; on an empty one a skipped icon
    // would look the same. The icons cover columns 100 to 117, so 99 and 118 keep the fill.
    panel_draw_fill(0xFF);
    ui_status_icons(c.flags);
    EXPECT_TRUE(panel_shows(0, 100, c.icons));
    EXPECT_EQ(lcdio_fake_memory(0, 99), 0xFF) << "nothing drawn left of column 100";
    EXPECT_EQ(lcdio_fake_memory(0, 118), 0xFF) << "three icons of 6 columns";
  }
}

TEST_F(UiTest, BottomLineShowsTheStationAndTheSurfaceSalinity) {
  // With no decimals 34.6 is rounded to 35, not cut to 34.
  station_config.salinity = 34.6f;
  ui_bottom_line();
  EXPECT_TRUE(panel_line_is(7, {{0, "KAV0"}, {45, "Sal.Superf.: 35\x84"}}));

  // An identifier that fills its field without a NUL is drawn within the field.
  lcd_clear();
  // Copies just the field's size, which leaves out the literal's NUL; only the size limit in
  // ui_bottom_line then ends the drawing.
  memcpy(station_config.station_id, "ABCDEFGH", SETTINGS_STATION_ID_SIZE);
  station_config.salinity = 0.0f;
  ui_bottom_line();
  EXPECT_TRUE(panel_line_is(7, {{0, "ABCDEFGH"}, {45, "Sal.Superf.: 0\x84"}}));
}

TEST_F(UiTest, SplashShowsTheStationsMainSettings) {
  lcdio_fake_fill_memory(0xFF);
  station_config.radio_baud_rate = 9600;
  station_config.sampling_interval = 10;
  station_config.tx_slot = 40;
  station_config.sensors_active = 0;
  ui_splash();
  EXPECT_EQ(panel_columns(0, 0, 128), Bytes(128, 0)) << "the splash clears the screen";
  EXPECT_TRUE(panel_line_is(1, {{5, "Ostrelo Tecnologias Ltda."}}));
  EXPECT_TRUE(panel_line_is(2, {{5, std::string("MarLune rev ") + build_revision_station}}));
  EXPECT_TRUE(panel_line_is(3, {{5, "Baudrate: 9600"}}));
  EXPECT_TRUE(panel_line_is(4, {{5, "Intervalo: 10  Slot: 40"}}));
  EXPECT_TRUE(panel_line_is(5, {{5, "Sensores: 0"}}));
  EXPECT_EQ(panel_columns(7, 0, 128), Bytes(128, 0));
}

// The main loop's passes, once a second on the fake clock: a panel whose memory was garbled
// behind the station's back (a brown-out, a loose cable) is whole again within the periodic
// refresh's round, lines 0 and 7 within a minute, the measurement screen within six.
TEST_F(UiTest, ScrambledPanelIsWholeAgainWithinTheRefreshPeriod) {
  station_config.sensors_active = 3;
  station_config.salinity = 35.0f;
  for (int i = 0; i < 3; i++) {
    // The depth differs per row, so a page refreshed with another row's content would not pass as
    // whole.
    measurement_table.sensors[i] = reading(3.0f + i, 7.4f, 95.0f, 15.2f, 34.0f);
  }
  lcd_clear();
  ui_measurements();
  // Both clocks move together: the date comes from clock_now, while the refresh at the end of
  // ui_bottom_line is timed by clock_seconds.
  auto pass = [](int32_t second) {
    clock_fake_set_now(UI_CLOCK_SET_SINCE + second);
    clock_fake_set_seconds(second);
    ui_top_line();
    ui_status_icons(UI_FLAG_TRANSCEIVER_ON);
    ui_bottom_line();
  };
  // One undisturbed pass completes the picture before it is saved as the reference.
  pass(1);
  std::vector<Bytes> screen;
  for (int page = 0; page < 8; page++) {
    screen.push_back(panel_columns(page, 0, 128));
  }
  // Changes only the panel's memory, not what the driver believes is shown. Drawing the same text
  // again sends nothing for unchanged columns, so the repair has to come from dog_refresh.
  lcdio_fake_fill_memory(0x55);
  auto whole = [&screen](int second, int page) {
    if (page == 0) {
      const int32_t now = UI_CLOCK_SET_SINCE + second;
      char text[MTIME_TEXT_SIZE];
      mtime_format_date(&now, text);
      return panel_line_is(0, {{0, std::string(text) + " "}, {100, "\x83\x80\x83"}});
    }
    if (page == 7) {
      return panel_line_is(7, {{0, "KAV0"}, {45, "Sal.Superf.: 35\x84"}});
    }
    return testing::AssertionResult(panel_columns(page, 0, 128) == screen[page]);
  };
  // Holds the first second at which each line was whole, or -1 while it has not been.
  int whole_from[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (int32_t second = 2; second <= 400; second++) {
    pass(second);
    for (int page = 0; page < 8; page++) {
      if (whole_from[page] < 0 && whole(second, page)) {
        whole_from[page] = second;
      }
    }
  }
  for (int page = 0; page < 8; page++) {
    SCOPED_TRACE("line " + std::to_string(page));
    // A line that was repaired once must still be whole after the last pass.
    EXPECT_TRUE(whole(400, page));
    // Needed before the upper limit, which a line that never recovered would meet with its -1.
    ASSERT_GE(whole_from[page], 0);
    EXPECT_LE(whole_from[page], page == 0 || page == 7 ? 60 : 360);
  }
}

}  // namespace
