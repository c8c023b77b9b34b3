// The console's own words, those beginning with "!": what a person at the board would do
// (press the push-button, change the water, make a sensor fail, read the panel) and what
// the farm would show (thresholds, records, a plot). Each word acts on the running
// simulation through ConsoleStation, and says what it did through the station's print.
#pragma once

#include <string>
#include <vector>

#include "tools/simulate/station_files.hpp"

// A helper program run by a word (the simulators' --ask and --tell, the data server's
// listing, gnuplot) is stopped after this long; only a stuck one takes so long.
constexpr int CONSOLE_HELPER_TIMEOUT_MS = 15000;

// What a handled line asks of the front end.
struct LineOutcome {
  bool sent = false;        // a line went to the station: its answer is on the way
  double wait_seconds = 0;  // !wait: pause before the next scripted line
  bool quit = false;
  bool failed = false;  // a console word that could not do its work
};

// The running simulation, as the words see it.
class ConsoleStation {
 public:
  virtual ~ConsoleStation() = default;
  // Shows text on the console (and notes it in the console's log).
  virtual void print(const std::string& text) = 0;
  virtual const std::string& root() const = 0;
  // The path of one of the kit's programs.
  virtual std::string program(const std::string& name) const = 0;
  virtual const StationPlan& plan() const = 0;
  // The data server's key of the station's data file.
  virtual const StationKey& key() const = 0;
  // The board emulator serves sys/ and decodes the panel; plain_reason says why not.
  virtual bool panel_decoded() const = 0;
  virtual std::string plain_reason() const = 0;
  virtual bool shuttle_started() const = 0;
  // The terminal's width in columns; 0 when it is not known (a script, a pipe).
  virtual int columns() const = 0;
  // What runs where, and each component's state.
  virtual std::string status() const = 0;
  // The concentrator session's own words, for !help.
  virtual std::string session_help() const = 0;
  // The last count lines of a log under the root, indented and made printable.
  virtual std::string log_tail(const std::string& relative, size_t count) const = 0;
};

struct ConsoleWord {
  const char* name;  // "!help"
  const char* arguments;
  const char* help;
  bool (*run)(ConsoleStation& station, const std::vector<std::string>& args,
              LineOutcome* outcome);  // false: the word could not do its work
};

// Every console word, in the order !help lists them.
const std::vector<ConsoleWord>& console_words_table();

// Runs args[0] with the rest as its arguments when it is a console word, and sets
// outcome->failed when it could not do its work. false when args holds no console word.
bool console_words_run(ConsoleStation& station, std::vector<std::string> args,
                       LineOutcome* outcome);

// The station's own words (its shell and command table), in the table's order.
const std::vector<std::string>& console_station_words();

// Candidates for Tab completion of the word at word_index (0 is the line's first word;
// typed holds the complete words before it). sensors: how many the station reads.
std::vector<std::string> console_words_completions(const std::vector<std::string>& typed,
                                                   size_t word_index, int sensors);
