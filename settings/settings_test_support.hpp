// Helpers for the unit tests of the settings folder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/settings.hpp"

// A record as settings_set_defaults leaves it from all zero, with the fields the defaults
// keep also set, so that a test sees whether anything touches them.
inline StationConfig settings_test_start_record() {
  StationConfig saved = station_config;
  memset(&station_config, 0, sizeof station_config);
  settings_set_defaults();
  StationConfig record = station_config;
  station_config = saved;
  record.time_zone = 2 * 3600;
  record.radio_baud_rate = 19200;
  strcpy(record.location, "Fiordo");
  return record;
}

// The first 23 lines config_file_write makes of the start-up values: the whole file of
// shuttle's build; the daemon's adds the valve_type line.
inline const std::string kStartValuesFileWithoutValveType =
    "sampling_interval = 60\n"
    "sensors_active    = 4\n"
    "awake_timeout     = 0\n"
    "tx_slot           = 40\n"
    "log_interval      = 300\n"
    "station_id        = KAV0\n"
    "injection_period  = 100\n"
    "lcd_contrast      = 51\n"
    "salinity          = 0.00\n"
    "fixed_temperature = 10.0\n"
    "use_saturation    = 0\n"
    "retransmissions   = 3\n"
    "oxygen_low_1      = 7.00\n"
    "oxygen_low_2      = 7.00\n"
    "oxygen_low_3      = 7.00\n"
    "oxygen_low_4      = 7.00\n"
    "oxygen_high_1     = 8.00\n"
    "oxygen_high_2     = 8.00\n"
    "oxygen_high_3     = 8.00\n"
    "oxygen_high_4     = 8.00\n"
    "time_zone         = 0\n"
    "location          = \n"
    "smart_sensor_retries = 3\n";

// The start-up values with the fields the defaults keep at their power-on zero.
inline StationConfig settings_test_defaults_record() {
  StationConfig record = settings_test_start_record();
  record.time_zone = 0;
  record.radio_baud_rate = 0;
  record.location[0] = '\0';
  return record;
}

// Compares every field of two records, naming the field that differs.
inline void expect_same_settings(const StationConfig& expected, const StationConfig& actual) {
  EXPECT_EQ(actual.sampling_interval, expected.sampling_interval);
  EXPECT_STREQ(actual.station_id, expected.station_id);
  EXPECT_EQ(actual.sensors_active, expected.sensors_active);
  for (int n = 0; n < SETTINGS_SENSOR_COUNT; ++n) {
    EXPECT_EQ(actual.sensor[n].oxygen_low, expected.sensor[n].oxygen_low) << "sensor " << n;
    EXPECT_EQ(actual.sensor[n].oxygen_high, expected.sensor[n].oxygen_high) << "sensor " << n;
    EXPECT_EQ(actual.sensor[n].injection_enabled, expected.sensor[n].injection_enabled)
        << "sensor " << n;
  }
  EXPECT_EQ(actual.config_changes, expected.config_changes);
  EXPECT_EQ(actual.awake_timeout, expected.awake_timeout);
  EXPECT_EQ(actual.tx_slot, expected.tx_slot);
  EXPECT_EQ(actual.sensor_class, expected.sensor_class);
  EXPECT_EQ(actual.injection_period, expected.injection_period);
  EXPECT_EQ(actual.lcd_contrast, expected.lcd_contrast);
  EXPECT_EQ(actual.salinity, expected.salinity);
  EXPECT_EQ(actual.fixed_temperature, expected.fixed_temperature);
  EXPECT_EQ(actual.log_interval, expected.log_interval);
  EXPECT_EQ(actual.valve_type, expected.valve_type);
  EXPECT_EQ(actual.time_zone, expected.time_zone);
  EXPECT_EQ(actual.use_saturation, expected.use_saturation);
  EXPECT_EQ(actual.device_mode, expected.device_mode);
  EXPECT_EQ(actual.retransmissions, expected.retransmissions);
  EXPECT_EQ(actual.radio_baud_rate, expected.radio_baud_rate);
  EXPECT_STREQ(actual.location, expected.location);
  EXPECT_EQ(actual.smart_sensor_retries, expected.smart_sensor_retries);
}
