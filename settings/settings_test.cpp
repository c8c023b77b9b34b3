/*
 * Tests the start-up values, the factory values and the range limits on the process-wide record
 * itself. The fixture saves that record, zeroes it for the test and restores it afterwards, so the
 * tests do not depend on their order. Tests of what must stay untouched first fill the record with
 * unusual values, run one procedure and compare the whole result with an expected record.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "settings/settings_test_support.hpp"

namespace {

// Puts the process-wide record back as each test found it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = station_config;
    memset(&station_config, 0, sizeof station_config);
  }
  void TearDown() override {
    station_config = saved_;
  }

  // Every field set to a value no procedure writes.
  static void fill_with_other_values() {
    // Each uint8_t field becomes 90 and each uint16_t 23130. The fill leaves both texts without a
    // NUL, so they are set explicitly afterwards.
    memset(&station_config, 0x5A, sizeof station_config);
    strcpy(station_config.station_id, "LONGID7");
    strcpy(station_config.location, "Bahia Norte");
    station_config.config_changes = 5;
    station_config.time_zone = -3 * 3600;
    station_config.radio_baud_rate = 1200;
  }

  StationConfig saved_;
};

TEST_F(SettingsTest, DefaultsFromAllZeroAreTheStartValues) {
  settings_set_defaults();
  const StationConfig& c = station_config;
  EXPECT_EQ(c.sampling_interval, 60);
  EXPECT_STREQ(c.station_id, "KAV0");
  EXPECT_EQ(c.sensors_active, 4);
  for (const SensorSettings& sensor : c.sensor) {
    EXPECT_EQ(sensor.oxygen_low, 7.0f);
    EXPECT_EQ(sensor.oxygen_high, 8.0f);
    EXPECT_EQ(sensor.injection_enabled, 1);
  }
  // This 0 comes from SetUp, not from settings_set_defaults, which does not write the field; the
  // same holds for time_zone, radio_baud_rate and location below.
  EXPECT_EQ(c.config_changes, 0);
  EXPECT_EQ(c.awake_timeout, 0);
  EXPECT_EQ(c.tx_slot, 40);
  EXPECT_EQ(c.sensor_class, SENSOR_CLASS_SMART);
  EXPECT_EQ(c.injection_period, 100);
  EXPECT_EQ(c.lcd_contrast, 51);
  EXPECT_EQ(c.salinity, 0.0f);
  EXPECT_EQ(c.fixed_temperature, 10.0f);
  EXPECT_EQ(c.log_interval, 300);
  EXPECT_EQ(c.valve_type, 1);
  EXPECT_EQ(c.time_zone, 0);
  EXPECT_EQ(c.use_saturation, 0);
  EXPECT_EQ(c.device_mode, DEVICE_MODE_KAV);
  EXPECT_EQ(c.retransmissions, 3);
  EXPECT_EQ(c.radio_baud_rate, 0);
  EXPECT_STREQ(c.location, "");
  EXPECT_EQ(c.smart_sensor_retries, 3);
}

TEST_F(SettingsTest, DefaultsAndFactoryKeepZoneSpeedAndLocation) {
  struct Case {
    const char* name;
    void (*procedure)();
    int16_t config_changes;  // expected after the procedure, from 5
  };
  const Case cases[] = {
      {"defaults", settings_set_defaults, 5},
      {"factory", settings_set_factory, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill_with_other_values();
    c.procedure();
    // The helper puts its own zone, speed and location in the record, so those are replaced by
    // what fill_with_other_values stored. It also restores station_config before returning, so the
    // result under test survives the call.
    StationConfig expected = settings_test_start_record();
    expected.config_changes = c.config_changes;
    expected.time_zone = -3 * 3600;
    expected.radio_baud_rate = 1200;
    strcpy(expected.location, "Bahia Norte");
    expect_same_settings(expected, station_config);
    // No byte of the longer identifier before may stay behind the new one's NUL.
    for (int i = 4; i < SETTINGS_STATION_ID_SIZE; ++i) {
      // A string comparison would stop at index 4, where KAV0 ends, and miss the D and 7 that
      // LONGID7 had at 5 and 6.
      EXPECT_EQ(station_config.station_id[i], '\0') << i;
    }
  }
}

TEST_F(SettingsTest, LimitsForceClassIntervalAndSensorCountIntoRange) {
  struct Case {
    uint8_t sensor_class;
    uint16_t sampling_interval;
    uint8_t sensors_active;
    uint8_t class_after;
    uint16_t interval_after;
    uint8_t sensors_after;
  };
  // Each field is judged alone: in {3, 15, 5} the class falls back to 2 and the count to 4, while
  // 15, the lowest valid interval, stays. 65534 is the highest valid interval, and 65535 falls
  // back to 60.
  const Case cases[] = {
      {0, 0, 0, 2, 60, 4},  {1, 5, 1, 1, 60, 1},          {2, 14, 4, 2, 60, 4},
      {3, 15, 5, 2, 15, 4}, {255, 65534, 7, 2, 65534, 4}, {2, 65535, 255, 2, 60, 4},
      {1, 20, 2, 1, 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "class " << int(c.sensor_class) << ", interval " << c.sampling_interval
                 << ", sensors " << int(c.sensors_active));
    settings_set_defaults();
    station_config.sensor_class = c.sensor_class;
    station_config.sampling_interval = c.sampling_interval;
    station_config.sensors_active = c.sensors_active;
    settings_apply_limits();
    EXPECT_EQ(station_config.sensor_class, c.class_after);
    EXPECT_EQ(station_config.sampling_interval, c.interval_after);
    EXPECT_EQ(station_config.sensors_active, c.sensors_after);
  }
}

TEST_F(SettingsTest, LimitsLeaveEveryOtherFieldAsRead) {
  fill_with_other_values();
  // The limited fields need valid values here, since the fill's 90 would be reset in sensor_class
  // and sensors_active.
  station_config.sensor_class = 1;
  station_config.sampling_interval = 30;
  station_config.sensors_active = 3;
  // Extreme values in fields without limits must come through unchanged, even a contrast of 200.
  station_config.tx_slot = 65535;
  station_config.retransmissions = 0;
  station_config.lcd_contrast = 200;
  StationConfig before = station_config;
  settings_apply_limits();
  expect_same_settings(before, station_config);
}

}  // namespace
