#include "shell/command_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "settings/settings.hpp"
#include "shell/multishell.hpp"
#include "shell/shell_board_fake.hpp"
#include "support/microio.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

// The station's command words in table order.
const std::vector<std::string> kCommandNames = {
    "interval",  "slot",     "retrans",  "status",     "date",   "uptime",  "last",    "current",
    "commit",    "comment",  "id",       "ehelp",      "reboot", "sleep",   "awake",   "pass",
    "txmode",    "nsensors", "detect",   "contrast",   "duty",   "minimum", "maximum", "salinity",
    "fixedtemp", "valve",    "activate", "deactivate", "istate", "zone",    "log",     "minmax",
    "usesat",    "power",    "device",   "baudrate",
};

// The sensor and injection commands, which this build does not run yet.
const std::vector<std::string> kSensorCommands = {
    "current",   "last",  "pass",     "detect",     "duty",   "minimum", "maximum", "salinity",
    "fixedtemp", "valve", "activate", "deactivate", "istate", "minmax",  "usesat",  "power",
};

const char kHelpText[] =
    "interval   Ajusta el intervalo de muestreo\r\n"
    "slot       Ajusta el punto de la trasmision dentro del intervalo (segundos)\r\n"
    "retrans    Ajusta el maximo de retransmisiones\r\n"
    "status     Muestra el estado\r\n"
    "date [-v]  Ajusta o muestra la fecha\r\n"
    "uptime     Tiempo que lleva encendido el equipo\r\n"
    "last [n]   Mustras las ultimas mediciones\r\n"
    "current    Mustra la medicion actual\r\n"
    "commit     Almacena los cambios hechos en la configuracion\r\n"
    "comment    Cambia o muestra el comentario\r\n"
    "id         Ajusta el identificador del equipo\r\n"
    "reboot [factory] Reinicia el equipo. factory: vuelve a configuracion inicial\r\n"
    "sleep      Pone el transmisor a dormir\r\n"
    "awake [n]  Mantiene despierto al transmisor por n minutos [1]\r\n"
    "pass       Pasa un comando al sensor especificado. Formato: pass <sensor> <cmd>\r\n"
    "txmode [x] Modo de transmision (0=siempre) o segundos para mantenerse despierto\r\n"
    "nsensors   Ajusta el numero de sensores activos\r\n"
    "detect     Detecta los sensores inteligentes que esten conectados\r\n"
    "contrast   Ajusta el contraste de la pantall LCD\r\n"
    "duty       Muestra el ciclo de trabajo de los actuadores\r\n"
    "minimum    Ajusta concentracion minima para inyeccion O2 <limite> [sensor]\r\n"
    "maximum    Concentracion maxima de oxigeno <limite> [sensor]\r\n"
    "salinity   Ajusta el valor de salinidad\r\n"
    "fixedtemp  Usa una temperatura fija en lugar de la temperatura del sensor\r\n"
    "valve [nc/no] Selecciona valvulas normalmente abiertas o cerradas\r\n"
    "activate   Activa la inyeccion de oxigeno para el sensor especificado\r\n"
    "deactivate Desactiva la inyeccion de oxigeno para el sensor especificado\r\n"
    "zone       Ajusta la zona horaria\r\n"
    "usesat     Ajuste el uso de saturacion o mg/l\r\n"
    "log        Muestra la bitacora de eventos\r\n"
    "minmax     Muestra el minimo y maximo\r\n"
    "power [ON/OFF]  Enciende o apaga los sensores\r\n"
    "device [KAV/TOLVENAR] Ajusta como que tipo de dispositivo va a funcionar\r\n"
    "baudrate   Ajusta la velocidad de transmision\r\n";

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
    shell_board_fake_reset();
    shell_reset();
    station_config = StationConfig{};
    settings_set_defaults();
    shell_init(command_table, station_config.station_id);
  }

  void TearDown() override {
    shell_reset();
  }

  std::string sent() {
    std::string text = serial_fake_sent(UART_RADIO);
    serial_fake_clear_sent(UART_RADIO);
    return text;
  }

  std::string feed(const std::string& bytes) {
    for (char c : bytes) {
      shell_input(c);
    }
    return sent();
  }
};

TEST_F(CommandTableTest, RowsInOrderEndedByANullRow) {
  std::vector<std::string> names;
  for (int i = 0; i < COMMAND_COUNT; i++) {
    ASSERT_NE(command_table[i].name, nullptr) << i;
    EXPECT_NE(command_table[i].handler, nullptr) << command_table[i].name;
    names.push_back(command_table[i].name);
  }
  EXPECT_EQ(names, kCommandNames);
  EXPECT_EQ(command_table[COMMAND_COUNT].name, nullptr);
  EXPECT_EQ(command_table[COMMAND_COUNT].handler, nullptr);
}

TEST_F(CommandTableTest, ShellHelpListsTheTable) {
  std::string expected = "echo <on|off>\r\nalone\r\nhelp\r\n";
  for (const std::string& name : kCommandNames) {
    expected += name + "\r\n";
  }
  EXPECT_EQ(feed("KAV0 help\r"), expected);
}

TEST_F(CommandTableTest, EhelpPrintsTheHelpTextWithOrWithoutArgument) {
  EXPECT_EQ(feed("KAV0 ehelp\r"), kHelpText);
  EXPECT_EQ(feed("KAV0 ehelp status\r"), kHelpText);
  char argument[] = "x";
  EXPECT_EQ(ehelp(argument), 0);
  EXPECT_EQ(ehelp(nullptr), 0);
  EXPECT_EQ(sent(), std::string(kHelpText) + kHelpText);
}

TEST_F(CommandTableTest, SensorCommandsAreNotFoundYet) {
  for (const std::string& name : kSensorCommands) {
    std::string line = "KAV0 " + name + " 1";
    EXPECT_EQ(feed(line + "\r"), line + ": command not found\r\n");
  }
}

struct FrameCase {
  const char* identifier;
  const char* reply;
  const char* line;
};

class FramedReplyTest : public CommandTableTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FramedReplyTest, CrcCoversIdentifierBlankAndText) {
  const FrameCase& c = GetParam();
  strcpy(station_config.station_id, c.identifier);
  framed_reply(c.reply);
  EXPECT_EQ(sent(), c.line);
}

INSTANTIATE_TEST_SUITE_P(Replies, FramedReplyTest,
                         ::testing::Values(FrameCase{"KAV0", "abc", ":KAV0 abc E92B\r\n"},
                                           FrameCase{"KAV0", "", ":KAV0  FA61\r\n"},
                                           FrameCase{"KAV12", "abc", ":KAV12 abc 48B5\r\n"},
                                           FrameCase{"KAV0", "zone -3", ":KAV0 zone -3 8E1D\r\n"},
                                           FrameCase{"KAV0", "%s%x", ":KAV0 %s%x A8DF\r\n"}));

TEST_F(CommandTableTest, FramedReplyReadsTheIdentifierAtEachCall) {
  framed_reply("abc");
  strcpy(station_config.station_id, "KAV12");
  framed_reply("abc");
  EXPECT_EQ(sent(), ":KAV0 abc E92B\r\n:KAV12 abc 48B5\r\n");
}

}  // namespace
