// sensor-sim: plays the station's smart oxygen sensors on its sensor channel (UART 0).
//
//   sensor-sim --device /dev/pts/7 --board-root /tmp/station --control /tmp/station/sensors
//   sensor-sim --tell /tmp/station/sensors "sensor 1 oxygen 4.0"
//
// Exit status: 0 stopped by a signal; 1 bad usage, a bad setting, or a channel or control
// socket that cannot be opened; 2 the station's side of the channel closed.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/sensor_sim/sensor_sim.hpp"

namespace {

// parse_options also returns 0, to mean "carry on", so a path that must end the program
// successfully cannot simply return this value from there.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitLinkLost = 2;
// Passed to every poll_once call. The main loop looks at g_stop only between those calls.
constexpr int kStepMs = 250;

// volatile sig_atomic_t is the type a signal handler may portably write while the main loop reads
// it.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

// Goes to stdout for --help and to stderr after a usage error. The list of settings lines is not
// kept here: a throwaway SensorSim is asked for it through the same apply() that handles real
// settings.
void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: sensor-sim --device PATH [options]\n"
      "       sensor-sim --tell SOCKET SETTING...\n"
      "Plays up to four smart oxygen sensors on the station's sensor channel.\n"
      "  -d, --device PATH      the channel: the pseudo terminal the station announced for\n"
      "                         UART 0, or a serial device (9600 8N1)\n"
      "  -r, --board-root DIR   the station's board root; valves in DIR/tmp/valve0 and 1\n"
      "                         (default .)\n"
      "  -n, --sensors N        the station's sensors_active, 1 to 4 (default 4)\n"
      "  -R, --retries N        the station's smart_sensor_retries (default 3)\n"
      "  -p, --pause S          a request after S quiet seconds is for sensor 0 again\n"
      "                         (default 10)\n"
      "  -t, --valve-type T     normally_open (default), normally_close, or config: follow\n"
      "                         valve_type in DIR/etc/marlune.cfg\n"
      "  -x, --speed F          model seconds per real second (default 1; 0 freezes)\n"
      "  -c, --control PATH     Unix-domain socket taking settings lines while running\n"
      "  -s, --set SETTING      a settings line, applied at start; may be repeated\n"
      "  -v, --verbose          print every request and answer with its sensor\n"
      "  -T, --tell SOCKET      send the settings line given by the remaining words to a\n"
      "                         running simulator, print its answer and exit\n"
      "  -h, --help             this text\n"
      "Settings lines (for --set, --tell and the control socket):\n");
  SensorSim sim;
  std::string help;
  sim.apply("help", &help);
  // Printed through "%s" so that a percent sign in the help text is not taken as a format.
  std::fprintf(out, "%s", help.c_str());
  std::fprintf(out, "Faults: %s\n", fault_names());
}

// An empty string means the option was not given. A non-empty tell selects client mode, in which
// settings holds exactly one line.
struct Options {
  std::string device;
  std::string control;
  std::string tell;
  std::string board_root;
  std::vector<std::string> settings;  // in the order given
  bool verbose = false;
};

// Returns 0 to go on, otherwise the exit status for main. The options that configure the simulator
// become settings lines, so their values are judged later by SensorSim::apply, not here.
int parse_options(int argc, char** argv, Options* options) {
  static const option kLong[] = {
      {"device", required_argument, nullptr, 'd'},
      {"board-root", required_argument, nullptr, 'r'},
      {"sensors", required_argument, nullptr, 'n'},
      {"retries", required_argument, nullptr, 'R'},
      {"pause", required_argument, nullptr, 'p'},
      {"valve-type", required_argument, nullptr, 't'},
      {"speed", required_argument, nullptr, 'x'},
      {"control", required_argument, nullptr, 'c'},
      {"set", required_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},
      {"tell", required_argument, nullptr, 'T'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  // The leading "+" stops parsing at the first word that is not an option. In "--tell SOCKET
  // sensor 1 oxygen -4" the "-4" therefore stays part of the settings line. Options must come
  // before such words.
  while ((c = getopt_long(argc, argv, "+d:r:n:R:p:t:x:c:s:vT:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'd':
        options->device = optarg;
        break;
      case 'r':
        options->board_root = optarg;
        break;
      case 'n':
        // "-n 2" becomes the line "sensors 2", queued with the --set lines in command line order.
        options->settings.push_back(std::string("sensors ") + optarg);
        break;
      case 'R':
        options->settings.push_back(std::string("retries ") + optarg);
        break;
      case 'p':
        options->settings.push_back(std::string("pause ") + optarg);
        break;
      case 't':
        options->settings.push_back(std::string("valve_type ") + optarg);
        break;
      case 'x':
        options->settings.push_back(std::string("speed ") + optarg);
        break;
      case 'c':
        options->control = optarg;
        break;
      case 's':
        options->settings.push_back(optarg);
        break;
      case 'v':
        options->verbose = true;
        break;
      case 'T':
        options->tell = optarg;
        break;
      case 'h':
        usage(stdout);
        // Exits here because returning 0 would tell main to start the simulator.
        std::exit(kExitOk);
      default:
        usage(stderr);
        return kExitUsage;
    }
  }
  // Handled before the --device check, since client mode opens no channel.
  if (!options->tell.empty()) {
    std::string line;
    for (int i = optind; i < argc; i++) {
      // Joins the words with single spaces, none in front of the first: sensor, 1, oxygen, 4.0
      // give "sensor 1 oxygen 4.0", the same as one quoted argument.
      line += (line.empty() ? "" : " ") + std::string(argv[i]);
    }
    if (line.empty()) {
      std::fprintf(stderr, "sensor-sim: --tell needs a settings line\n");
      return kExitUsage;
    }
    // Replaces whatever -n, --set and the like had queued, so only this line is sent.
    options->settings = {line};
    return 0;
  }
  if (optind < argc) {
    std::fprintf(stderr, "sensor-sim: unexpected argument \"%s\"\n", argv[optind]);
    usage(stderr);
    return kExitUsage;
  }
  if (options->device.empty()) {
    std::fprintf(stderr, "sensor-sim: --device is required\n");
    usage(stderr);
    return kExitUsage;
  }
  return 0;
}

// Needs at least one entry in settings, which parse_options guarantees in this mode. The reply
// goes to stdout on success and to stderr on failure, so a script can tell them apart by stream as
// well as by status.
int tell(const Options& options) {
  std::string reply;
  bool ok = sensor_sim_control_request(options.tell, options.settings.front(), &reply);
  std::fputs(reply.c_str(), ok ? stdout : stderr);
  return ok ? kExitOk : kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = parse_options(argc, argv, &options);
  if (status != 0) {
    return status;
  }
  if (!options.tell.empty()) {
    return tell(options);
  }

  SensorSim sim;
  if (options.verbose) {
    sim.set_verbose(stdout);
  }
  // The board root first: "valve_type config" reads the file under it at once.
  if (!options.board_root.empty()) {
    // Inserting at the front makes the order of options irrelevant: "-t config -r /tmp/station"
    // still applies board_root before valve_type.
    options.settings.insert(options.settings.begin(), "board_root " + options.board_root);
  }
  for (const std::string& line : options.settings) {
    std::string reply;
    // The first rejected line ends the program, before the device or control socket is opened.
    if (!sim.apply(line, &reply)) {
      std::fprintf(stderr, "sensor-sim: %s\n", reply.c_str());
      return kExitUsage;
    }
  }
  std::string error;
  if (!sim.open_device(options.device, &error)) {
    std::fprintf(stderr, "sensor-sim: %s\n", error.c_str());
    return kExitUsage;
  }
  // The control socket is optional, and is tried only once the device is open.
  if (!options.control.empty() && !sim.open_control(options.control, &error)) {
    std::fprintf(stderr, "sensor-sim: %s\n", error.c_str());
    return kExitUsage;
  }

  // The empty braces zero the structure, so sa_flags lacks SA_RESTART and no extra signals are
  // blocked while the handler runs.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Read back from the simulator, so the line below reports the settings in force, including
  // defaults the user never gave.
  SimSettings settings = sim.settings();
  std::printf("sensor-sim: %d sensors on %s, %d attempts each, valves %s under %s%s%s\n",
              settings.sensors, options.device.c_str(), settings.retries,
              valve_type_text(settings.valve_type), settings.board_root.c_str(),
              options.control.empty() ? "" : ", control socket ", options.control.c_str());
  // Without the flush, stdout sent to a pipe or file would hold this line in its buffer, and a
  // script waiting for it would see nothing.
  std::fflush(stdout);

  while (g_stop == 0) {
    sim.poll_once(kStepMs);
    // Tested straight after each step, before g_stop is read again, so if a signal and a closed
    // channel fall in the same step the exit status is 2.
    if (sim.link_lost()) {
      std::fprintf(stderr, "sensor-sim: the station's side of %s has closed\n",
                   options.device.c_str());
      return kExitLinkLost;
    }
  }
  return kExitOk;
}
