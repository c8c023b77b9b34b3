// The command table, the help text and the framed reply.
#include "shell/command_table.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sensing/crc16.hpp"
#include "settings/settings.hpp"
#include "shell/admin_commands.hpp"
#include "shell/sensor_commands.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"

namespace {

constexpr CommandArgument IGNORED = CommandArgument::Ignored;
constexpr CommandArgument OPTIONAL = CommandArgument::Optional;
constexpr CommandArgument REQUIRED = CommandArgument::Required;

}  // namespace

// The order is the order in which the shell's "help" lists the words; the words are
// distinct, so it decides nothing else. The help text has its own order, which differs at
// the end, and no line for ehelp and istate.
constexpr CommandEntry command_table[] = {
    {"interval", admin_cmd_interval, REQUIRED, "interval   Ajusta el intervalo de muestreo\n", 1},
    {"slot", admin_cmd_slot, OPTIONAL,
     "slot       Ajusta el punto de la trasmision dentro del intervalo (segundos)\n", 2},
    {"retrans", admin_cmd_retrans, OPTIONAL, "retrans    Ajusta el maximo de retransmisiones\n", 3},
    {"status", admin_cmd_status, IGNORED, "status     Muestra el estado\n", 4},
    {"date", admin_cmd_date, OPTIONAL, "date [-v]  Ajusta o muestra la fecha\n", 5},
    {"uptime", admin_cmd_uptime, IGNORED, "uptime     Tiempo que lleva encendido el equipo\n", 6},
    {"last", sensor_cmd_last, OPTIONAL, "last [n]   Mustras las ultimas mediciones\n", 7},
    {"current", sensor_cmd_current, IGNORED, "current    Mustra la medicion actual\n", 8},
    {"commit", admin_cmd_commit, IGNORED,
     "commit     Almacena los cambios hechos en la configuracion\n", 9},
    {"comment", admin_cmd_comment, OPTIONAL, "comment    Cambia o muestra el comentario\n", 10},
    {"id", admin_cmd_id, OPTIONAL, "id         Ajusta el identificador del equipo\n", 11},
    {"ehelp", ehelp, IGNORED},
    {"reboot", admin_cmd_reboot, OPTIONAL,
     "reboot [factory] Reinicia el equipo. factory: vuelve a configuracion inicial\n", 12},
    {"sleep", admin_cmd_sleep, IGNORED, "sleep      Pone el transmisor a dormir\n", 13},
    {"awake", admin_cmd_awake, OPTIONAL,
     "awake [n]  Mantiene despierto al transmisor por n minutos [1]\n", 14},
    {"pass", sensor_cmd_pass, OPTIONAL,
     "pass       Pasa un comando al sensor especificado. Formato: pass <sensor> <cmd>\n", 15},
    {"txmode", admin_cmd_txmode, OPTIONAL,
     "txmode [x] Modo de transmision (0=siempre) o segundos para mantenerse despierto\n", 16},
    {"nsensors", admin_cmd_nsensors, REQUIRED, "nsensors   Ajusta el numero de sensores activos\n",
     17},
    {"detect", sensor_cmd_detect, IGNORED,
     "detect     Detecta los sensores inteligentes que esten conectados\n", 18},
    {"contrast", admin_cmd_contrast, OPTIONAL, "contrast   Ajusta el contraste de la pantall LCD\n",
     19},
    {"duty", sensor_cmd_duty, IGNORED, "duty       Muestra el ciclo de trabajo de los actuadores\n",
     20},
    {"minimum", sensor_cmd_minimum, OPTIONAL,
     "minimum    Ajusta concentracion minima para inyeccion O2 <limite> [sensor]\n", 21},
    {"maximum", sensor_cmd_maximum, OPTIONAL,
     "maximum    Concentracion maxima de oxigeno <limite> [sensor]\n", 22},
    {"salinity", sensor_cmd_salinity, OPTIONAL, "salinity   Ajusta el valor de salinidad\n", 23},
    {"fixedtemp", sensor_cmd_fixedtemp, OPTIONAL,
     "fixedtemp  Usa una temperatura fija en lugar de la temperatura del sensor\n", 24},
    {"valve", sensor_cmd_valve, OPTIONAL,
     "valve [nc/no] Selecciona valvulas normalmente abiertas o cerradas\n", 25},
    {"activate", sensor_cmd_activate, OPTIONAL,
     "activate   Activa la inyeccion de oxigeno para el sensor especificado\n", 26},
    {"deactivate", sensor_cmd_deactivate, OPTIONAL,
     "deactivate Desactiva la inyeccion de oxigeno para el sensor especificado\n", 27},
    {"istate", sensor_cmd_istate, IGNORED},
    {"zone", admin_cmd_zone, OPTIONAL, "zone       Ajusta la zona horaria\n", 28},
    {"log", admin_cmd_log, IGNORED, "log        Muestra la bitacora de eventos\n", 30},
    {"minmax", sensor_cmd_minmax, IGNORED, "minmax     Muestra el minimo y maximo\n", 31},
    {"usesat", sensor_cmd_usesat, OPTIONAL, "usesat     Ajuste el uso de saturacion o mg/l\n", 29},
    {"power", sensor_cmd_power, OPTIONAL, "power [ON/OFF]  Enciende o apaga los sensores\n", 32},
    {"device", admin_cmd_device, OPTIONAL,
     "device [KAV/TOLVENAR] Ajusta como que tipo de dispositivo va a funcionar\n", 33},
    {"baudrate", admin_cmd_baudrate, OPTIONAL, "baudrate   Ajusta la velocidad de transmision\n",
     34},
    {nullptr, nullptr},
};

namespace {

constexpr size_t COMMAND_ROWS = sizeof command_table / sizeof command_table[0] - 1;

// The help text's lines, counted from the table.
consteval uint8_t command_help_lines() {
  uint8_t lines = 0;
  for (size_t i = 0; i < COMMAND_ROWS; ++i) {
    if (command_table[i].help != nullptr) {
      ++lines;
    }
  }
  return lines;
}
constexpr uint8_t COMMAND_HELP_LINES = command_help_lines();

// Every help line has one place, the places run from 1 without a gap, and each line fits
// one micro_printf call; the table ends with its row of two nulls.
consteval bool command_table_is_whole() {
  if (command_table[COMMAND_ROWS].name != nullptr ||
      command_table[COMMAND_ROWS].handler != nullptr) {
    return false;
  }
  for (uint8_t line = 1; line <= COMMAND_HELP_LINES; ++line) {
    int rows = 0;
    for (size_t i = 0; i < COMMAND_ROWS; ++i) {
      const CommandEntry& row = command_table[i];
      if (row.help_line == line && row.help != nullptr &&
          std::string_view(row.help).size() <= MICRO_PRINTF_CAPACITY) {
        ++rows;
      }
    }
    if (rows != 1) {
      return false;
    }
  }
  return true;
}
static_assert(command_table_is_whole());

}  // namespace

// One micro_printf call per line: two of the lines take the whole 80 characters of a
// call, so joined lines would come out cut.
int ehelp(char* argument) {
  (void)argument;
  for (uint8_t line = 1; line <= COMMAND_HELP_LINES; ++line) {
    for (size_t i = 0; i < COMMAND_ROWS; ++i) {
      if (command_table[i].help_line == line) {
        micro_printf("%s", command_table[i].help);
      }
    }
  }
  return 0;
}

// The CRC covers exactly what a receiver sees between the colon and the blank in front of
// the CRC: the identifier, one blank, the reply text. The identifier is read at every call,
// so a new one is in the next reply. Identifier and text must stay within 72 characters,
// or the 80 characters of one micro_printf call cut the CRC off.
void framed_reply(const char* reply) {
  if (reply == nullptr) {
    reply = "";
  }
  uint16_t crc = CRC16_START;
  for (const char* p = station_config.station_id; *p != '\0'; p++) {
    crc = crc16_update(crc, static_cast<uint8_t>(*p));
  }
  crc = crc16_update(crc, ' ');
  for (const char* p = reply; *p != '\0'; p++) {
    crc = crc16_update(crc, static_cast<uint8_t>(*p));
  }
  micro_printf(":%s %s %x\n", station_config.station_id, reply, crc);
}
