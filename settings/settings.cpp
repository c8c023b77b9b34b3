// The settings record, its start-up and factory values, and the range limits.
#include "settings/settings.hpp"

#include <cstring>

// The one record of the program. Static storage: all zero, empty texts, before the first
// procedure runs, which is the state start-up begins from.
StationConfig station_config;

namespace {

constexpr uint16_t SETTINGS_SAMPLING_INTERVAL = 60;
constexpr uint16_t SETTINGS_SAMPLING_INTERVAL_MIN = 15;
// 65535 is what a "-1" in the file wraps to; it is never a real interval.
constexpr uint16_t SETTINGS_SAMPLING_INTERVAL_INVALID = 65535;
constexpr const char SETTINGS_STATION_ID[] = "KAV0";
constexpr float SETTINGS_OXYGEN_LOW = 7.0f;   // mg/l
constexpr float SETTINGS_OXYGEN_HIGH = 8.0f;  // mg/l

static_assert(sizeof SETTINGS_STATION_ID <= SETTINGS_STATION_ID_SIZE);

}  // namespace

void settings_set_defaults() {
  StationConfig& c = station_config;
  c.sampling_interval = SETTINGS_SAMPLING_INTERVAL;
  // The whole field is cleared, so no byte of an older, longer identifier survives.
  memset(c.station_id, 0, sizeof c.station_id);
  memcpy(c.station_id, SETTINGS_STATION_ID, sizeof SETTINGS_STATION_ID);
  c.sensors_active = SETTINGS_SENSOR_COUNT;
  for (SensorSettings& sensor : c.sensor) {
    sensor.oxygen_low = SETTINGS_OXYGEN_LOW;
    sensor.oxygen_high = SETTINGS_OXYGEN_HIGH;
    sensor.injection_enabled = 1;
  }
  c.awake_timeout = 0;
  c.tx_slot = 40;
  c.sensor_class = SENSOR_CLASS_SMART;
  c.injection_period = 100;
  c.lcd_contrast = 51;
  c.salinity = 0.0f;
  c.fixed_temperature = 10.0f;
  c.log_interval = 300;
  c.valve_type = 1;
  c.use_saturation = 0;
  c.device_mode = DEVICE_MODE_KAV;
  c.retransmissions = 3;
  c.smart_sensor_retries = 3;
  // config_changes, time_zone, radio_baud_rate and location are left as they are.
}

void settings_set_factory() {
  settings_set_defaults();
  station_config.config_changes = 0;
}

void settings_apply_limits() {
  StationConfig& c = station_config;
  if (c.sensor_class < SENSOR_CLASS_ANALOG || c.sensor_class > SENSOR_CLASS_SMART) {
    c.sensor_class = SENSOR_CLASS_SMART;
  }
  if (c.sampling_interval < SETTINGS_SAMPLING_INTERVAL_MIN ||
      c.sampling_interval == SETTINGS_SAMPLING_INTERVAL_INVALID) {
    c.sampling_interval = SETTINGS_SAMPLING_INTERVAL;
  }
  if (c.sensors_active < 1 || c.sensors_active > SETTINGS_SENSOR_COUNT) {
    c.sensors_active = SETTINGS_SENSOR_COUNT;
  }
}
