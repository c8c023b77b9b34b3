// The settings record, its start-up and factory values, and the range limits, all read
// from the rows of the settings key table.
#include "settings/settings.hpp"

#include <cstring>

#include "settings/configuration_keys.hpp"

// The one record of the program. Static storage: all zero, empty texts, before the first
// procedure runs, which is the state start-up begins from.
StationConfig station_config;

namespace {

// key.offset counts bytes from the start of the record, hence the cast before the addition.
// Nothing is checked here, so the row must describe a real field of StationConfig.
unsigned char* settings_field(StationConfig* record, const SettingKey& key) {
  return reinterpret_cast<unsigned char*>(record) + key.offset;
}

const unsigned char* settings_field(const StationConfig& record, const SettingKey& key) {
  return reinterpret_cast<const unsigned char*>(&record) + key.offset;
}

// T must have the field's exact width: sizeof T bytes are copied and key.size is not consulted.
// memcpy keeps the access valid whatever the field's declared type.
template <typename T>
T settings_load(const StationConfig& record, const SettingKey& key) {
  T value;
  memcpy(&value, settings_field(record, key), sizeof value);
  return value;
}

// A T wider than the field would overwrite its neighbour, so callers pick T from key.type.
template <typename T>
void settings_store(StationConfig* record, const SettingKey& key, T value) {
  memcpy(settings_field(record, key), &value, sizeof value);
}

// Writes the row's start value into the record.
void settings_write_start(StationConfig* record, const SettingKey& key) {
  switch (key.type) {
    case SettingType::Text: {
      // The whole field is cleared, so no byte of an older, longer text survives.
      char* field = settings_text_field(record, key);
      memset(field, 0, key.size);
      // At most size - 1 characters are copied, so the last zero of the memset remains as the NUL.
      strncpy(field, key.start_text, key.size - 1);
      return;
    }
    case SettingType::Real:
      settings_set_real(record, key, static_cast<float>(key.start));
      return;
    default:
      settings_set_int(record, key, static_cast<int32_t>(key.start));
      return;
  }
}

// Rows marked Both are written on either path, FactoryOnly rows only when factory is true. A row
// with another start_by is skipped, which is how some fields keep their values.
void settings_write_starts(bool factory) {
  for (const SettingKey& key : SETTINGS_KEYS) {
    if (key.start_by == SettingStart::Both ||
        (factory && key.start_by == SettingStart::FactoryOnly)) {
      settings_write_start(&station_config, key);
    }
  }
}

// Evaluated at compile time, so a bad row stops the build. A text must leave room for its NUL: an
// 8-byte field takes 7 characters. A limited row's start value must lie within its own limits
// because settings_apply_limits falls back to it.
consteval bool settings_starts_fit() {
  for (const SettingKey& key : SETTINGS_KEYS) {
    if (key.type == SettingType::Text && std::string_view(key.start_text).size() >= key.size) {
      return false;
    }
    if (key.limited && (key.start < key.limit.min || key.start > key.limit.max)) {
      return false;
    }
  }
  return true;
}
static_assert(settings_starts_fit(), "a start text too long or a start value out of its limits");

}  // namespace

// Unsigned fields widen by value, so a U16 holding 65535 comes back as 65535, not -1. A row that
// is not an integer gives 0, which looks the same as a stored zero.
int32_t settings_get_int(const StationConfig& record, const SettingKey& key) {
  switch (key.type) {
    case SettingType::U8:
      return settings_load<uint8_t>(record, key);
    case SettingType::U16:
      return settings_load<uint16_t>(record, key);
    case SettingType::I16:
      return settings_load<int16_t>(record, key);
    case SettingType::I32:
      return settings_load<int32_t>(record, key);
    default:
      return 0;
  }
}

// For integer rows, predicts what settings_get_int would return after settings_set_int, without
// touching a record: 300 in a U8 becomes 44, 40000 in an I16 becomes -25536.
int32_t settings_cut_int(const SettingKey& key, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  switch (key.type) {
    case SettingType::U8:
      return static_cast<uint8_t>(bits);
    case SettingType::U16:
      return static_cast<uint16_t>(bits);
    case SettingType::I16:
      return static_cast<int16_t>(static_cast<uint16_t>(bits));
    default:
      return value;
  }
}

// Keeps the low bits that fit and checks no range: -1 in a U8 is stored as 255. Text and Real rows
// are left unchanged.
void settings_set_int(StationConfig* record, const SettingKey& key, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  switch (key.type) {
    case SettingType::U8:
      settings_store(record, key, static_cast<uint8_t>(bits));
      return;
    case SettingType::U16:
      settings_store(record, key, static_cast<uint16_t>(bits));
      return;
    case SettingType::I16:
      settings_store(record, key, static_cast<int16_t>(static_cast<uint16_t>(bits)));
      return;
    case SettingType::I32:
      settings_store(record, key, value);
      return;
    default:
      return;
  }
}

// The row's type is not checked, so call this for Real rows only.
float settings_get_real(const StationConfig& record, const SettingKey& key) {
  return settings_load<float>(record, key);
}

void settings_set_real(StationConfig* record, const SettingKey& key, float value) {
  settings_store(record, key, value);
}

// Points into the record itself, so the text changes with the record and must not outlive it.
const char* settings_get_text(const StationConfig& record, const SettingKey& key) {
  return reinterpret_cast<const char*>(settings_field(record, key));
}

// The caller may write at most key.size bytes here, NUL included.
char* settings_text_field(StationConfig* record, const SettingKey& key) {
  return reinterpret_cast<char*>(settings_field(record, key));
}

// Only judges the number and stores nothing. Both ends are accepted, and a row without a command
// range takes any number. This range is separate from key.limit, which settings_apply_limits
// enforces.
int settings_command_accepts(const SettingKey& key, int32_t number) {
  if (!key.command_ranged) {
    return 1;
  }
  return number >= key.command.min && number <= key.command.max ? 1 : 0;
}

void settings_set_defaults() {
  settings_write_starts(false);
}

void settings_set_factory() {
  settings_write_starts(true);
}

void settings_apply_limits() {
  // sensor_class, sampling_interval and sensors_active do not depend on each other, so
  // the table's order of them serves.
  for (const SettingKey& key : SETTINGS_KEYS) {
    if (!key.limited) {
      continue;
    }
    int32_t value = settings_get_int(station_config, key);
    // Both ends are valid: a sampling_interval of 15 stays, while 14 goes back to 60 rather than
    // up to the nearest limit.
    if (value < key.limit.min || value > key.limit.max) {
      settings_write_start(&station_config, key);
    }
  }
}
