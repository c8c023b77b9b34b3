// concentrator: talks to a station over its radio channel from a PC. Sends "<id> <command>"
// lines, prints what comes back and checks the CRC of every framed reply.
//
//   concentrator --device /dev/pts/5 --id KAV0 status     one command, then exit
//   concentrator --device /dev/pts/5 --id KAV0            a session at a prompt
//
// Exit status: 0 done; 1 bad usage or the device cannot be opened; 2 no reply within the
// time-out; 3 a framed reply with a wrong or malformed CRC.
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/concentrator/concentrator_link.hpp"
#include "tools/concentrator/concentrator_session.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoReply = 2;
constexpr int kExitBadCrc = 3;

struct Options {
  std::string device;
  std::string id;
  int baud = CONCENTRATOR_DEFAULT_BAUD;
  int timeout_ms = 5000;  // the sensor commands can keep a station busy for seconds
  int quiet_ms = 500;     // a reply is over once the station has been silent this long
  bool raw = false;       // send lines as typed, without the identifier (standalone shell)
  std::string command;    // the words after the options, joined by blanks
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: concentrator --device PATH (--id ID | --raw) [options] [command words]\n"
               "  -d, --device PATH   serial device or pseudo terminal of the station's radio\n"
               "  -i, --id ID         station identifier put in front of every line\n"
               "  -r, --raw           send lines as they are (station in standalone mode)\n"
               "  -b, --baud N        speed, default %d\n"
               "  -t, --timeout MS    wait for the first byte of a reply, default 5000\n"
               "  -q, --quiet MS      a reply ends after this much silence, default 500\n"
               "With command words: send one line, print the reply, exit 0, or 2 when no\n"
               "reply came, 3 when a framed reply's CRC is wrong. Without: a session;\n"
               "type !help there for the tool's own commands.\n",
               CONCENTRATOR_DEFAULT_BAUD);
}

bool parse_int(const char* text, int low, int* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > 3600000) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// 0 to go on, or the exit status.
int parse_options(int argc, char** argv, Options* options) {
  static const option kLong[] = {
      {"device", required_argument, nullptr, 'd'},  {"id", required_argument, nullptr, 'i'},
      {"raw", no_argument, nullptr, 'r'},           {"baud", required_argument, nullptr, 'b'},
      {"timeout", required_argument, nullptr, 't'}, {"quiet", required_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "+d:i:rb:t:q:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'd':
        options->device = optarg;
        break;
      case 'i':
        options->id = optarg;
        break;
      case 'r':
        options->raw = true;
        break;
      case 'b':
        if (!parse_int(optarg, 1, &options->baud) || !concentrator_baud_supported(options->baud)) {
          std::fprintf(stderr, "concentrator: unsupported speed %s\n", optarg);
          return kExitUsage;
        }
        break;
      case 't':
        if (!parse_int(optarg, 0, &options->timeout_ms)) {
          std::fprintf(stderr, "concentrator: bad time-out %s\n", optarg);
          return kExitUsage;
        }
        break;
      case 'q':
        if (!parse_int(optarg, 1, &options->quiet_ms)) {
          std::fprintf(stderr, "concentrator: bad quiet time %s\n", optarg);
          return kExitUsage;
        }
        break;
      case 'h':
        usage(stdout);
        std::exit(kExitOk);
      default:
        usage(stderr);
        return kExitUsage;
    }
  }
  for (int i = optind; i < argc; i++) {
    if (!options->command.empty()) {
      options->command += ' ';
    }
    options->command += argv[i];
  }
  if (options->device.empty() || (options->id.empty() && !options->raw)) {
    usage(stderr);
    return kExitUsage;
  }
  return 0;
}

// Prints a received line; returns false when it is a framed reply that does not check.
// With mark_good, a framed reply whose CRC checks says so behind it (for a person).
bool show_line(const ReplyLine& line, bool mark_good) {
  std::printf("%s\n", concentrator_display_line(line, mark_good, false).c_str());
  std::fflush(stdout);
  bool good_frame = line.frame.framed() && line.frame.ok();
  if (good_frame && !line.complete) {
    std::fprintf(stderr, "concentrator: framed reply without its line end\n");
  }
  if (!line.frame.framed() || line.frame.ok()) {
    return true;
  }
  std::fprintf(stderr, "concentrator: %s\n", concentrator_describe(line.frame).c_str());
  return false;
}

bool show_lines(const std::vector<ReplyLine>& lines, bool mark_good) {
  bool all_ok = true;
  for (const ReplyLine& line : lines) {
    all_ok = show_line(line, mark_good) && all_ok;
  }
  return all_ok;
}

void warn_if_long(const std::string& line) {
  if (line.size() > CONCENTRATOR_STATION_LINE_MAX) {
    std::fprintf(stderr,
                 "concentrator: the station keeps only the first %zu of these %zu "
                 "characters\n",
                 CONCENTRATOR_STATION_LINE_MAX, line.size());
  }
}

int run_once(ConcentratorLink& link, const Options& options) {
  // Whatever the station said before this command (its boot line, say) is no answer to it.
  link.discard_input();
  std::string line = ConcentratorSession(options.id, options.raw).outgoing(options.command);
  warn_if_long(line);
  if (!link.send_line(line)) {
    std::fprintf(stderr, "concentrator: cannot send to %s\n", options.device.c_str());
    return kExitUsage;
  }
  Reply reply = link.read_reply(options.quiet_ms, options.timeout_ms);
  bool frames_ok = show_lines(reply.lines, false);
  if (reply.timed_out) {
    std::fprintf(stderr, "concentrator: no reply within %d ms\n", options.timeout_ms);
    return kExitNoReply;
  }
  return frames_ok ? kExitOk : kExitBadCrc;
}

// A session at a prompt: what the station sends is shown as it arrives, and the prompt
// comes back once the station has gone quiet, so that an answer is not cut by it.
class Session {
 public:
  Session(ConcentratorLink& link, Options& options)
      : link_(link), options_(options), words_(options.id, options.raw) {}

  int run() {
    interactive_ = isatty(STDIN_FILENO) != 0;
    if (interactive_) {
      std::printf("concentrator: %s at %d baud, %s. !help lists the tool's own commands.\n",
                  options_.device.c_str(), options_.baud, words_.addressing().c_str());
    }
    prompt();
    while (!quit_) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {link_.fd(), POLLIN, 0}};
      int ready = poll(fds, 2, options_.quiet_ms);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        std::perror("concentrator: poll");
        return kExitUsage;
      }
      if (ready == 0) {
        print_station(splitter_.flush());
        if (!prompt_shown_) {
          prompt();
        }
        continue;
      }
      if (fds[1].revents != 0 && !receive()) {
        std::fprintf(stderr, "concentrator: the station's side of the link has closed\n");
        return kExitUsage;
      }
      if (fds[0].revents != 0) {
        read_keyboard();
      }
    }
    finish();
    return bad_frames_ ? kExitBadCrc : kExitOk;
  }

 private:
  void prompt() {
    if (!interactive_) {
      return;
    }
    std::printf("%s", words_.prompt().c_str());
    std::fflush(stdout);
    prompt_shown_ = true;
  }

  // After stdin ends: the answer to the last line may still be on its way.
  void finish() {
    int wait = awaiting_reply_ ? options_.timeout_ms : options_.quiet_ms;
    Reply rest = link_.read_reply(options_.quiet_ms, wait);
    print_station(splitter_.feed(rest.raw));
    print_station(splitter_.flush());
  }

  bool receive() {
    char chunk[256];
    ssize_t n = ::read(link_.fd(), chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return true;
    }
    if (n <= 0) {
      return false;
    }
    awaiting_reply_ = false;
    print_station(splitter_.feed(std::string_view(chunk, static_cast<size_t>(n))));
    return true;
  }

  void print_station(const std::vector<ReplyLine>& lines) {
    if (lines.empty()) {
      return;
    }
    if (interactive_ && prompt_shown_) {
      // Unasked lines (an announcement): they start on a line of their own.
      std::printf("\n");
    }
    prompt_shown_ = false;
    if (!show_lines(lines, interactive_)) {
      bad_frames_ = true;
    }
  }

  void read_keyboard() {
    char chunk[256];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      quit_ = true;
      return;
    }
    for (ssize_t i = 0; i < n && !quit_; i++) {
      if (chunk[i] != '\n') {
        typed_.push_back(chunk[i]);
        continue;
      }
      std::string line = typed_;
      typed_.clear();
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      prompt_shown_ = false;
      handle(line);
      if (!awaiting_reply_) {
        prompt();
      }
    }
  }

  void handle(const std::string& line) {
    SessionStep step = words_.handle(line);
    std::fputs(step.text.c_str(), stdout);
    if (!step.error.empty()) {
      std::fprintf(stderr, "concentrator: %s\n", step.error.c_str());
    }
    if (step.quit) {
      quit_ = true;
    }
    if (step.send.empty()) {
      return;
    }
    warn_if_long(step.send);
    if (!link_.send_line(step.send)) {
      std::fprintf(stderr, "concentrator: cannot send to %s\n", options_.device.c_str());
      return;
    }
    words_.sent(step.send);
    awaiting_reply_ = true;
  }

  ConcentratorLink& link_;
  Options& options_;
  ConcentratorSession words_;
  ConcentratorLineSplitter splitter_;
  std::string typed_;  // the keyboard line being assembled
  bool interactive_ = false;
  bool prompt_shown_ = false;  // the prompt is the last thing on the screen
  bool quit_ = false;
  bool awaiting_reply_ = false;  // a line went out and nothing has come back since
  bool bad_frames_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = parse_options(argc, argv, &options);
  if (status != 0) {
    return status;
  }
  ConcentratorLink link;
  std::string error;
  if (!link.open(options.device, options.baud, &error)) {
    std::fprintf(stderr, "concentrator: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!options.command.empty()) {
    return run_once(link, options);
  }
  Session session(link, options);
  return session.run();
}
