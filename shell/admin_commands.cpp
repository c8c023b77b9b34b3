// The configuration and administration commands. Every text that comes from the radio
// (an identifier, a comment) is printed as an argument of "%s", never used as a format.
#include "shell/admin_commands.hpp"

#include <cstring>

#include "board/clock.hpp"
#include "board/hardware.hpp"
#include "board/transceiver.hpp"
#include "display/lcd.hpp"
#include "injection/eventlog.hpp"
#include "settings/configuration_keys.hpp"
#include "settings/eeprom.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "shell/sensor_commands.hpp"
#include "support/build_revision.hpp"
#include "support/decimal.hpp"
#include "support/floattostring.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"
#include "support/microtime.hpp"

namespace {

// The rows of the settings the commands set: their ranges and widths.
constexpr const SettingKey& ADMIN_INTERVAL = settings_key("sampling_interval");
constexpr const SettingKey& ADMIN_SLOT = settings_key("tx_slot");
constexpr const SettingKey& ADMIN_RETRANS = settings_key("retransmissions");
constexpr const SettingKey& ADMIN_TXMODE = settings_key("awake_timeout");
constexpr const SettingKey& ADMIN_SENSORS = settings_key("sensors_active");
constexpr const SettingKey& ADMIN_CONTRAST = settings_key("lcd_contrast");
constexpr const SettingKey& ADMIN_ZONE = settings_key("time_zone");
constexpr const SettingKey& ADMIN_BAUDRATE = settings_key("radio_baud_rate");

// awake without an argument keeps the transceiver up for a minute.
constexpr uint16_t ADMIN_AWAKE_DEFAULT = 60;

// reboot gives the operator's terminal 2 s to receive "Rebooting..." before the end.
constexpr int ADMIN_REBOOT_DELAY_TENTHS = 20;

// "date -v" formats the long form into a buffer of this size.
constexpr int ADMIN_DATE_TEXT_SIZE = 32;

// The identifier names the data file, so it must not name a folder.
constexpr char ADMIN_PATH_SEPARATOR = '/';

}  // namespace

static uint16_t admin_low16(int32_t value) {
  return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
}

int admin_cmd_interval(char* argument) {
  int32_t seconds = decimal_read_int(argument);
  if (!settings_command_accepts(ADMIN_INTERVAL, seconds)) {
    micro_printf("\n\nValor no permitido.\n");
    return 1;
  }
  settings_set_int(&station_config, ADMIN_INTERVAL, seconds);
  return 0;
}

int admin_cmd_slot(char* argument) {
  if (argument == nullptr) {
    micro_printf("Transmit slot: %i\n", station_config.tx_slot);
    return 0;
  }
  int32_t slot = settings_cut_int(ADMIN_SLOT, decimal_read_int(argument));
  if (slot > station_config.sampling_interval) {
    micro_printf("Slot debe ser menor que el intervalo de muestreo\n");
    return 0;
  }
  settings_set_int(&station_config, ADMIN_SLOT, slot);
  return 0;
}

int admin_cmd_retrans(char* argument) {
  if (argument == nullptr) {
    micro_printf("Retransmissions: %i\n", station_config.retransmissions);
    return 0;
  }
  int32_t count = decimal_read_int(argument);
  if (!settings_command_accepts(ADMIN_RETRANS, count)) {
    micro_printf("Valor puede ser entre 1 y 10\n");
    return 0;
  }
  settings_set_int(&station_config, ADMIN_RETRANS, count);
  return 0;
}

// The comment as stored: 80 bytes from the EEPROM, printed up to the first NUL. An erased
// EEPROM has no NUL in them and prints all 80.
static void admin_print_comment() {
  char comment[EEPROM_COMMENT_SIZE + 1];
  memset(comment, 0, sizeof comment);
  eeprom_read(EEPROM_COMMENT_ADDRESS, comment, EEPROM_COMMENT_SIZE);
  console_puts(comment);
  console_newline();
}

static void admin_print_device() {
  if (station_config.device_mode == DEVICE_MODE_TOLVENAR) {
    micro_printf("Modo TOLVENAR\n");
    return;
  }
  micro_printf("Modo MARLUNE\n");
}

static void admin_print_oxygen_unit() {
  if (station_config.use_saturation == 1) {
    micro_printf("%%");
    return;
  }
  micro_printf("mg/l");
}

// Each active sensor's low (or high) limit with two decimals and a blank, then the unit.
static void admin_print_limits(bool high) {
  for (int i = 0; i < station_config.sensors_active && i < SETTINGS_SENSOR_COUNT; i++) {
    const SensorSettings& sensor = station_config.sensor[i];
    char number[FLOAT_TO_STRING_SIZE];
    float_to_string(high ? sensor.oxygen_high : sensor.oxygen_low, number, 2);
    micro_printf("%s ", number);
  }
  admin_print_oxygen_unit();
}

int admin_cmd_status(char* argument) {
  (void)argument;
  const StationConfig& c = station_config;
  micro_printf("\nVersion %s\n", build_revision_station);
  micro_printf("Quillbox version %s\n", build_revision_quillbox);
  admin_print_comment();
  micro_printf("\nID equipo: %s\n", c.station_id);
  admin_print_device();
  micro_printf("Cambios de configuracion: %i\n", c.config_changes);
  micro_printf("Intervalo muestreo: %i seg\n", c.sampling_interval);
  micro_printf("Intervalo almacenamiento: %i seg\n", c.log_interval);
  micro_printf("Slot de transmision: %i\n", c.tx_slot);
  micro_printf("Tiempo de transmision: ");
  if (c.awake_timeout == 0) {
    micro_printf("Siempre encendido\n");
  } else {
    micro_printf("encendido %i segundos\n", c.awake_timeout);
  }
  micro_printf("Retransmisiones: %i\n", c.retransmissions);
  micro_printf("Clase sensores en uso: ");
  if (c.sensor_class == SENSOR_CLASS_ANALOG) {
    micro_printf("Analogicos");
  } else if (c.sensor_class == SENSOR_CLASS_SMART) {
    micro_printf("Inteligentes");
  }
  micro_printf("\nSensores activos: %i\n", c.sensors_active);
  micro_printf("Minimo de oxigeno: ");
  admin_print_limits(false);
  micro_printf("\nMaximo de oxigeno: ");
  admin_print_limits(true);
  micro_printf("\nInyeccion activa (por sensor): ");
  for (int i = 0; i < c.sensors_active && i < SETTINGS_SENSOR_COUNT; i++) {
    micro_printf("%i ", c.sensor[i].injection_enabled);
  }
  micro_printf("\nTipo de valvula: ");
  sensor_cmd_print_valve_type();
  micro_printf("Salinidad: %f\n", static_cast<double>(c.salinity));
  micro_printf("Temperatura por defecto: %f\n", static_cast<double>(c.fixed_temperature));
  micro_printf("Zona horaria: %i\n", static_cast<int>(c.time_zone / SETTINGS_SECONDS_PER_HOUR));
  return 0;
}

int admin_cmd_date(char* argument) {
  int32_t now = clock_now();
  if (argument == nullptr) {
    console_put_int(now);
    console_newline();
    return 0;
  }
  if (strcmp(argument, "-v") == 0) {
    // The station clock's own time, without the time zone.
    char text[ADMIN_DATE_TEXT_SIZE];
    microtime::ctime_r(&now, text);
    console_puts(text);
    console_newline();
    return 0;
  }
  int32_t seconds = decimal_read_int(argument);
  clock_set_time(&seconds);
  return 0;
}

int admin_cmd_uptime(char* argument) {
  (void)argument;
  console_put_int(clock_seconds());
  console_newline();
  return 0;
}

// The counter wraps at 16 bits, as the record's field does.
int admin_cmd_commit(char* argument) {
  (void)argument;
  uint16_t changes = static_cast<uint16_t>(station_config.config_changes);
  station_config.config_changes = static_cast<int16_t>(static_cast<uint16_t>(changes + 1));
  board_store_settings();
  return 0;
}

// The comment is stored with its NUL. The comment place holds 80 bytes; a longer text
// keeps its first 79 characters, so the NUL stays inside it.
int admin_cmd_comment(char* argument) {
  if (argument == nullptr) {
    admin_print_comment();
    return 0;
  }
  size_t length = strnlen(argument, EEPROM_COMMENT_SIZE - 1);
  char comment[EEPROM_COMMENT_SIZE];
  memcpy(comment, argument, length);
  comment[length] = '\0';
  if (eeprom_write(EEPROM_COMMENT_ADDRESS, comment, static_cast<uint16_t>(length + 1)) != 0) {
    return 1;
  }
  return 0;
}

// The identifier is part of the data file's name: one with '/' would move the station's
// files to another folder, so it is refused and the old one kept. An empty argument empties
// the identifier.
int admin_cmd_id(char* argument) {
  if (argument == nullptr) {
    micro_printf("%s\n", station_config.station_id);
    return 0;
  }
  // The identifier names the data file, so it cannot hold a '/'. A blank would make every
  // addressed line miss the station (its command text starts behind the first blank), and
  // an empty identifier would answer every empty line: both would leave the shell
  // unreachable until the configuration file is read again.
  if (argument[0] == '\0' || strchr(argument, ADMIN_PATH_SEPARATOR) != nullptr ||
      strchr(argument, ' ') != nullptr) {
    return 1;
  }
  // strncpy pads a shorter identifier with NULs up to the seventh place.
  strncpy(station_config.station_id, argument, SETTINGS_STATION_ID_SIZE - 1);
  station_config.station_id[SETTINGS_STATION_ID_SIZE - 1] = '\0';
  return 0;
}

int admin_cmd_reboot(char* argument) {
  if (argument == nullptr || strcmp(argument, "please") == 0) {
    micro_printf("Rebooting...");
    clock_delay_tenths(ADMIN_REBOOT_DELAY_TENTHS);
    board_reboot();
  }
  if (strcmp(argument, "factory") == 0) {
    micro_printf("Setting factory defaults...");
    station_config.config_changes = SETTINGS_FACTORY_REQUEST;
    board_store_settings();
    board_reboot();
  }
  return 0;
}

int admin_cmd_sleep(char* argument) {
  (void)argument;
  transceiver_off_request = true;
  return 0;
}

int admin_cmd_awake(char* argument) {
  if (argument == nullptr) {
    awake_time = ADMIN_AWAKE_DEFAULT;
    return 0;
  }
  awake_time = admin_low16(decimal_read_int(argument));
  return 0;
}

int admin_cmd_txmode(char* argument) {
  if (argument != nullptr) {
    settings_set_int(&station_config, ADMIN_TXMODE, decimal_read_int(argument));
    return 0;
  }
  micro_printf("Transceiver mode: ");
  if (station_config.awake_timeout == 0) {
    micro_printf("always on\n");
    return 0;
  }
  micro_printf("%i seconds awake\n", station_config.awake_timeout);
  return 0;
}

int admin_cmd_nsensors(char* argument) {
  int32_t count = decimal_read_int(argument);
  if (!settings_command_accepts(ADMIN_SENSORS, count)) {
    micro_printf("\n\nValor no permitido.\n");
    return 1;
  }
  settings_set_int(&station_config, ADMIN_SENSORS, count);
  return 0;
}

int admin_cmd_contrast(char* argument) {
  if (argument == nullptr) {
    console_put_int16(station_config.lcd_contrast);
    console_newline();
    return 0;
  }
  // The LCD's own range decides; the value is the number's low 8 bits.
  int32_t contrast = settings_cut_int(ADMIN_CONTRAST, decimal_read_int(argument));
  if (lcd_set_contrast(static_cast<uint8_t>(contrast)) != 0) {
    return 1;
  }
  settings_set_int(&station_config, ADMIN_CONTRAST, contrast);
  return 0;
}

int admin_cmd_zone(char* argument) {
  if (argument == nullptr) {
    char reply[FRAMED_REPLY_PIECE + 1];
    micro_sprintf(reply, FRAMED_REPLY_PIECE, "zone %li",
                  static_cast<long>(station_config.time_zone / SETTINGS_SECONDS_PER_HOUR));
    framed_reply(reply);
    return 0;
  }
  int32_t hours = decimal_read_int(argument);
  if (!settings_command_accepts(ADMIN_ZONE, hours)) {
    return 1;
  }
  settings_set_int(&station_config, ADMIN_ZONE, hours * SETTINGS_SECONDS_PER_HOUR);
  return 0;
}

int admin_cmd_log(char* argument) {
  (void)argument;
  eventlog_list();
  return 0;
}

int admin_cmd_device(char* argument) {
  if (argument == nullptr) {
    admin_print_device();
    return 0;
  }
  if (strcmp(argument, "KAV") == 0) {
    micro_printf("Modo KAV\n");
    station_config.device_mode = DEVICE_MODE_KAV;
    return 0;
  }
  if (strcmp(argument, "TOLVENAR") == 0) {
    micro_printf("Modo TOLVENAR\n");
    station_config.device_mode = DEVICE_MODE_TOLVENAR;
    return 0;
  }
  micro_printf("Especifique KAV o TOLVENAR\n");
  return 0;
}

int admin_cmd_baudrate(char* argument) {
  if (argument == nullptr) {
    micro_printf("Baudrate: %li\n", static_cast<long>(station_config.radio_baud_rate));
    return 0;
  }
  settings_set_int(&station_config, ADMIN_BAUDRATE, decimal_read_int(argument));
  return 0;
}
