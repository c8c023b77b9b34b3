// The start-up sequence. The order is the point: the settings hold their start-up values
// before the configuration file is read over them; the radio speed is settled before the
// radio channel opens; the console is bound before anything is printed on it; the clock
// starts before anything waits on it; and the push-button is looked at only once the splash
// screen is up, so that the operator sees the station is alive while holding it.
#include "core/startup.hpp"

#include <termios.h>

#include "board/clock.hpp"
#include "board/dcdc.hpp"
#include "board/hardware.hpp"
#include "board/led.hpp"
#include "board/serial.hpp"
#include "board/sleep_modes.hpp"
#include "board/transceiver.hpp"
#include "core/main_loop.hpp"
#include "display/lcd.hpp"
#include "display/lcd_driver_dog.hpp"
#include "display/lcdio.hpp"
#include "display/userinterface.hpp"
#include "injection/eventlog.hpp"
#include "injection/oxygen_injection.hpp"
#include "sensing/calibration.hpp"
#include "sensing/measurement.hpp"
#include "sensing/measurement_cycle.hpp"
#include "settings/concentrator_file.hpp"
#include "settings/config_watch.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "shell/multishell.hpp"
#include "support/microio.hpp"

namespace {

// The speeds the radio transceiver can be set to; anything else runs at the default.
struct RadioSpeed {
  int32_t baud_rate;
  int speed_code;
};
constexpr RadioSpeed STARTUP_RADIO_SPEEDS[] = {
    {1200, B1200},
    {19200, B19200},
};
// The terminal speed code of SETTINGS_RADIO_BAUD_RATE_DEFAULT.
constexpr int STARTUP_DEFAULT_SPEED_CODE = B9600;
static_assert(SETTINGS_RADIO_BAUD_RATE_DEFAULT == 9600);

// How often the release of the push-button held at power-on is looked for.
constexpr int STARTUP_BUTTON_POLL_MILLISECONDS = 30;

}  // namespace

int startup_radio_speed(int32_t* baud_rate) {
  for (const RadioSpeed& speed : STARTUP_RADIO_SPEEDS) {
    if (*baud_rate == speed.baud_rate) {
      return speed.speed_code;
    }
  }
  *baud_rate = SETTINGS_RADIO_BAUD_RATE_DEFAULT;
  return STARTUP_DEFAULT_SPEED_CODE;
}

// The push-button held at power-on asks for the factory settings; they are taken once it
// has been released. The wait reads the button every few tens of milliseconds: a stuck
// button must not take the whole processor while it is held. Returns 1 when the factory
// settings were taken.
static int startup_factory_request() {
  if (calib_switch_pressed() == 1) {
    station_config.config_changes = SETTINGS_FACTORY_REQUEST;
    while (calib_switch_pressed() != 0) {
      clock_delay_milliseconds(STARTUP_BUTTON_POLL_MILLISECONDS);
    }
  }
  if (station_config.config_changes >= 0) {
    return 0;
  }
  settings_set_factory();
  return 1;
}

// Every module's state at its program-start values, from the board up, before the first
// step touches the board. The inits do no I/O, so they change nothing of the order below;
// the tests put the modules back with the same calls.
static void startup_init_modules() {
  serial_init();
  config_watch_init();
  measurement_init();
  eventlog_init();
  lcdio_state_init();
  dog_state_init();
  measurement_cycle_init();
  injection_init();
  data_file_init();
  calibration_init();
  shell_state_init();
}

void startup_run() {
  startup_init_modules();
  board_hook_early();
  dcdc_on();
  settings_set_defaults();
  config_load();

  serial_open(UART_RADIO, startup_radio_speed(&station_config.radio_baud_rate));
  serial_open(UART_SENSORS, B9600);
  // The sensors are unpowered: their channel stays closed to traffic until a measurement.
  serial_tx_disable(UART_SENSORS);
  serial_rx_disable(UART_SENSORS);
  console_bind(UART_RADIO, UART_RADIO);
  board_hook_serial();

  clock_start();
  sleep_hook_busy();
  board_hook_timers();
  transceiver_on();
  board_hook_radio();

  lcd_init();
  ui_splash();
  if (startup_factory_request()) {
    // The configuration watch would report the unchanged file at the first pass and read it
    // back over the factory settings a second after the operator asked for them. Take the
    // file's present state as seen, so that only a later change of the file is read.
    config_changed();
  }
  micro_printf("\n\nBooting %s\n", station_config.station_id);
  lcd_set_contrast(station_config.lcd_contrast);
  shell_init(command_table, station_config.station_id);
  settings_apply_limits();

  for (uint8_t sensor = 0; sensor < SETTINGS_SENSOR_COUNT; sensor++) {
    sensor_power_off(sensor);
  }
  led_off(LED_STATUS);

  awake_time = station_config.awake_timeout;
  main_loop_init();
}
