// The injection controller. A failed reading (oxygen -1.0, saturation 0.0) is at or below
// any low limit that is not negative, so a sensor that cannot measure gets its valve
// opened: the station injects when it cannot see the water.
#include "injection/oxygen_injection.hpp"

#include "board/led.hpp"
#include "injection/valves.hpp"
#include "sensing/measurement.hpp"
#include "settings/settings.hpp"

namespace {

// The indicator LED of sensors 0 to 3.
constexpr uint8_t INJECTION_LEDS[MEASUREMENT_SENSOR_COUNT] = {1, 2, 3, 4};

constexpr uint32_t INJECTION_PERCENT = 100;

}  // namespace

// Seconds of injection within the period, per sensor; nothing in the on/off control
// changes them.
static uint16_t injection_on_time[MEASUREMENT_SENSOR_COUNT] = {};

static void injection_open(uint8_t sensor, SensorReading& reading) {
  valve_open(sensor);
  injection_indicator(sensor, 1);
  reading.injection_state = INJECTION_STATE_BELOW;
}

static void injection_close(uint8_t sensor, SensorReading& reading, uint8_t state) {
  valve_close(sensor);
  injection_indicator(sensor, 0);
  reading.injection_state = state;
}

void injection_update() {
  for (uint8_t sensor = 0;
       sensor < station_config.sensors_active && sensor < MEASUREMENT_SENSOR_COUNT; sensor++) {
    SensorReading& reading = measurement_table.sensors[sensor];
    const SensorSettings& limits = station_config.sensor[sensor];
    if (limits.injection_enabled == 0) {
      injection_close(sensor, reading, INJECTION_STATE_DISABLED);
      continue;
    }
    float value = station_config.use_saturation != 0 ? reading.saturation : reading.oxygen;
    // Single-precision comparisons; a value that is not a number fails both and changes
    // nothing (the parser refuses such readings).
    if (value <= limits.oxygen_low) {
      injection_open(sensor, reading);
    } else if (value > limits.oxygen_high) {
      injection_close(sensor, reading, INJECTION_STATE_ABOVE);
    }
  }
}

void injection_indicator(uint8_t sensor, int on) {
  if (sensor >= MEASUREMENT_SENSOR_COUNT) {
    return;
  }
  if (on) {
    led_on(INJECTION_LEDS[sensor]);
  } else {
    led_off(INJECTION_LEDS[sensor]);
  }
}

uint8_t injection_duty_percent(uint8_t sensor) {
  if (sensor >= MEASUREMENT_SENSOR_COUNT || station_config.injection_period == 0) {
    return 0;
  }
  uint32_t percent =
      injection_on_time[sensor] * INJECTION_PERCENT / station_config.injection_period;
  return static_cast<uint8_t>(percent & 0xFFu);
}

void injection_init() {
  for (uint16_t& on_time : injection_on_time) {
    on_time = 0;
  }
}
