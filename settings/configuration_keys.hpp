// The settings key table: one row per setting of StationConfig with its type, its start
// value, the configuration file's key and line, the range the limits force on it and the
// range its shell command accepts. The start-up and factory values, the limits, the
// configuration file's reader and writer and the shell's set commands all read their rule
// from its row, so that a setting's rule is written down once.
//
// Where the file and a command treat a setting differently on purpose, the row has a
// column for each: the file's values are only brought into range by the limits, and only
// for sensor_class, sampling_interval and sensors_active, while a command refuses what its
// own range does not hold ("interval" takes 15 to 65535, the limits keep 15 to 65534).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings.hpp"

// The field's width and kind in the record.
enum class SettingType : uint8_t {
  U8,
  U16,
  I16,
  I32,
  Real,  // float
  Text,  // char array of size bytes, always NUL-ended
};

// How the configuration file holds the setting.
enum class SettingFile : uint8_t {
  None,       // not in the file
  Number,     // integer cut to the field's width ("%i"), or real rounded to float ("%.Nf")
  Text,       // the first size - 1 characters ("%s")
  Hours,      // integer of whole hours, held in seconds; written as seconds / 3600
  ValveType,  // "normally_open" 1, "normally_close" 0, any other value changes nothing
};

// Which of the two value procedures writes the start value.
enum class SettingStart : uint8_t {
  Both,         // settings_set_defaults and settings_set_factory
  FactoryOnly,  // settings_set_factory only; settings_set_defaults leaves the field
  Kept,         // neither: the field keeps what it holds (0 or empty at program start)
};

// A closed range of whole numbers, in the unit the file and the command use.
struct SettingRange {
  int32_t min;
  int32_t max;
};

struct SettingKey {
  const char* name;  // the file's key (compared exactly); the field's name when not in the file
  SettingType type;
  size_t offset;  // of the field within StationConfig
  size_t size;    // bytes of the field; a text's NUL included
  SettingStart start_by = SettingStart::Both;
  double start = 0.0;           // start and factory value of a number field
  const char* start_text = "";  // start and factory value of a text field
  SettingFile file = SettingFile::None;
  const char* format = nullptr;  // the file's whole line, the blanks that align the '=' included
  // settings_apply_limits: a value outside limit becomes the start value.
  bool limited = false;
  SettingRange limit = {0, 0};
  // The shell's set command: a number outside command is refused. A setting without a
  // range takes the number's low bits of the field's width.
  bool command_ranged = false;
  SettingRange command = {0, 0};
};

// Every setting. The rows that are in the file come first, in the order the writer writes
// them; "valve_type" is the last of them.
inline constexpr SettingKey SETTINGS_KEYS[] = {
    {.name = "sampling_interval",
     .type = SettingType::U16,
     .offset = offsetof(StationConfig, sampling_interval),
     .size = sizeof(uint16_t),
     .start = 60,
     .file = SettingFile::Number,
     .format = "sampling_interval = %i\n",
     // 65535 is what a "-1" in the file wraps to; it is never a real interval. The
     // command takes it: only the file's values are forced.
     .limited = true,
     .limit = {15, 65534},
     .command_ranged = true,
     .command = {15, 65535}},
    {.name = "sensors_active",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, sensors_active),
     .size = sizeof(uint8_t),
     .start = SETTINGS_SENSOR_COUNT,
     .file = SettingFile::Number,
     .format = "sensors_active    = %i\n",
     .limited = true,
     .limit = {1, SETTINGS_SENSOR_COUNT},
     .command_ranged = true,
     .command = {1, SETTINGS_SENSOR_COUNT}},
    {.name = "awake_timeout",
     .type = SettingType::U16,
     .offset = offsetof(StationConfig, awake_timeout),
     .size = sizeof(uint16_t),
     .start = 0,
     .file = SettingFile::Number,
     .format = "awake_timeout     = %i\n"},
    {.name = "tx_slot",
     .type = SettingType::U16,
     .offset = offsetof(StationConfig, tx_slot),
     .size = sizeof(uint16_t),
     .start = 40,
     .file = SettingFile::Number,
     .format = "tx_slot           = %i\n"},
    {.name = "log_interval",
     .type = SettingType::U16,
     .offset = offsetof(StationConfig, log_interval),
     .size = sizeof(uint16_t),
     .start = 300,
     .file = SettingFile::Number,
     .format = "log_interval      = %i\n"},
    {.name = "station_id",
     .type = SettingType::Text,
     .offset = offsetof(StationConfig, station_id),
     .size = SETTINGS_STATION_ID_SIZE,
     .start_text = "KAV0",
     .file = SettingFile::Text,
     .format = "station_id        = %s\n"},
    {.name = "injection_period",
     .type = SettingType::U16,
     .offset = offsetof(StationConfig, injection_period),
     .size = sizeof(uint16_t),
     .start = 100,
     .file = SettingFile::Number,
     .format = "injection_period  = %i\n"},
    {.name = "lcd_contrast",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, lcd_contrast),
     .size = sizeof(uint8_t),
     .start = 51,
     .file = SettingFile::Number,
     .format = "lcd_contrast      = %i\n"},
    {.name = "salinity",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, salinity),
     .size = sizeof(float),
     .start = 0.0,
     .file = SettingFile::Number,
     .format = "salinity          = %.2f\n"},
    {.name = "fixed_temperature",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, fixed_temperature),
     .size = sizeof(float),
     .start = 10.0,
     .file = SettingFile::Number,
     .format = "fixed_temperature = %.1f\n"},
    {.name = "use_saturation",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, use_saturation),
     .size = sizeof(uint8_t),
     .start = 0,
     .file = SettingFile::Number,
     .format = "use_saturation    = %i\n"},
    {.name = "retransmissions",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, retransmissions),
     .size = sizeof(uint8_t),
     .start = 3,
     .file = SettingFile::Number,
     .format = "retransmissions   = %i\n",
     .command_ranged = true,
     .command = {1, 10}},
    {.name = "oxygen_low_1",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[0].oxygen_low),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_LOW,
     .file = SettingFile::Number,
     .format = "oxygen_low_1      = %.2f\n"},
    {.name = "oxygen_low_2",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[1].oxygen_low),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_LOW,
     .file = SettingFile::Number,
     .format = "oxygen_low_2      = %.2f\n"},
    {.name = "oxygen_low_3",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[2].oxygen_low),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_LOW,
     .file = SettingFile::Number,
     .format = "oxygen_low_3      = %.2f\n"},
    {.name = "oxygen_low_4",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[3].oxygen_low),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_LOW,
     .file = SettingFile::Number,
     .format = "oxygen_low_4      = %.2f\n"},
    {.name = "oxygen_high_1",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[0].oxygen_high),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_HIGH,
     .file = SettingFile::Number,
     .format = "oxygen_high_1     = %.2f\n"},
    {.name = "oxygen_high_2",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[1].oxygen_high),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_HIGH,
     .file = SettingFile::Number,
     .format = "oxygen_high_2     = %.2f\n"},
    {.name = "oxygen_high_3",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[2].oxygen_high),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_HIGH,
     .file = SettingFile::Number,
     .format = "oxygen_high_3     = %.2f\n"},
    {.name = "oxygen_high_4",
     .type = SettingType::Real,
     .offset = offsetof(StationConfig, sensor[3].oxygen_high),
     .size = sizeof(float),
     .start = SETTINGS_OXYGEN_HIGH,
     .file = SettingFile::Number,
     .format = "oxygen_high_4     = %.2f\n"},
    // Held in seconds; the file and the zone command speak whole hours.
    {.name = "time_zone",
     .type = SettingType::I32,
     .offset = offsetof(StationConfig, time_zone),
     .size = sizeof(int32_t),
     .start_by = SettingStart::Kept,
     .file = SettingFile::Hours,
     .format = "time_zone         = %i\n",
     .command_ranged = true,
     .command = {-12, 12}},
    {.name = "location",
     .type = SettingType::Text,
     .offset = offsetof(StationConfig, location),
     .size = SETTINGS_LOCATION_SIZE,
     .start_by = SettingStart::Kept,
     .file = SettingFile::Text,
     .format = "location          = %s\n"},
    {.name = "smart_sensor_retries",
     .type = SettingType::U16,
     .offset = offsetof(StationConfig, smart_sensor_retries),
     .size = sizeof(uint16_t),
     .start = 3,
     .file = SettingFile::Number,
     .format = "smart_sensor_retries = %i\n"},
    {.name = "valve_type",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, valve_type),
     .size = sizeof(uint8_t),
     .start = VALVE_TYPE_NORMALLY_OPEN,
     .file = SettingFile::ValveType,
     .format = "valve_type        = %s\n"},
    // Not in the file.
    {.name = "config_changes",
     .type = SettingType::I16,
     .offset = offsetof(StationConfig, config_changes),
     .size = sizeof(int16_t),
     .start_by = SettingStart::FactoryOnly,
     .start = 0},
    {.name = "sensor_class",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, sensor_class),
     .size = sizeof(uint8_t),
     .start = SENSOR_CLASS_SMART,
     .limited = true,
     .limit = {SENSOR_CLASS_ANALOG, SENSOR_CLASS_SMART}},
    {.name = "device_mode",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, device_mode),
     .size = sizeof(uint8_t),
     .start = DEVICE_MODE_KAV},
    {.name = "radio_baud_rate",
     .type = SettingType::I32,
     .offset = offsetof(StationConfig, radio_baud_rate),
     .size = sizeof(int32_t),
     .start_by = SettingStart::Kept},
    {.name = "injection_enabled_1",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, sensor[0].injection_enabled),
     .size = sizeof(uint8_t),
     .start = 1},
    {.name = "injection_enabled_2",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, sensor[1].injection_enabled),
     .size = sizeof(uint8_t),
     .start = 1},
    {.name = "injection_enabled_3",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, sensor[2].injection_enabled),
     .size = sizeof(uint8_t),
     .start = 1},
    {.name = "injection_enabled_4",
     .type = SettingType::U8,
     .offset = offsetof(StationConfig, sensor[3].injection_enabled),
     .size = sizeof(uint8_t),
     .start = 1},
};

inline constexpr size_t SETTINGS_KEY_COUNT = sizeof SETTINGS_KEYS / sizeof SETTINGS_KEYS[0];

// The row of a setting by its name; SETTINGS_KEY_COUNT when there is none, which makes
// SETTINGS_KEYS[settings_key_index(...)] fail to compile for a misspelt name.
consteval size_t settings_key_index(std::string_view name) {
  for (size_t i = 0; i < SETTINGS_KEY_COUNT; ++i) {
    if (name == SETTINGS_KEYS[i].name) {
      return i;
    }
  }
  return SETTINGS_KEY_COUNT;
}

// The row of a setting by its name, at compile time.
consteval const SettingKey& settings_key(std::string_view name) {
  return SETTINGS_KEYS[settings_key_index(name)];
}

// Every byte of the record but the padding belongs to exactly one row, and each row's size
// fits its type: a field added to StationConfig without a row, or a row of the wrong width,
// stops the build.
consteval bool settings_keys_cover_the_record() {
  bool owned[sizeof(StationConfig)] = {};
  size_t bytes = 0;
  for (const SettingKey& key : SETTINGS_KEYS) {
    size_t width = key.type == SettingType::U8                                    ? 1
                   : key.type == SettingType::U16 || key.type == SettingType::I16 ? 2
                   : key.type == SettingType::Text                                ? key.size
                                                                                  : 4;
    if (key.size != width || key.offset + key.size > sizeof(StationConfig)) {
      return false;
    }
    for (size_t b = key.offset; b < key.offset + key.size; ++b) {
      if (owned[b]) {
        return false;
      }
      owned[b] = true;
    }
    bytes += key.size;
  }
  return bytes == sizeof(StationConfig::sampling_interval) + sizeof(StationConfig::station_id) +
                      sizeof(StationConfig::sensors_active) +
                      SETTINGS_SENSOR_COUNT * (2 * sizeof(float) + sizeof(uint8_t)) +
                      sizeof(StationConfig::config_changes) + sizeof(StationConfig::awake_timeout) +
                      sizeof(StationConfig::tx_slot) + sizeof(StationConfig::sensor_class) +
                      sizeof(StationConfig::injection_period) +
                      sizeof(StationConfig::lcd_contrast) + sizeof(StationConfig::salinity) +
                      sizeof(StationConfig::fixed_temperature) +
                      sizeof(StationConfig::log_interval) + sizeof(StationConfig::valve_type) +
                      sizeof(StationConfig::time_zone) + sizeof(StationConfig::use_saturation) +
                      sizeof(StationConfig::device_mode) + sizeof(StationConfig::retransmissions) +
                      sizeof(StationConfig::radio_baud_rate) + sizeof(StationConfig::location) +
                      sizeof(StationConfig::smart_sensor_retries);
}
static_assert(settings_keys_cover_the_record());

// The file's rows come first and end with "valve_type", which shuttle's build passes
// through instead of writing it from the record.
consteval size_t settings_file_key_count() {
  size_t count = 0;
  while (count < SETTINGS_KEY_COUNT && SETTINGS_KEYS[count].file != SettingFile::None) {
    ++count;
  }
  for (size_t i = count; i < SETTINGS_KEY_COUNT; ++i) {
    if (SETTINGS_KEYS[i].file != SettingFile::None) {
      return 0;
    }
  }
  return count;
}
inline constexpr size_t SETTINGS_FILE_KEY_COUNT = settings_file_key_count();
static_assert(SETTINGS_FILE_KEY_COUNT == 24);
static_assert(SETTINGS_KEYS[SETTINGS_FILE_KEY_COUNT - 1].file == SettingFile::ValveType);

// The value of a whole-number field of record (any type but Real and Text).
int32_t settings_get_int(const StationConfig& record, const SettingKey& key);
// Stores value into a whole-number field, keeping the low bits of the field's width (a
// negative value wraps).
void settings_set_int(StationConfig* record, const SettingKey& key, int32_t value);
// value as the field would hold it: its low bits of the field's width, sign-extended for
// the signed types.
int32_t settings_cut_int(const SettingKey& key, int32_t value);

float settings_get_real(const StationConfig& record, const SettingKey& key);
void settings_set_real(StationConfig* record, const SettingKey& key, float value);

// The text of a Text field and its field itself, size bytes.
const char* settings_get_text(const StationConfig& record, const SettingKey& key);
char* settings_text_field(StationConfig* record, const SettingKey& key);

// 1 when the setting's command accepts number (always for a setting without a range).
int settings_command_accepts(const SettingKey& key, int32_t number);
