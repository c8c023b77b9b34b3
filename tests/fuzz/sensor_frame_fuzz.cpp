// Fuzz target for the sensor frame check and the measurement parser: a sensor's answer is
// outside input (a broken probe, noise on the bus). No line may crash them, and a reading
// they accept never holds a temperature or oxygen that is not a finite number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensing/measurement.hpp"
#include "sensing/smart_sensor.hpp"
#include "settings/settings.hpp"

namespace {

void fuzz_check_reading(const SensorReading& reading) {
  if (!std::isfinite(reading.temperature) || !std::isfinite(reading.oxygen)) {
    abort();
  }
  // The history's tenths must be defined for whatever the parser took.
  measurement_tenths(reading.oxygen);
  measurement_tenths(reading.temperature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  station_config = StationConfig{};
  settings_set_defaults();
  // The link keeps at most 78 bytes of a measurement answer.
  char line[SMART_SENSOR_MEASURE_CAPACITY];
  size_t length = size < sizeof line - 2 ? size : sizeof line - 2;
  memcpy(line, data, length);
  line[length] = '\0';
  SensorReading reading = {};
  if (smart_sensor_check_frame(line) == 0 && measurement_parse(line, &reading) == 0) {
    fuzz_check_reading(reading);
  }
  // The parser on its own, for lines whose CRC a fuzzer would rarely hit.
  char payload[SMART_SENSOR_MEASURE_CAPACITY];
  payload[0] = ':';
  memcpy(payload + 1, data, length < sizeof payload - 2 ? length : sizeof payload - 2);
  payload[1 + (length < sizeof payload - 2 ? length : sizeof payload - 2)] = '\0';
  SensorReading direct = {};
  if (measurement_parse(payload, &direct) == 0) {
    fuzz_check_reading(direct);
  }
  return 0;
}
