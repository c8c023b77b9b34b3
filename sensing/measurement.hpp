// What the station knows about its water: the latest reading of every sensor in the shared
// measurement table, and a 300-entry history of past readings at the log interval.
// The measurement cycle writes the table; the screens, the data file, the injection
// controller and the shell's commands read it.
#pragma once

#include <cstdint>

#include "settings/settings.hpp"

// The table has a row for every sensor the settings know.
constexpr int MEASUREMENT_SENSOR_COUNT = SETTINGS_SENSOR_COUNT;
constexpr int MEASUREMENT_HISTORY_SIZE = 300;
// current_direction of a sensor without a current meter.
constexpr float MEASUREMENT_NO_CURRENT = 500.0f;
// Markers of a failed reading: readers test valid[0]; these values are not measurements.
constexpr float MEASUREMENT_FAILED_OXYGEN = -1.0f;
constexpr float MEASUREMENT_FAILED_TEMPERATURE = -100.0f;

// injection_state: the injection controller's last decision for the sensor.
constexpr uint8_t INJECTION_STATE_NONE = 0;      // no decision yet since start-up
constexpr uint8_t INJECTION_STATE_DISABLED = 1;  // injection switched off; valve closed
constexpr uint8_t INJECTION_STATE_ABOVE = 2;     // above the high limit; valve closed
constexpr uint8_t INJECTION_STATE_BELOW = 3;     // at or below the low limit; valve open

struct SensorReading {
  float oxygen;             // dissolved oxygen, mg/l
  float temperature;        // water temperature, degrees C
  float depth;              // depth of the probe, m
  float saturation;         // oxygen saturation, %
  float salinity;           // PSU
  float current_speed;      // water current, cm/s
  float current_direction;  // degrees; MEASUREMENT_NO_CURRENT without a current meter
  int16_t raw_code;         // the reply's fourth field, kept as received
  uint8_t valid[3];         // all 1 after a good reading, all 0 after a failure
  uint8_t has_current;      // 1 when current_direction is not MEASUREMENT_NO_CURRENT
  uint8_t injection_state;  // INJECTION_STATE_*
};

struct MeasurementTable {
  int32_t time;  // calendar seconds at which the last cycle read its sensors
  SensorReading sensors[MEASUREMENT_SENSOR_COUNT];
};

// One history entry as it is kept: 16 bytes. Per sensor k: oxygen in tenths of mg/l,
// temperature in tenths of a degree (each the low 8 bits of the truncated tenths), and
// the first valid byte in the high 4 bits and the second in the low 4 bits.
struct HistoryEntry {
  int32_t time;
  uint8_t sensors[MEASUREMENT_SENSOR_COUNT][3];
};
static_assert(sizeof(HistoryEntry) == 16);

// The one table of the station; all zeros at program start.
extern MeasurementTable measurement_table;

// Fills reading from a checked reply line: ':' and the payload, fields separated at every
// single space (two spaces make an empty field, which reads as 0). The fields: depth,
// temperature, oxygen, a whole raw code, current speed, a whole current direction, and an
// optional salinity (else the salinity setting). The saturation is computed with the
// salinity setting. A temperature or oxygen that is not a finite number ("nan", "inf" in
// any spelling, or beyond float's range) is refused. Fields are stored as they are read,
// so a refusal leaves the fields before it written. Returns 0 when every required field
// was read, -1 otherwise.
int measurement_parse(const char* line, SensorReading* reading);

// Marks a failed reading: oxygen -1.0, temperature -100.0, depth and saturation 0.0, the
// valid bytes and has_current 0. The other fields keep their values.
void measurement_clear(SensorReading* reading);

// Stores the table's time, oxygen, temperature and valid bytes of all four sensors as one
// history entry, unless an entry is held and the table's time is less than the last
// stored time plus the log_interval setting. The oldest entry goes once 300 are held.
void measurement_store_history(const MeasurementTable* table);

// Fills time, oxygen, temperature and the first two valid bytes of out from the n-th most
// recent history entry (n = 1 is the newest). Returns 0, or -1, leaving out untouched,
// when fewer than n entries are held or n is 0.
int measurement_get_history(MeasurementTable* out, uint16_t n);

// Tenths of value as the history stores them: value * 10 in single precision, truncated
// toward zero, low 8 bits of that integer (-1.0 gives 246, -100.0 gives 24). A value that
// is not finite gives 0.
uint8_t measurement_tenths(float value);

// Module state at its program-start values: the table and the history empty. Start-up
// calls it first; no I/O.
void measurement_init();
