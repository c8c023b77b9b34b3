// board-emu: the station's board on a PC. Serves the board's sysfs files with FUSE at a
// board root's sys/ folder, decodes the LCD bus into a picture, and takes control commands.
//
//   board-emu /tmp/station             run for the board root /tmp/station until Ctrl-C
//   board-emu --show /tmp/station      ... and show the panel in this terminal
//   board-emu --ask press /tmp/station hold the push-button of the running emulator
//   board-emu --plain /tmp/station     make the tree as plain files (no FUSE) and exit
//
// Exit status: 0 done (stopped by SIGINT or SIGTERM, or --plain, --ask done); 1 bad usage
// or failure; 2 FUSE cannot be mounted here; 3 FUSE cannot be mounted and --fallback made
// plain files instead; 4 --ask found no emulator answering.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tools/board_emu/board_emu.hpp"

namespace {

// These numbers are also spelled out in the usage text and at the head of the file, so a change
// here has to be made in both places.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitNoFuse = 2;
constexpr int kExitPlainFiles = 3;
constexpr int kExitNoEmulator = 4;

// The command line in parsed form. The emu part goes unchanged to BoardEmulator; the other fields
// only decide which of ask, make_plain and run does the work and how.
struct Options {
  BoardEmuOptions emu;
  bool show = false;
  bool fallback = false;
  bool plain = false;
  std::string ask;  // the control command to send, when asking
  // Kept apart from the command text, so --ask with an empty argument still counts as a request
  // instead of starting an emulator.
  bool asking = false;
};

void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: board-emu [options] [ROOT]\n"
      "Serves the board's sysfs for the station under ROOT/sys (default ROOT: .) with FUSE,\n"
      "decodes the LCD bus and publishes the panel in ROOT/board-emu: panel.png,\n"
      "panel.txt, status, and the control socket. Runs until SIGINT or SIGTERM.\n"
      "  -o, --out DIR          folder of the published files and the socket\n"
      "  -s, --scale N          image pixels per panel pixel, 1 to 16 (default 4)\n"
      "  -r, --rate N           at most N pictures a second, 1 to 50 (default 4)\n"
      "  -t, --show             show the panel in this terminal, redrawn as it changes\n"
      "      --no-publish       keep no picture, text or status files\n"
      "  -f, --fallback         where FUSE cannot be mounted, make plain files and exit 3\n"
      "  -p, --plain            make the tree as plain files (no FUSE, no picture), exit\n"
      "  -a, --ask COMMAND      send COMMAND to the emulator running for ROOT, print the\n"
      "                         answer (board-emu --ask help lists the commands)\n"
      "      --fuse-device PATH the FUSE device to look for (default /dev/fuse)\n"
      "Exit status: 0 done; 1 usage or failure; 2 FUSE cannot be mounted here; 3 plain\n"
      "files made instead (--fallback); 4 no emulator answered (--ask).\n");
}

// Takes the text only if all of it is one decimal number within low..high, both ends included;
// otherwise *out keeps its old value. With the range 1 to 16, "16" passes, while "17", "4x" and an
// empty text fail. errno is cleared first because strtol sets it on overflow but never resets it.
bool parse_int(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// 0 to go on, or the exit status.
int parse_options(int argc, char** argv, Options* options) {
  // Long options without a short letter get values from 1000 up, beyond any character code, so
  // they cannot collide with a letter in the switch below.
  enum { kNoPublish = 1000, kFuseDevice };
  static const option kLong[] = {
      {"out", required_argument, nullptr, 'o'},
      {"scale", required_argument, nullptr, 's'},
      {"rate", required_argument, nullptr, 'r'},
      {"show", no_argument, nullptr, 't'},
      {"no-publish", no_argument, nullptr, kNoPublish},
      {"fallback", no_argument, nullptr, 'f'},
      {"plain", no_argument, nullptr, 'p'},
      {"ask", required_argument, nullptr, 'a'},
      {"fuse-device", required_argument, nullptr, kFuseDevice},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // An int, not a char: it has to hold the end mark -1 and the values from 1000 up.
  int c;
  while ((c = getopt_long(argc, argv, "o:s:r:tfpa:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'o':
        options->emu.out_dir = optarg;
        break;
      case 's':
        if (!parse_int(optarg, 1, 16, &options->emu.scale)) {
          std::fprintf(stderr, "board-emu: the scale must be 1 to 16, not %s\n", optarg);
          return kExitFailure;
        }
        break;
      case 'r':
        if (!parse_int(optarg, 1, 50, &options->emu.pictures_per_second)) {
          std::fprintf(stderr, "board-emu: the rate must be 1 to 50, not %s\n", optarg);
          return kExitFailure;
        }
        break;
      case 't':
        options->show = true;
        break;
      case kNoPublish:
        options->emu.publish = false;
        break;
      case 'f':
        options->fallback = true;
        break;
      case 'p':
        options->plain = true;
        break;
      case 'a':
        options->asking = true;
        options->ask = optarg;
        break;
      case kFuseDevice:
        options->emu.fuse_device = optarg;
        break;
      case 'h':
        usage(stdout);
        // Exits right here because returning 0 would tell main to go on and start the emulator.
        std::exit(kExitOk);
      default:
        usage(stderr);
        return kExitFailure;
    }
  }
  // getopt_long leaves optind at the first argument that is no option. One such argument is ROOT;
  // with two, as in "board-emu a b", the difference is 2 and the call is refused. With none, the
  // root keeps the default from BoardEmuOptions.
  if (argc - optind > 1) {
    usage(stderr);
    return kExitFailure;
  }
  if (optind < argc) {
    options->emu.root = argv[optind];
  }
  return 0;
}

// Serves both --plain and the fallback in run, which turns success here into its own exit status
// 3.
int make_plain(const Options& options) {
  std::string error;
  if (!board_plain_tree(options.emu.root, &error)) {
    std::fprintf(stderr, "board-emu: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf(
      "board-emu: the board's sysfs is plain files under %s/sys: the daemon runs on them, "
      "but the LCD is not decoded and there is no picture\n"
      "board-emu: press the push-button with: echo 1 > %s/sys%s\n",
      options.emu.root.c_str(), options.emu.root.c_str(), "/devices/virtual/gpio/gpio11/value");
  return kExitOk;
}

// Sends one command to an emulator that is already running and prints its answer. The socket is
// looked for in the --out folder, or in ROOT/board-emu without one, so an emulator started with
// --out has to be asked with the same --out.
int ask(const Options& options) {
  std::string out = options.emu.out_dir;
  if (out.empty()) {
    out = options.emu.root + "/board-emu";
  }
  std::string answer;
  std::string error;
  if (!control_ask(out + "/control", options.ask, &answer, &error)) {
    std::fprintf(stderr, "board-emu: %s\n", error.c_str());
    return kExitNoEmulator;
  }
  std::fputs(answer.c_str(), stdout);
  // rfind with position 0 can match only at the very start, so this is a prefix test. An answer
  // that begins with "error:" still goes to stdout but gives status 1, which keeps a refused
  // command apart from status 4, where no answer came.
  return answer.rfind("error:", 0) == 0 ? kExitFailure : kExitOk;
}

// The terminal view: the panel and a line of state, redrawn in place.
class TerminalView {
 public:
  // Builds the whole view as text first and writes nothing if it equals the last one. The byte
  // counts are part of that text, so bus traffic causes a redraw even when the pixels stay the
  // same.
  void draw(const BoardEmulator& emu) {
    BoardSnapshot snap = emu.snapshot();
    std::string text = panel_text(panel_frame(snap.controller), true);
    char line[200];
    // The padded words, "on " beside "off" and "held    " beside "released", keep the columns from
    // shifting. Two counters of 20 digits each still fit in 200 characters, so the closing newline
    // that the loop below relies on is not cut off.
    std::snprintf(line, sizeof line,
                  "status LED %s  valve LED %s  button %s  bytes: %llu commands, %llu data\n",
                  snap.status_led ? "on " : "off", snap.valve_led == 1 ? "on " : "off",
                  snap.button ? "held    " : "released",
                  static_cast<unsigned long long>(snap.bus.command_bytes),
                  static_cast<unsigned long long>(snap.bus.data_bytes));
    text += line;
    if (text == last_) {
      return;
    }
    std::string out;
    // The first drawing starts wherever the cursor is. Later ones move up by the number of lines
    // drawn before, which holds only while nothing else prints to the terminal in between.
    if (lines_ > 0) {
      out += "\x1b[" + std::to_string(lines_) + "A";  // back to the view's first line
    }
    lines_ = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // Each line is erased before it is written, so no rest of a longer old line stays behind.
      // The piece taken includes its newline, which puts the cursor on the line below the view at
      // the end.
      out += "\x1b[2K" + text.substr(start, end - start + 1);
      start = end + 1;
      lines_++;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    last_ = text;
  }

 private:
  std::string last_;
  int lines_ = 0;  // lines drawn last time
};

// Starts the emulator, reports where its files are, then waits in the main thread until a stop
// signal comes. A start without FUSE ends here with status 2, or goes on to plain files if
// --fallback was given.
int run(const Options& options) {
  // The signals that stop the emulator are taken here, in the main thread, by sigtimedwait;
  // the emulator's threads inherit the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  // Must come before the emulator is made: a thread started earlier would keep the signals
  // unblocked, and one delivered there would end the process by default action, without reaching
  // emu.stop().
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  BoardEmulator emu(options.emu);
  std::string message;
  switch (emu.start(&message)) {
    case BoardEmuStart::kMounted:
      break;
    case BoardEmuStart::kFailed:
      std::fprintf(stderr, "board-emu: %s\n", message.c_str());
      return kExitFailure;
    case BoardEmuStart::kFuseUnavailable:
      std::fprintf(stderr, "board-emu: %s\n", message.c_str());
      if (!options.fallback) {
        std::fprintf(stderr,
                     "board-emu: no board files were made; --fallback makes them as plain "
                     "files instead (no LCD picture)\n");
        return kExitNoFuse;
      }
      // Status 3 is given only when the plain files were really made; if that fails too, the
      // result is 1.
      return make_plain(options) == kExitOk ? kExitPlainFiles : kExitFailure;
  }
  std::printf("board-emu: %s\n", message.c_str());
  if (options.emu.publish) {
    std::printf("board-emu: panel picture at %s\n", emu.picture_path().c_str());
    std::printf("board-emu: panel text at %s, status at %s\n", emu.text_path().c_str(),
                emu.status_path().c_str());
  }
  std::printf("board-emu: control socket at %s (board-emu --ask help %s)\n",
              emu.control_path().c_str(), options.emu.root.c_str());
  std::printf("board-emu: ready\n");
  // When stdout is a pipe or a file it is fully buffered, so without this flush a script waiting
  // for the "ready" line would not see it while the loop runs.
  std::fflush(stdout);

  TerminalView view;
  // parse_int keeps the rate within 1 to 50, so an option cannot cause a division by zero. A rate
  // of 4 gives 250000000 ns.
  const long period_ns = 1000000000L / options.emu.pictures_per_second;
  for (;;) {
    if (options.show) {
      view.draw(emu);
    }
    // Split because tv_nsec must stay below one second: rate 1 gives 1 s and 0 ns, rate 4 gives 0
    // s and 250000000 ns.
    timespec wait = {period_ns / 1000000000L, period_ns % 1000000000L};
    // Serves as both the frame clock and the stop check. A timeout returns -1 and leads to the
    // next drawing; a positive result is one of the blocked signals and ends the loop at once,
    // without waiting out the period.
    int signal_number = sigtimedwait(&stops, nullptr, &wait);
    if (signal_number > 0) {
      break;
    }
  }
  emu.stop();
  std::printf("board-emu: unmounted %s\n", emu.sys_path().c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = parse_options(argc, argv, &options);
  if (status != 0) {
    return status;
  }
  // Asking is tested first, so --ask wins over --plain when both are given, and neither of them
  // starts an emulator.
  if (options.asking) {
    return ask(options);
  }
  if (options.plain) {
    return make_plain(options);
  }
  return run(options);
}
