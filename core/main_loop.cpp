// The main loop. Shell input is taken as soon as it arrives; the schedule runs once per new
// second of the clock, at the position within the sampling interval that the calendar
// clock gives, so that every station whose clock is set keeps the same intervals.
#include "core/main_loop.hpp"

#include "board/clock.hpp"
#include "board/hardware.hpp"
#include "board/led.hpp"
#include "board/serial.hpp"
#include "board/sleep_modes.hpp"
#include "board/transceiver.hpp"
#include "display/lcd.hpp"
#include "display/userinterface.hpp"
#include "injection/oxygen_injection.hpp"
#include "sensing/calibration.hpp"
#include "sensing/measurement_cycle.hpp"
#include "settings/concentrator_file.hpp"
#include "settings/config_watch.hpp"
#include "settings/configuration_keys.hpp"
#include "settings/settings.hpp"
#include "shell/multishell.hpp"
#include "support/microio.hpp"

namespace {

// A serial line brings a tenth of its baud rate in bytes per second (8N1: ten bits a byte).
constexpr int32_t MAIN_LOOP_BITS_PER_BYTE = 10;

// The interval that a zero sampling_interval counts as: its start value.
constexpr uint16_t MAIN_LOOP_FALLBACK_INTERVAL =
    static_cast<uint16_t>(settings_key("sampling_interval").start);

}  // namespace

// What the station is doing.
static StationState main_loop_state = STATION_IDLE;
// Start a measurement at the next idle pass, whatever the position (set after a calibration).
static bool main_loop_measure_request = false;
// A calibration is running: the transceiver's automatic switch-off waits for its end.
static bool main_loop_calibrating = false;
// The status icons' flags (UI_FLAG_TRANSCEIVER_ON, UI_FLAG_RADIO_TRAFFIC: bytes arrived
// since the last pass), handed to the screen at every pass.
static uint8_t main_loop_station_flags = UI_FLAG_TRANSCEIVER_ON;
// The seconds counter at the last pass.
static int32_t main_loop_last_second = 0;
// Records written in the current transmitting phase; 8 bits as the settings' count.
static uint8_t main_loop_retransmission_count = 0;
// Radio bytes taken in one iteration at most: what a second of the line's speed brings. On
// a real line that is everything there is; a channel flooded faster than that (a pseudo
// terminal) cannot keep the once-a-second schedule from running.
static int32_t main_loop_radio_drain_limit =
    SETTINGS_RADIO_BAUD_RATE_DEFAULT / MAIN_LOOP_BITS_PER_BYTE;

void main_loop_init() {
  main_loop_state = STATION_IDLE;
  main_loop_measure_request = false;
  main_loop_calibrating = false;
  main_loop_station_flags = UI_FLAG_TRANSCEIVER_ON;
  main_loop_last_second = 0;
  main_loop_retransmission_count = 0;
  transceiver_off_request = false;
  // The radio channel opened at this speed at start-up; a later baudrate command changes
  // the setting only.
  int32_t baud = station_config.radio_baud_rate > 0 ? station_config.radio_baud_rate
                                                    : SETTINGS_RADIO_BAUD_RATE_DEFAULT;
  main_loop_radio_drain_limit = baud / MAIN_LOOP_BITS_PER_BYTE;
}

// Calendar seconds modulo the sampling interval: 0 at the start of every interval. The
// limits keep the interval at 15 or more; a zero that slipped past them still must not
// stop the station with a division by zero, so it counts as the default minute.
static uint16_t main_loop_interval_position() {
  uint16_t interval = station_config.sampling_interval;
  if (interval == 0) {
    interval = MAIN_LOOP_FALLBACK_INTERVAL;
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(clock_now()) % interval);
}

static void main_loop_idle(uint16_t position) {
  if (calib_switch_pressed() == 1) {
    transceiver_on();
    sleep_hook_busy();
    calibration_step(1);
    main_loop_state = STATION_CALIBRATING;
    main_loop_station_flags |= UI_FLAG_TRANSCEIVER_ON;
    main_loop_calibrating = true;
    return;
  }
  if (position == 0 || main_loop_measure_request) {
    main_loop_state = STATION_MEASURING;
    main_loop_measure_request = false;
    measurement_cycle(1);
    return;
  }
  if (position == station_config.tx_slot) {
    main_loop_state = STATION_TRANSMITTING;
    main_loop_retransmission_count = 0;
    // Two wake requests at the start of the slot, as the station has always made them; a
    // board with real low-power modes may count them.
    sleep_hook_busy();
    sleep_hook_busy();
    main_loop_station_flags |= UI_FLAG_TRANSCEIVER_ON;
    transceiver_on();
  }
}

static void main_loop_measuring() {
  if (measurement_cycle(0) != MEASUREMENT_CYCLE_FINISHED) {
    return;
  }
  main_loop_state = STATION_IDLE;
  lcd_clear();
  ui_measurements();
  injection_update();
}

static void main_loop_calibrating_step() {
  // Any result but running ends the procedure.
  if (calibration_step(0) == CALIBRATION_RUNNING) {
    return;
  }
  // A fresh measurement follows every calibration.
  main_loop_measure_request = true;
  main_loop_state = STATION_IDLE;
  main_loop_calibrating = false;
}

static void main_loop_transmitting() {
  data_file_append();
  main_loop_retransmission_count++;
  // Compared after the write: a count of 0 still writes the record once per slot.
  if (main_loop_retransmission_count >= station_config.retransmissions) {
    main_loop_state = STATION_IDLE;
  }
}

// The transceiver's awake time after the slot. The sums are made in int, so a slot and an
// awake time that reach past the interval never match a position (no wrap at 16 bits).
static void main_loop_awake_timeout(uint16_t position) {
  if (station_config.awake_timeout == 0 || main_loop_calibrating) {
    return;
  }
  int down_position = station_config.tx_slot + station_config.awake_timeout;
  if (position == down_position) {
    micro_printf("%s DOWN\n", station_config.station_id);
  }
  if (position == down_position + 1) {
    transceiver_off_request = true;
  }
}

static void main_loop_pass() {
  uint16_t position = main_loop_interval_position();
  switch (main_loop_state) {
    case STATION_IDLE:
      main_loop_idle(position);
      break;
    case STATION_MEASURING:
      main_loop_measuring();
      break;
    case STATION_CALIBRATING:
      main_loop_calibrating_step();
      break;
    case STATION_TRANSMITTING:
      main_loop_transmitting();
      break;
  }
  main_loop_awake_timeout(position);

  if (transceiver_off_request) {
    transceiver_off_request = false;
    transceiver_off();
    sleep_hook_idle();
    main_loop_station_flags &= static_cast<uint8_t>(~UI_FLAG_TRANSCEIVER_ON);
  }

  ui_top_line();
  ui_status_icons(main_loop_station_flags);
  ui_bottom_line();
  main_loop_station_flags &= static_cast<uint8_t>(~UI_FLAG_RADIO_TRAFFIC);

  // A reload reads the file over the live settings; the limits keep the interval's divisor
  // and the sensor count in range. The radio's speed and the contrast stay as they are.
  if (config_changed() == 1) {
    config_load();
    settings_apply_limits();
  }
}

void main_loop_iteration() {
  led_off(LED_STATUS);
  clock_wait_second();
  led_on(LED_STATUS);
  int32_t now = clock_seconds();

  for (int32_t taken = 0; taken < main_loop_radio_drain_limit; taken++) {
    int c = serial_getc(UART_RADIO);
    if (c < 0) {
      break;
    }
    shell_input(static_cast<char>(c));
    main_loop_station_flags |= UI_FLAG_RADIO_TRAFFIC;
  }

  if (main_loop_last_second >= now) {
    return;
  }
  main_loop_last_second = now;
  main_loop_pass();
}

void main_loop_run() {
  for (;;) {
    main_loop_iteration();
  }
}
