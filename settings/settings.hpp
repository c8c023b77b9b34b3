// The station's settings record: one process-wide StationConfig that every module reads
// and writes directly, its start-up and factory values, and the three range limits.
//
// The daemon never saves the record: it is filled from the built-in values and the
// configuration file, changed in memory by shell commands, and read again from the file
// whenever the file changes on disk. shuttle holds its own record, filled from the file.
#pragma once

#include <cstdint>

constexpr int SETTINGS_SENSOR_COUNT = 4;
constexpr int SETTINGS_STATION_ID_SIZE = 8;  // 7 characters and the NUL
constexpr int SETTINGS_LOCATION_SIZE = 20;   // 19 characters and the NUL

// Device types of device_mode.
constexpr uint8_t DEVICE_MODE_KAV = 0;
constexpr uint8_t DEVICE_MODE_TOLVENAR = 1;

// config_changes of a request for the factory values: set by the push-button held at
// power-on and by "reboot factory"; start-up applies the factory values when it sees it.
constexpr int16_t SETTINGS_FACTORY_REQUEST = -1;

// Sensor classes of sensor_class.
constexpr uint8_t SENSOR_CLASS_ANALOG = 1;
constexpr uint8_t SENSOR_CLASS_SMART = 2;

// Values of valve_type. The valves, the valve command and the configuration file treat
// every value but 1 as normally closed.
constexpr uint8_t VALVE_TYPE_NORMALLY_CLOSED = 0;
constexpr uint8_t VALVE_TYPE_NORMALLY_OPEN = 1;

// Start values of every sensor's oxygen limits, in mg/l.
constexpr float SETTINGS_OXYGEN_LOW = 7.0f;
constexpr float SETTINGS_OXYGEN_HIGH = 8.0f;

// time_zone is held in seconds; the file and the zone command give whole hours.
constexpr int32_t SETTINGS_SECONDS_PER_HOUR = 3600;

// The radio channel's speed for every radio_baud_rate but 1200 and 19200, the 0 of a fresh
// program start included.
constexpr int32_t SETTINGS_RADIO_BAUD_RATE_DEFAULT = 9600;

// Oxygen limits and injection permission of one sensor.
struct SensorSettings {
  float oxygen_low;           // injection starts at or below it; mg/l, or % with use_saturation
  float oxygen_high;          // injection stops above it
  uint8_t injection_enabled;  // 1 injection allowed for this sensor, 0 not
};

struct StationConfig {
  uint16_t sampling_interval;                 // seconds between measurement cycles
  char station_id[SETTINGS_STATION_ID_SIZE];  // identifier the shell answers to
  uint8_t sensors_active;                     // 1 to 4; sensors 0 .. sensors_active - 1 are read
  SensorSettings sensor[SETTINGS_SENSOR_COUNT];
  int16_t config_changes;  // 0 no file read, 1 after each read, +1 per commit, -1 factory request
  uint16_t awake_timeout;  // seconds the transceiver stays on after the slot; 0 always on
  uint16_t tx_slot;        // second within the interval at which the station transmits
  uint8_t sensor_class;    // 1 analog, 2 smart
  uint16_t injection_period;  // seconds
  uint8_t lcd_contrast;       // 0 to 63
  float salinity;             // PSU
  float fixed_temperature;    // degrees C, stored and shown only
  uint16_t log_interval;      // seconds between history entries
  uint8_t valve_type;         // 1 normally open, 0 normally closed
  int32_t time_zone;          // seconds (whole hours) of local time ahead of the station clock
  uint8_t use_saturation;     // 1 the oxygen limits are % saturation, 0 mg/l
  uint8_t device_mode;        // DEVICE_MODE_KAV or DEVICE_MODE_TOLVENAR
  uint8_t retransmissions;    // data-file writes per transmit slot
  int32_t radio_baud_rate;    // speed of the radio channel in baud
  char location[SETTINGS_LOCATION_SIZE];  // site name; part of the data file's name
  uint16_t smart_sensor_retries;          // attempts per sensor reading in a cycle
};

// The one record of the program. All zero (empty texts) until a procedure below runs.
extern StationConfig station_config;

// Writes every start-up value of the settings key table; config_changes, time_zone, radio_baud_rate
// and location keep their values.
void settings_set_defaults();

// Writes every factory value: the start-up values and config_changes = 0; time_zone,
// radio_baud_rate and location keep their values.
void settings_set_factory();

// Forces sensor_class (1 to 2, else 2), sampling_interval (15 to 65534, else 60) and
// sensors_active (1 to 4, else 4) into range, in that order: the limited rows of the
// settings key table (settings/configuration_keys.hpp), each back to its start value.
void settings_apply_limits();
