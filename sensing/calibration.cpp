// The push-button calibration as a step function of the main loop, one call per second.
// The panel is its only dialogue with the operator: line 1 carries the title, line 2 + n
// the prompt and the outcome of sensor n, and column 90 of that line the count of calls
// the prompt has waited, which the outcome then overwrites.
#include "sensing/calibration.hpp"

#include <cstdint>

#include "board/hardware.hpp"
#include "display/lcd.hpp"
#include "display/lcd_driver_dog.hpp"
#include "display/lcdprintf.hpp"
#include "sensing/errorcodes.hpp"
#include "sensing/smart_sensor.hpp"
#include "settings/settings.hpp"
#include "support/microio.hpp"

namespace {

// The procedure's own step numbers; there is no step 4.
enum class CalibrationState : uint8_t {
  Start = 0,     // power the sensors, draw the title
  Probe = 1,     // detect the current sensor
  Ask = 2,       // wait for the push-button, five calls at most
  Next = 3,      // on to the next active sensor, or the end
  Finished = 5,  // nothing more to do; the sensors stay off
};

// Calls a prompt waits for the push-button before the sensor is skipped.
constexpr uint8_t CALIBRATION_WAITS = 5;

constexpr uint8_t CALIBRATION_TITLE_LINE = 1;
constexpr uint8_t CALIBRATION_TITLE_COLUMN = 32;
constexpr uint8_t CALIBRATION_DONE_COLUMN = 5;  // "CALIBRACION LISTA" covers the title
constexpr uint8_t CALIBRATION_FIRST_SENSOR_LINE = 2;
constexpr uint8_t CALIBRATION_OUTCOME_COLUMN = 90;  // the count, then the outcome over it

}  // namespace

static CalibrationState calibration_state = CalibrationState::Start;
// The sensor being handled, counted from 0 (the panel and the console count from 1).
static uint8_t calibration_sensor = 0;
// Calls spent in Ask for the current sensor.
static uint8_t calibration_waits = 0;

void calibration_init() {
  calibration_state = CalibrationState::Start;
  calibration_sensor = 0;
  calibration_waits = 0;
}

static uint8_t calibration_sensor_line() {
  return static_cast<uint8_t>(CALIBRATION_FIRST_SENSOR_LINE + calibration_sensor);
}

static void calibration_start() {
  smart_sensors_power_on();
  lcd_clear();
  dog_set_position_line(CALIBRATION_TITLE_COLUMN, CALIBRATION_TITLE_LINE);
  lcd_printf("CALIBRANDO.");
  calibration_sensor = 0;
  calibration_state = CalibrationState::Probe;
}

static void calibration_probe() {
  dog_set_position_line(0, calibration_sensor_line());
  lcd_printf("Sensor %i", calibration_sensor + 1);
  if (smart_sensor_detect(calibration_sensor) == 1) {
    lcd_printf(" Calibrar?");
    calibration_waits = 0;
    calibration_state = CalibrationState::Ask;
    return;
  }
  lcd_printf(" No detectado");
  calibration_state = CalibrationState::Next;
}

// The operator confirmed: the exchange with the sensor, its outcome over the count.
static void calibration_calibrate() {
  const ErrorCode result = smart_sensor_calibrate(calibration_sensor);
  if (result == ErrorCode::NoError) {
    lcd_printf("OK");
    micro_printf("# %s Sensor %i calibracion OK\n", station_config.station_id,
                 calibration_sensor + 1);
  } else {
    lcd_printf("Error %i", static_cast<int>(result));
    micro_printf("# %s Sensor %i Error calibracion %i\n", station_config.station_id,
                 calibration_sensor + 1, static_cast<int>(result));
  }
  calibration_state = CalibrationState::Next;
}

static void calibration_ask() {
  // The count, then back to its place, so that the next text overwrites it.
  dog_set_position_line(CALIBRATION_OUTCOME_COLUMN, calibration_sensor_line());
  lcd_printf("%i", calibration_waits);
  dog_set_position_line(CALIBRATION_OUTCOME_COLUMN, calibration_sensor_line());
  if (calib_switch_pressed() == 1) {
    calibration_calibrate();
    return;
  }
  calibration_waits++;
  if (calibration_waits < CALIBRATION_WAITS) {
    return;
  }
  lcd_printf("SKIP");
  calibration_state = CalibrationState::Next;
}

static void calibration_next() {
  calibration_sensor++;
  if (calibration_sensor < station_config.sensors_active) {
    calibration_state = CalibrationState::Probe;
    return;
  }
  dog_set_position_line(CALIBRATION_DONE_COLUMN, CALIBRATION_TITLE_LINE);
  lcd_printf("CALIBRACION LISTA");
  calibration_state = CalibrationState::Finished;
}

int calibration_step(int start) {
  if (start) {
    calibration_state = CalibrationState::Start;
  }
  switch (calibration_state) {
    case CalibrationState::Start:
      calibration_start();
      break;
    case CalibrationState::Probe:
      calibration_probe();
      break;
    case CalibrationState::Ask:
      calibration_ask();
      break;
    case CalibrationState::Next:
      calibration_next();
      break;
    case CalibrationState::Finished:
      break;
  }
  if (calibration_state != CalibrationState::Finished) {
    return CALIBRATION_RUNNING;
  }
  smart_sensors_power_off();
  return CALIBRATION_FINISHED;
}
