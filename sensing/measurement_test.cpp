#include "sensing/measurement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "sensing/saturation_formula.hpp"
#include "settings/settings.hpp"

namespace {

class MeasurementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = station_config;
    settings_set_defaults();
    station_config.salinity = 30.0f;
    measurement_init();
  }
  void TearDown() override {
    measurement_init();
    station_config = saved_;
  }

  // A reading whose every field holds a value the parser never writes.
  static SensorReading untouched() {
    SensorReading r;
    memset(&r, 0, sizeof r);
    r.oxygen = 11.0f;
    r.temperature = 22.0f;
    r.depth = 33.0f;
    r.saturation = 44.0f;
    r.salinity = 55.0f;
    r.current_speed = 66.0f;
    r.current_direction = 77.0f;
    r.raw_code = 88;
    r.injection_state = INJECTION_STATE_ABOVE;
    return r;
  }

  StationConfig saved_;
};

TEST_F(MeasurementTest, GoodReplyFillsEveryField) {
  SensorReading r = untouched();
  ASSERT_EQ(measurement_parse(":2.5 14.8 7.91 3 12.0 500", &r), 0);
  EXPECT_FLOAT_EQ(r.depth, 2.5f);
  EXPECT_FLOAT_EQ(r.temperature, 14.8f);
  EXPECT_FLOAT_EQ(r.oxygen, 7.91f);
  EXPECT_EQ(r.raw_code, 3);
  EXPECT_FLOAT_EQ(r.current_speed, 12.0f);
  EXPECT_FLOAT_EQ(r.current_direction, 500.0f);
  EXPECT_EQ(r.has_current, 0);
  EXPECT_EQ(r.valid[0], 1);
  EXPECT_EQ(r.valid[1], 1);
  EXPECT_EQ(r.valid[2], 1);
  EXPECT_FLOAT_EQ(r.salinity, 30.0f);  // the setting, the reply has no seventh field
  EXPECT_FLOAT_EQ(r.saturation, oxygen_saturation(7.91f, 14.8f, 30.0f));
  EXPECT_EQ(r.injection_state, INJECTION_STATE_ABOVE);  // the controller's, not the parser's
}

TEST_F(MeasurementTest, SeventhFieldIsTheSensorsSalinityButSaturationUsesTheSetting) {
  SensorReading r = untouched();
  ASSERT_EQ(measurement_parse(":2.5 14.8 7.91 3 12.0 215 33.5", &r), 0);
  EXPECT_EQ(r.has_current, 1);
  EXPECT_FLOAT_EQ(r.current_direction, 215.0f);
  EXPECT_FLOAT_EQ(r.salinity, 33.5f);
  EXPECT_FLOAT_EQ(r.saturation, oxygen_saturation(7.91f, 14.8f, 30.0f));
}

TEST_F(MeasurementTest, FieldRules) {
  struct Case {
    const char* line;
    int result;
    float depth, temperature, oxygen;
    int16_t raw_code;
    float current_direction;
  };
  // untouched() values stand for "not written": 33 depth, 22 temperature, 11 oxygen.
  const Case cases[] = {
      // Two blanks make field 2 empty (0.0) and shift the rest by one.
      {":2.5  14.8 7.91 3 12.0 500", 0, 2.5f, 0.0f, 14.8f, 7, 12.0f},
      // Five fields: the sixth is missing.
      {":2.5 14.8 7.91 3 12.0", -1, 2.5f, 14.8f, 7.91f, 3, 77.0f},
      // "nan" as temperature: depth written, nothing after it.
      {":2.5 nan 7.91 3 12.0 500", -1, 2.5f, 22.0f, 11.0f, 88, 77.0f},
      {":2.5 14.8 nan 3 12.0 500", -1, 2.5f, 14.8f, 11.0f, 88, 77.0f},
      // Other spellings of values that are not finite are refused the same way.
      {":2.5 NAN 7.91 3 12.0 500", -1, 2.5f, 22.0f, 11.0f, 88, 77.0f},
      {":2.5 -nan 7.91 3 12.0 500", -1, 2.5f, 22.0f, 11.0f, 88, 77.0f},
      {":2.5 14.8 inf 3 12.0 500", -1, 2.5f, 14.8f, 11.0f, 88, 77.0f},
      {":2.5 14.8 1e40 3 12.0 500", -1, 2.5f, 14.8f, 11.0f, 88, 77.0f},
      // Whole fields cut the fraction; text behind a number is ignored; no number reads 0;
      // a hexadecimal form is not a number here.
      {":2.5m 14.8C 7.91 3.9 12.0 215.7", 0, 2.5f, 14.8f, 7.91f, 3, 215.0f},
      {":x 14.8 0x10 -2 12.0 500", 0, 0.0f, 14.8f, 0.0f, -2, 500.0f},
      // The raw code keeps its low 16 bits.
      {":1 10 8 65539 0 500", 0, 1.0f, 10.0f, 8.0f, 3, 500.0f},
      {":", -1, 0.0f, 22.0f, 11.0f, 88, 77.0f},
  };
  for (const Case& c : cases) {
    SensorReading r = untouched();
    EXPECT_EQ(measurement_parse(c.line, &r), c.result) << c.line;
    EXPECT_FLOAT_EQ(r.depth, c.depth) << c.line;
    EXPECT_FLOAT_EQ(r.temperature, c.temperature) << c.line;
    EXPECT_FLOAT_EQ(r.oxygen, c.oxygen) << c.line;
    EXPECT_EQ(r.raw_code, c.raw_code) << c.line;
    EXPECT_FLOAT_EQ(r.current_direction, c.current_direction) << c.line;
    EXPECT_EQ(r.valid[0], c.result == 0 ? 1 : 0) << c.line;
  }
}

TEST_F(MeasurementTest, ClearMarksTheFailureAndKeepsTheRest) {
  SensorReading r = untouched();
  ASSERT_EQ(measurement_parse(":2.5 14.8 7.91 3 12.0 215 33.5", &r), 0);
  measurement_clear(&r);
  EXPECT_FLOAT_EQ(r.oxygen, -1.0f);
  EXPECT_FLOAT_EQ(r.temperature, -100.0f);
  EXPECT_FLOAT_EQ(r.depth, 0.0f);
  EXPECT_FLOAT_EQ(r.saturation, 0.0f);
  EXPECT_EQ(r.valid[0] | r.valid[1] | r.valid[2], 0);
  EXPECT_EQ(r.has_current, 0);
  EXPECT_FLOAT_EQ(r.salinity, 33.5f);
  EXPECT_FLOAT_EQ(r.current_speed, 12.0f);
  EXPECT_FLOAT_EQ(r.current_direction, 215.0f);
  EXPECT_EQ(r.raw_code, 3);
  EXPECT_EQ(r.injection_state, INJECTION_STATE_ABOVE);
}

// The same bytes on the board and on a PC: the cases a straight float-to-unsigned
// conversion gets wrong on one of them.
TEST_F(MeasurementTest, TenthsKeepTheirLowEightBits) {
  struct Case {
    float value;
    uint8_t tenths;
  };
  const Case cases[] = {
      {-1.0f, 246},  {-100.0f, 24},   {25.6f, 0},  {8.06f, 80},   {25.5f, 255},  {0.0f, 0},
      {14.8f, 148},  {-0.05f, 0},     {3e9f, 0},   {-3e9f, 0},    {1e30f, 0},    {NAN, 0},
      {INFINITY, 0}, {1677721.6f, 0}, {-25.6f, 0}, {300.5f, 189}, {-300.5f, 67},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measurement_tenths(c.value), c.tenths) << c.value;
  }
}

TEST_F(MeasurementTest, HistoryKeepsTenthsAndFlags) {
  MeasurementTable& t = measurement_table;
  t.time = 1700000000;
  ASSERT_EQ(measurement_parse(":2.5 14.8 8.06 3 12.0 500", &t.sensors[0]), 0);
  measurement_clear(&t.sensors[1]);
  measurement_store_history(&t);

  MeasurementTable out;
  memset(&out, 0, sizeof out);
  out.sensors[0].depth = 9.0f;
  ASSERT_EQ(measurement_get_history(&out, 1), 0);
  EXPECT_EQ(out.time, 1700000000);
  EXPECT_FLOAT_EQ(out.sensors[0].oxygen, 8.0f);
  EXPECT_FLOAT_EQ(out.sensors[0].temperature, 14.8f);
  EXPECT_EQ(out.sensors[0].valid[0], 1);
  EXPECT_EQ(out.sensors[0].valid[1], 1);
  EXPECT_FLOAT_EQ(out.sensors[0].depth, 9.0f);        // not part of an entry
  EXPECT_FLOAT_EQ(out.sensors[1].oxygen, 24.6f);      // -1.0 stored as 246
  EXPECT_FLOAT_EQ(out.sensors[1].temperature, 2.4f);  // -100.0 stored as 24
  EXPECT_EQ(out.sensors[1].valid[0], 0);
  EXPECT_EQ(measurement_get_history(&out, 2), -1);
  EXPECT_EQ(measurement_get_history(&out, 0), -1);
}

TEST_F(MeasurementTest, HistoryFollowsTheLogInterval) {
  station_config.log_interval = 600;
  int stored_at_times = 0;
  for (int32_t time = 1000; time < 1000 + 60 * 30; time += 60) {
    measurement_table.time = time;
    measurement_store_history(&measurement_table);
  }
  // Cycles every 60 s over 30 minutes: entries at 1000, 1600 and 2200.
  MeasurementTable out;
  for (uint16_t n = 1; measurement_get_history(&out, n) == 0; n++) {
    EXPECT_EQ(out.time, 2200 - 600 * (n - 1));
    stored_at_times++;
  }
  EXPECT_EQ(stored_at_times, 3);
}

TEST_F(MeasurementTest, RingHoldsTheLast300) {
  station_config.log_interval = 0;
  for (int32_t i = 1; i <= 301; i++) {
    measurement_table.time = i;
    measurement_store_history(&measurement_table);
  }
  MeasurementTable out;
  ASSERT_EQ(measurement_get_history(&out, 1), 0);
  EXPECT_EQ(out.time, 301);
  ASSERT_EQ(measurement_get_history(&out, 300), 0);
  EXPECT_EQ(out.time, 2);  // the second entry ever stored
  EXPECT_EQ(measurement_get_history(&out, 301), -1);
}

TEST_F(MeasurementTest, IntervalNearTheEndOfTimeDoesNotWrap) {
  station_config.log_interval = 600;
  measurement_table.time = 2147483000;
  measurement_store_history(&measurement_table);
  measurement_table.time = 2147483400;  // less than 600 s later: nothing stored
  measurement_store_history(&measurement_table);
  MeasurementTable out;
  EXPECT_EQ(measurement_get_history(&out, 2), -1);
}

}  // namespace
