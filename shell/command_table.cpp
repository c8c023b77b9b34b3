// The command table, the help text and the framed reply.
#include "shell/command_table.hpp"

#include <cstdint>

#include "sensing/crc16.hpp"
#include "settings/settings.hpp"
#include "shell/admin_commands.hpp"
#include "shell/sensor_commands.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"

// The order is the order in which the shell's "help" lists the words; the words are
// distinct, so it decides nothing else.
const CommandEntry command_table[COMMAND_COUNT + 1] = {
    {"interval", admin_cmd_interval},
    {"slot", admin_cmd_slot},
    {"retrans", admin_cmd_retrans},
    {"status", admin_cmd_status},
    {"date", admin_cmd_date},
    {"uptime", admin_cmd_uptime},
    {"last", sensor_cmd_last},
    {"current", sensor_cmd_current},
    {"commit", admin_cmd_commit},
    {"comment", admin_cmd_comment},
    {"id", admin_cmd_id},
    {"ehelp", ehelp},
    {"reboot", admin_cmd_reboot},
    {"sleep", admin_cmd_sleep},
    {"awake", admin_cmd_awake},
    {"pass", sensor_cmd_pass},
    {"txmode", admin_cmd_txmode},
    {"nsensors", admin_cmd_nsensors},
    {"detect", sensor_cmd_detect},
    {"contrast", admin_cmd_contrast},
    {"duty", sensor_cmd_duty},
    {"minimum", sensor_cmd_minimum},
    {"maximum", sensor_cmd_maximum},
    {"salinity", sensor_cmd_salinity},
    {"fixedtemp", sensor_cmd_fixedtemp},
    {"valve", sensor_cmd_valve},
    {"activate", sensor_cmd_activate},
    {"deactivate", sensor_cmd_deactivate},
    {"istate", sensor_cmd_istate},
    {"zone", admin_cmd_zone},
    {"log", admin_cmd_log},
    {"minmax", sensor_cmd_minmax},
    {"usesat", sensor_cmd_usesat},
    {"power", sensor_cmd_power},
    {"device", admin_cmd_device},
    {"baudrate", admin_cmd_baudrate},
    {nullptr, nullptr},
};

// One micro_printf call per line: two of the lines take the whole 80 characters of a
// call, so joined lines would come out cut.
int ehelp(char* argument) {
  (void)argument;
  micro_printf("interval   Ajusta el intervalo de muestreo\n");
  micro_printf("slot       Ajusta el punto de la trasmision dentro del intervalo (segundos)\n");
  micro_printf("retrans    Ajusta el maximo de retransmisiones\n");
  micro_printf("status     Muestra el estado\n");
  micro_printf("date [-v]  Ajusta o muestra la fecha\n");
  micro_printf("uptime     Tiempo que lleva encendido el equipo\n");
  micro_printf("last [n]   Mustras las ultimas mediciones\n");
  micro_printf("current    Mustra la medicion actual\n");
  micro_printf("commit     Almacena los cambios hechos en la configuracion\n");
  micro_printf("comment    Cambia o muestra el comentario\n");
  micro_printf("id         Ajusta el identificador del equipo\n");
  micro_printf("reboot [factory] Reinicia el equipo. factory: vuelve a configuracion inicial\n");
  micro_printf("sleep      Pone el transmisor a dormir\n");
  micro_printf("awake [n]  Mantiene despierto al transmisor por n minutos [1]\n");
  micro_printf("pass       Pasa un comando al sensor especificado. Formato: pass <sensor> <cmd>\n");
  micro_printf("txmode [x] Modo de transmision (0=siempre) o segundos para mantenerse despierto\n");
  micro_printf("nsensors   Ajusta el numero de sensores activos\n");
  micro_printf("detect     Detecta los sensores inteligentes que esten conectados\n");
  micro_printf("contrast   Ajusta el contraste de la pantall LCD\n");
  micro_printf("duty       Muestra el ciclo de trabajo de los actuadores\n");
  micro_printf("minimum    Ajusta concentracion minima para inyeccion O2 <limite> [sensor]\n");
  micro_printf("maximum    Concentracion maxima de oxigeno <limite> [sensor]\n");
  micro_printf("salinity   Ajusta el valor de salinidad\n");
  micro_printf("fixedtemp  Usa una temperatura fija en lugar de la temperatura del sensor\n");
  micro_printf("valve [nc/no] Selecciona valvulas normalmente abiertas o cerradas\n");
  micro_printf("activate   Activa la inyeccion de oxigeno para el sensor especificado\n");
  micro_printf("deactivate Desactiva la inyeccion de oxigeno para el sensor especificado\n");
  micro_printf("zone       Ajusta la zona horaria\n");
  micro_printf("usesat     Ajuste el uso de saturacion o mg/l\n");
  micro_printf("log        Muestra la bitacora de eventos\n");
  micro_printf("minmax     Muestra el minimo y maximo\n");
  micro_printf("power [ON/OFF]  Enciende o apaga los sensores\n");
  micro_printf("device [KAV/TOLVENAR] Ajusta como que tipo de dispositivo va a funcionar\n");
  micro_printf("baudrate   Ajusta la velocidad de transmision\n");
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
