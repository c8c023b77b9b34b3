// The measurement table, the parsing of a sensor's reply into a reading, and the history.
#include "sensing/measurement.hpp"

#include <cmath>
#include <cstring>

#include "sensing/saturation_formula.hpp"
#include "settings/settings.hpp"
#include "support/decimal.hpp"

MeasurementTable measurement_table;

// The history ring: the next slot to write (0 to 299), the number of entries held (0 to
// 300) and the time of the last stored entry.
static HistoryEntry measurement_history[MEASUREMENT_HISTORY_SIZE];
static uint16_t measurement_history_next = 0;
static uint16_t measurement_history_count = 0;
static int32_t measurement_history_last_time = 0;

namespace {

// Room for one field: a reply line holds at most 78 bytes.
constexpr size_t MEASUREMENT_FIELD_SIZE = 80;

// One field of the payload, copied out so that a reader cannot run on into the next field
// (the number readers skip leading white space, and an empty field is followed by one).
// Fields end at every single space, so two spaces in a row make an empty field.
struct MeasurementField {
  bool present;
  char text[MEASUREMENT_FIELD_SIZE];
  const char* next;  // where the field after this one starts; null behind the last field
};

MeasurementField measurement_next_field(const char* from) {
  MeasurementField field{};
  if (from == nullptr) {
    return field;
  }
  const char* space = strchr(from, ' ');
  size_t length = space == nullptr ? strlen(from) : static_cast<size_t>(space - from);
  if (length >= sizeof field.text) {
    length = sizeof field.text - 1;
  }
  memcpy(field.text, from, length);
  field.text[length] = '\0';
  field.present = true;
  field.next = space == nullptr ? nullptr : space + 1;
  return field;
}

// A real field in double precision rounded to float; text behind the number is ignored.
float measurement_real(const char* field) {
  return static_cast<float>(decimal_read_real(field, nullptr));
}

// A real field that must be a finite number: -1 for "nan", "inf" in any spelling or a
// value beyond float's range, which every comparison of the injection controller fails.
int measurement_finite(const char* field, float* value) {
  if (decimal_names_non_finite(field)) {
    return -1;
  }
  float read = measurement_real(field);
  if (!std::isfinite(read)) {
    return -1;
  }
  *value = read;
  return 0;
}

void measurement_set_valid(SensorReading* reading, uint8_t value) {
  reading->valid[0] = value;
  reading->valid[1] = value;
  reading->valid[2] = value;
}

}  // namespace

int measurement_parse(const char* line, SensorReading* reading) {
  if (line == nullptr || reading == nullptr || line[0] != ':') {
    return -1;
  }
  MeasurementField field = measurement_next_field(line + 1);
  reading->depth = measurement_real(field.text);

  field = measurement_next_field(field.next);
  float temperature = 0.0f;
  if (!field.present || measurement_finite(field.text, &temperature) != 0) {
    return -1;
  }
  reading->temperature = temperature;

  field = measurement_next_field(field.next);
  float oxygen = 0.0f;
  if (!field.present || measurement_finite(field.text, &oxygen) != 0) {
    return -1;
  }
  reading->oxygen = oxygen;
  reading->saturation = oxygen_saturation(oxygen, temperature, station_config.salinity);

  field = measurement_next_field(field.next);
  if (!field.present) {
    return -1;
  }
  // A whole number, fraction cut off; the low 16 bits are kept.
  reading->raw_code = static_cast<int16_t>(decimal_read_low_bits(field.text) & 0xFFFFu);

  field = measurement_next_field(field.next);
  if (!field.present) {
    return -1;
  }
  reading->current_speed = measurement_real(field.text);

  field = measurement_next_field(field.next);
  if (!field.present) {
    return -1;
  }
  reading->current_direction = static_cast<float>(decimal_read_int(field.text));
  measurement_set_valid(reading, 1);
  reading->has_current = reading->current_direction != MEASUREMENT_NO_CURRENT ? 1 : 0;

  field = measurement_next_field(field.next);
  reading->salinity = !field.present ? station_config.salinity : measurement_real(field.text);
  return 0;
}

void measurement_clear(SensorReading* reading) {
  reading->oxygen = MEASUREMENT_FAILED_OXYGEN;
  reading->temperature = MEASUREMENT_FAILED_TEMPERATURE;
  reading->depth = 0.0f;
  reading->saturation = 0.0f;
  measurement_set_valid(reading, 0);
  reading->has_current = 0;
}

uint8_t measurement_tenths(float value) {
  // Converting a float straight to a narrow or unsigned type is undefined out of range and
  // differs between PC and board; fmod of the truncated value is exact for every float, so
  // the low 8 bits come out the same everywhere.
  float tenths = std::trunc(value * 10.0f);
  if (!std::isfinite(tenths)) {
    return 0;
  }
  float low = std::fmod(tenths, 256.0f);
  if (low < 0.0f) {
    low += 256.0f;
  }
  return static_cast<uint8_t>(static_cast<int32_t>(low));
}

void measurement_store_history(const MeasurementTable* table) {
  // Summed in 64 bits: a last time near 2038 plus the interval must not wrap to the past.
  const int64_t due =
      static_cast<int64_t>(measurement_history_last_time) + station_config.log_interval;
  if (measurement_history_count > 0 && table->time < due) {
    return;
  }
  HistoryEntry& entry = measurement_history[measurement_history_next];
  entry.time = table->time;
  for (int k = 0; k < MEASUREMENT_SENSOR_COUNT; k++) {
    const SensorReading& reading = table->sensors[k];
    entry.sensors[k][0] = measurement_tenths(reading.oxygen);
    entry.sensors[k][1] = measurement_tenths(reading.temperature);
    entry.sensors[k][2] =
        static_cast<uint8_t>(((reading.valid[0] & 0x0F) << 4) | (reading.valid[1] & 0x0F));
  }
  measurement_history_last_time = table->time;
  measurement_history_next =
      static_cast<uint16_t>((measurement_history_next + 1) % MEASUREMENT_HISTORY_SIZE);
  if (measurement_history_count < MEASUREMENT_HISTORY_SIZE) {
    measurement_history_count++;
  }
}

int measurement_get_history(MeasurementTable* out, uint16_t n) {
  // n = 0 names no entry: the slot it would give is the next one to be written.
  if (n == 0 || measurement_history_count < n) {
    return -1;
  }
  int16_t slot = static_cast<int16_t>(measurement_history_next - n);
  if (slot < 0) {
    slot = static_cast<int16_t>(slot + MEASUREMENT_HISTORY_SIZE);
  }
  const HistoryEntry& entry = measurement_history[slot];
  out->time = entry.time;
  for (int k = 0; k < MEASUREMENT_SENSOR_COUNT; k++) {
    SensorReading& reading = out->sensors[k];
    reading.oxygen = static_cast<float>(entry.sensors[k][0] / 10.0);
    reading.temperature = static_cast<float>(entry.sensors[k][1] / 10.0);
    reading.valid[0] = static_cast<uint8_t>(entry.sensors[k][2] >> 4);
    reading.valid[1] = static_cast<uint8_t>(entry.sensors[k][2] & 0x0F);
  }
  return 0;
}

void measurement_init() {
  memset(&measurement_table, 0, sizeof measurement_table);
  memset(measurement_history, 0, sizeof measurement_history);
  measurement_history_next = 0;
  measurement_history_count = 0;
  measurement_history_last_time = 0;
}
