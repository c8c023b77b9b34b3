// simulate: a whole station on a PC and the operator's console on its radio channel.
// scripts/simulate builds what is missing and runs this program; see simulation.hpp.
//
//   simulate                                   fresh board root, console at the terminal
//   simulate --for 60 --script demo.lines      a scripted run of 60 seconds
//
// The console reads the terminal with GNU readline (line editing, history, Tab completion).
// Ending it, by !quit, end of input, Ctrl-C, SIGTERM or SIGHUP, stops every component in
// the reverse order of their start and puts the terminal back as it was. At the keyboard
// Ctrl-C first drops a half-typed line; on an empty line it asks, and a second one in a
// row ends the console (a scripted or piped console ends at the first).
//
// Exit status: 0 done; 1 bad usage, or the station could not be started; 2 the run had
// trouble: a component ended unexpectedly, a framed reply did not check, or a scripted
// console word failed.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/simulate/simulation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitTrouble = 2;
// A scripted line waits this long for the station's answer to end (silence after its last
// byte), and at most kAnswerMostMs for an answer at all.
constexpr int kAnswerQuietMs = 600;
constexpr int kAnswerMostMs = 8000;
// An unfinished station line is shown after this much silence.
constexpr int kRadioQuietMs = 500;
constexpr int kTickMs = 250;

struct Options {
  SimulationOptions simulation;
  double run_seconds = 0;  // 0: until the console ends
  std::string script;
};

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_last_signal = 0;

void on_signal(int signal_number) {
  g_last_signal = signal_number;
  char byte = static_cast<char>(signal_number);
  int saved = errno;
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void install_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("simulate: pipe");
    std::exit(kExitUsage);
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
    sigaction(signal_number, &action, nullptr);
  }
  // A job-control stop would leave the station running behind a terminal in the console's
  // mode; a broken pipe is an error result, not a reason to die.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal_number : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaction(signal_number, &ignore, nullptr);
  }
}

void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: simulate [--root DIR] [--for SECONDS] [--script FILE] [--plain-files]\n"
      "Runs a whole station on this PC: board-emu, marlune, sensor-sim (pen model),\n"
      "data-server and shuttle, in a fresh board root (marlune-sim-* under $TMPDIR or /tmp),\n"
      "and gives this terminal the operator's console on the station's radio.\n"
      "  -r, --root DIR        the board root to use (made if missing; must not be in use)\n"
      "  -f, --for SECONDS     end after this long (counted from the console's start)\n"
      "  -s, --script FILE     console lines to run in order instead of the keyboard; the run\n"
      "                        ends after the last one, or at --for (blank lines and lines\n"
      "                        beginning with # are skipped; !wait SECONDS pauses)\n"
      "  -p, --plain-files     the board's files as plain files, without FUSE (no panel)\n"
      "      --fuse-device P   the FUSE device board-emu looks for (default /dev/fuse)\n"
      "Exit status: 0 done; 1 usage or start failure; 2 trouble during the run.\n");
}

int parse_options(int argc, char** argv, Options* options) {
  enum { kFuseDevice = 1000 };
  static const option kLong[] = {
      {"root", required_argument, nullptr, 'r'},
      {"for", required_argument, nullptr, 'f'},
      {"script", required_argument, nullptr, 's'},
      {"plain-files", no_argument, nullptr, 'p'},
      {"fuse-device", required_argument, nullptr, kFuseDevice},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "r:f:s:ph", kLong, nullptr)) != -1) {
    switch (c) {
      case 'r':
        options->simulation.root = optarg;
        break;
      case 'f': {
        char* end = nullptr;
        options->run_seconds = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(options->run_seconds > 0)) {
          std::fprintf(stderr, "simulate: --for needs a number of seconds, not %s\n", optarg);
          return kExitUsage;
        }
        break;
      }
      case 's':
        options->script = optarg;
        break;
      case 'p':
        options->simulation.plain_files = true;
        break;
      case kFuseDevice:
        options->simulation.fuse_device = optarg;
        break;
      case 'h':
        usage(stdout);
        std::exit(kExitOk);
      default:
        usage(stderr);
        return kExitUsage;
    }
  }
  if (optind < argc) {
    usage(stderr);
    return kExitUsage;
  }
  return 0;
}

std::string own_folder() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    return ".";
  }
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The terminal -------------------------------------------------------------------

bool g_readline = false;       // readline owns the terminal's input line
bool g_in_handler = false;     // inside readline's line handler: print plainly
bool g_terminal_gone = false;  // hung up: nothing more is written to it
Simulation* g_simulation = nullptr;
bool g_end_of_input = false;
bool g_quit = false;
bool g_script_failed = false;

void write_terminal(const std::string& text) {
  if (g_terminal_gone) {
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Prints above the line being typed and puts the prompt and the typed text back below.
void print_text(const std::string& text) {
  if (!g_readline || g_in_handler || g_terminal_gone) {
    write_terminal(text);
    return;
  }
  int point = rl_point;
  char* typed = rl_copy_text(0, rl_end);
  rl_save_prompt();
  rl_replace_line("", 0);
  rl_redisplay();
  write_terminal(text);
  rl_restore_prompt();
  rl_replace_line(typed, 0);
  rl_point = point;
  rl_redisplay();
  std::free(typed);
}

// Readline stops reading before the console ends: otherwise it puts its prompt up again
// once the line handler returns, under the last line.
void stop_readline() {
  if (g_readline) {
    rl_callback_handler_remove();
    g_readline = false;
  }
}

// Ctrl-C on an empty line has asked whether to end; the next Ctrl-C ends, a key carries on.
bool g_interrupt_asked = false;

// Ctrl-C at the keyboard: true when it ends the console.
bool interrupt_typing() {
  if (rl_end > 0) {
    char* typed = rl_copy_text(0, rl_end);
    g_simulation->note(g_simulation->prompt() + typed + "^C");
    std::free(typed);
    rl_replace_line("", 0);
    rl_point = 0;
    write_terminal("^C\n");
    rl_on_new_line();
    rl_redisplay();
    g_interrupt_asked = false;
    return false;
  }
  if (g_interrupt_asked) {
    return true;
  }
  g_interrupt_asked = true;
  std::string ask =
      "Ctrl-C again ends the simulation (so do !quit and Ctrl-D); typing carries on.\n";
  g_simulation->note(ask);
  print_text(ask);
  return false;
}

void on_readline_line(char* line) {
  if (line == nullptr) {
    g_end_of_input = true;
    stop_readline();
    write_terminal("\n");
    return;
  }
  g_in_handler = true;
  if (*line != '\0') {
    add_history(line);
  }
  g_simulation->note(g_simulation->prompt() + line);
  LineOutcome outcome = g_simulation->handle_line(line);
  g_quit = g_quit || outcome.quit;
  std::free(line);
  g_in_handler = false;
  if (g_quit) {
    stop_readline();
    return;
  }
  rl_set_prompt(g_simulation->prompt().c_str());
}

std::vector<std::string> g_candidates;

char* candidate_generator(const char* text, int state) {
  static size_t next = 0;
  if (state == 0) {
    next = 0;
  }
  size_t length = std::strlen(text);
  while (next < g_candidates.size()) {
    const std::string& candidate = g_candidates[next++];
    if (candidate.compare(0, length, text) == 0) {
      return strdup(candidate.c_str());
    }
  }
  return nullptr;
}

char** complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // no file names
  std::vector<std::string> before;
  std::string head(rl_line_buffer, static_cast<size_t>(start));
  size_t position = 0;
  while (position < head.size()) {
    size_t begin = head.find_first_not_of(' ', position);
    if (begin == std::string::npos) {
      break;
    }
    size_t end = head.find(' ', begin);
    before.push_back(
        head.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    position = end == std::string::npos ? head.size() : end;
  }
  g_candidates = g_simulation->completions(before, before.size());
  return rl_completion_matches(text, candidate_generator);
}

// ---- Scripted lines -----------------------------------------------------------------

class Script {
 public:
  bool load(const std::string& path, std::string* error) {
    std::ifstream file(path);
    if (!file) {
      *error = "cannot read the script " + path;
      return false;
    }
    std::string line;
    while (std::getline(file, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') {
        continue;
      }
      lines_.push_back(line.substr(first));
    }
    return true;
  }
  bool done() const {
    return next_ >= lines_.size() && !waiting();
  }
  bool waiting() const {
    return Clock::now() < resume_at_ || awaiting_answer_;
  }
  // Runs the next line when the last one has finished.
  void step(Simulation& simulation) {
    if (awaiting_answer_) {
      auto quiet =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte_).count();
      auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_).count();
      if ((answered_ && quiet >= kAnswerQuietMs) || waited >= kAnswerMostMs) {
        simulation.radio_flush();
        awaiting_answer_ = false;
      }
      return;
    }
    if (Clock::now() < resume_at_ || next_ >= lines_.size()) {
      return;
    }
    const std::string& line = lines_[next_++];
    std::string shown = simulation.prompt() + line + "\n";
    simulation.note(shown);
    write_terminal(shown);
    LineOutcome outcome = simulation.handle_line(line);
    if (outcome.failed) {
      g_script_failed = true;
    }
    g_quit = g_quit || outcome.quit;
    if (outcome.wait_seconds > 0) {
      resume_at_ =
          Clock::now() + std::chrono::milliseconds(static_cast<long>(outcome.wait_seconds * 1000));
    }
    if (outcome.sent) {
      awaiting_answer_ = true;
      answered_ = false;
      sent_ = Clock::now();
    }
  }
  void station_spoke() {
    answered_ = true;
    last_byte_ = Clock::now();
  }
  size_t left() const {
    return lines_.size() - next_;
  }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  Clock::time_point resume_at_{};
  bool awaiting_answer_ = false;
  bool answered_ = false;
  Clock::time_point sent_{};
  Clock::time_point last_byte_{};
};

const char* signal_words(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "Ctrl-C (SIGINT)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP: the terminal hung up";
    default:
      return "a signal";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = parse_options(argc, argv, &options);
  if (status != 0) {
    return status;
  }
  install_signals();
  options.simulation.bin_dir = own_folder();
  const char* tmpdir = std::getenv("TMPDIR");
  options.simulation.parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  options.simulation.interrupted = [] { return g_last_signal != 0 && g_last_signal != SIGWINCH; };
  options.simulation.columns = [] {
    winsize size{};
    return isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0
               ? static_cast<int>(size.ws_col)
               : 0;
  };

  Script script;
  std::string error;
  bool scripted = !options.script.empty();
  if (scripted && !script.load(options.script, &error)) {
    std::fprintf(stderr, "simulate: %s\n", error.c_str());
    return kExitUsage;
  }
  bool terminal = isatty(STDIN_FILENO) != 0 && !scripted;
  termios saved_terminal{};
  bool terminal_saved = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_terminal) == 0;

  Simulation simulation(options.simulation, print_text);
  g_simulation = &simulation;
  write_terminal(
      "Starting the simulated station (board-emu, marlune, sensor-sim, data-server; "
      "shuttle follows)...\n");
  if (!simulation.start(&error)) {
    std::fprintf(stderr, "simulate: %s\n", error.c_str());
    if (!simulation.root().empty()) {
      std::fprintf(stderr, "simulate: the logs are in %s/logs\n", simulation.root().c_str());
    }
    return kExitUsage;
  }
  write_terminal(simulation.summary());
  simulation.note(simulation.summary());
  if (scripted) {
    write_terminal("Running " + options.script + (options.run_seconds > 0 ? " for " : "") +
                   (options.run_seconds > 0
                        ? std::to_string(static_cast<int>(options.run_seconds)) + " s"
                        : "") +
                   "\n");
  }

  if (terminal) {
    rl_catch_signals = 0;  // the console's own handlers stop the station first
    rl_catch_sigwinch = 0;
    rl_readline_name = "marlune-simulate";
    rl_attempted_completion_function = complete;
    rl_callback_handler_install(simulation.prompt().c_str(), on_readline_line);
    g_readline = true;
  }

  Clock::time_point started = Clock::now();
  Clock::time_point last_tick{};
  Clock::time_point last_radio_byte = Clock::now();
  std::string piped;  // a line being read from a pipe
  int end_signal = 0;
  while (!g_quit && !g_end_of_input) {
    if (options.run_seconds > 0 && seconds_since(started) >= options.run_seconds) {
      if (scripted && script.left() > 0) {
        print_text("The run's time is up with " + std::to_string(script.left()) +
                   " scripted lines left\n");
        g_script_failed = true;
      }
      break;
    }
    if (scripted) {
      script.step(simulation);
      if (script.done() && options.run_seconds <= 0) {
        break;
      }
    }
    std::vector<pollfd> fds = {{g_signal_pipe[0], POLLIN, 0}};
    if (simulation.radio_fd() >= 0) {
      fds.push_back({simulation.radio_fd(), POLLIN, 0});
    }
    if (!scripted) {
      fds.push_back({STDIN_FILENO, POLLIN, 0});
    }
    int ready = poll(fds.data(), fds.size(), 50);
    if (ready < 0 && errno != EINTR) {
      std::perror("simulate: poll");
      break;
    }
    if (ready > 0 && fds[0].revents != 0) {
      char signals[16];
      ssize_t n = ::read(g_signal_pipe[0], signals, sizeof signals);
      for (ssize_t i = 0; i < n; i++) {
        if (signals[i] == SIGWINCH) {
          if (g_readline) {
            rl_resize_terminal();
          }
          continue;
        }
        if (signals[i] == SIGINT && g_readline && !interrupt_typing()) {
          continue;
        }
        end_signal = signals[i];
      }
      if (end_signal != 0) {
        if (end_signal == SIGHUP) {
          g_terminal_gone = true;
        }
        break;
      }
    }
    for (size_t i = 1; ready > 0 && i < fds.size(); i++) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == simulation.radio_fd()) {
        simulation.radio_readable();
        script.station_spoke();
        last_radio_byte = Clock::now();
      } else if (fds[i].fd == STDIN_FILENO && g_readline) {
        g_interrupt_asked = false;
        rl_callback_read_char();
      } else if (fds[i].fd == STDIN_FILENO) {
        char chunk[512];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
          g_end_of_input = true;
          break;
        }
        piped.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = piped.find('\n')) != std::string::npos && !g_quit) {
          std::string line = piped.substr(0, end);
          piped.erase(0, end + 1);
          std::string shown = simulation.prompt() + line + "\n";
          simulation.note(shown);
          write_terminal(shown);
          g_quit = simulation.handle_line(line).quit;
        }
      }
    }
    if (Clock::now() - last_radio_byte > std::chrono::milliseconds(kRadioQuietMs)) {
      simulation.radio_flush();
    }
    if (Clock::now() - last_tick > std::chrono::milliseconds(kTickMs)) {
      simulation.tick();
      last_tick = Clock::now();
    }
  }

  // A hang-up ends the terminal's input too; the signal says which of the two it was.
  char pending[16];
  ssize_t late = ::read(g_signal_pipe[0], pending, sizeof pending);
  for (ssize_t i = 0; i < late && end_signal == 0; i++) {
    if (pending[i] != SIGWINCH) {
      end_signal = pending[i];
    }
  }
  if (end_signal == SIGHUP) {
    g_terminal_gone = true;
  }
  if (g_readline) {
    stop_readline();
    write_terminal("\n");
  }
  if (end_signal != 0) {
    std::string why = std::string("Ending on ") + signal_words(end_signal) + ".\n";
    simulation.note(why);
    write_terminal(why);
  }
  simulation.radio_flush();
  simulation.stop();
  std::string farewell = simulation.farewell();
  simulation.note(farewell);
  write_terminal(farewell);
  if (terminal_saved && !g_terminal_gone) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  }
  if (simulation.trouble() || g_script_failed) {
    return kExitTrouble;
  }
  return kExitOk;
}
