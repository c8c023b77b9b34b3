// The measurement cycle as a step function of the main loop.
#include "sensing/measurement_cycle.hpp"

#include <cstdint>

#include "board/clock.hpp"
#include "injection/eventlog.hpp"
#include "sensing/measurement.hpp"
#include "sensing/smart_sensor.hpp"
#include "settings/settings.hpp"

namespace {

enum class CyclePhase : uint8_t {
  NotStarted = 0,  // the next call powers the sensors
  Waiting = 1,     // sensors powered, settling
  Done = 2,
};

// Calls between power-on and reading: the TOLVENAR probes need 15 seconds to settle.
constexpr uint8_t CYCLE_WAIT_KAV = 1;
constexpr uint8_t CYCLE_WAIT_TOLVENAR = 15;

// An answer shorter than this is no answer at all: the sensor is reported and skipped.
constexpr int CYCLE_MIN_ANSWER = 5;

enum class CycleFailure : uint8_t { None, Checksum, Parse };

}  // namespace

static CyclePhase cycle_phase = CyclePhase::NotStarted;
static uint8_t cycle_wait = 0;  // calls still to wait in the Waiting phase

// Reads one sensor into its record with up to smart_sensor_retries attempts.
static void cycle_read_sensor(uint8_t sensor) {
  SensorReading& reading = measurement_table.sensors[sensor];
  CycleFailure failure = CycleFailure::None;
  for (uint16_t attempts = station_config.smart_sensor_retries; attempts != 0; attempts--) {
    char line[SMART_SENSOR_MEASURE_CAPACITY];
    if (smart_sensor_measure(sensor, line, sizeof line) < CYCLE_MIN_ANSWER) {
      eventlog_add(MEASUREMENT_EVENT_NO_ANSWER, sensor);
      measurement_clear(&reading);
      return;
    }
    if (smart_sensor_check_frame(line) != 0) {
      failure = CycleFailure::Checksum;
      continue;
    }
    if (measurement_parse(line, &reading) != 0) {
      failure = CycleFailure::Parse;
      continue;
    }
    reading.valid[0] = 1;
    reading.valid[1] = 1;
    reading.valid[2] = 1;
    return;
  }
  if (failure == CycleFailure::Checksum) {
    eventlog_add(MEASUREMENT_EVENT_BAD_CRC, sensor);
    measurement_clear(&reading);
  } else if (failure == CycleFailure::Parse) {
    eventlog_add(MEASUREMENT_EVENT_BAD_FIELDS, sensor);
    measurement_clear(&reading);
  }
}

static void cycle_read_sensors() {
  measurement_table.time = clock_now();
  // Re-read on every step: sensors_active never exceeds the table after the limits.
  for (uint8_t sensor = 0;
       sensor < station_config.sensors_active && sensor < MEASUREMENT_SENSOR_COUNT; sensor++) {
    cycle_read_sensor(sensor);
  }
}

int measurement_cycle(int start) {
  if (start) {
    cycle_phase = CyclePhase::NotStarted;
  }
  switch (cycle_phase) {
    case CyclePhase::NotStarted:
      smart_sensors_power_on();
      cycle_phase = CyclePhase::Waiting;
      cycle_wait =
          station_config.device_mode == DEVICE_MODE_TOLVENAR ? CYCLE_WAIT_TOLVENAR : CYCLE_WAIT_KAV;
      return MEASUREMENT_CYCLE_RUNNING;
    case CyclePhase::Waiting:
      cycle_wait--;
      if (cycle_wait != 0) {
        return MEASUREMENT_CYCLE_RUNNING;
      }
      cycle_read_sensors();
      measurement_store_history(&measurement_table);
      smart_sensors_power_off();
      cycle_phase = CyclePhase::Done;
      return MEASUREMENT_CYCLE_FINISHED;
    case CyclePhase::Done:
      break;
  }
  return MEASUREMENT_CYCLE_FINISHED;
}

void measurement_cycle_init() {
  cycle_phase = CyclePhase::NotStarted;
  cycle_wait = 0;
}
