/*
 * Carries out the console's "!" words. console_words_run looks the first word up in
 * console_words_table and hands the remaining words to its handler, which checks them, acts,
 * prints the result and returns false when it could not do its work. Handlers act either by
 * running a helper program through process_run and reading its output, or through files under the
 * station's root. Nothing about the simulation is remembered here between calls: it is asked of
 * ConsoleStation, the helpers or the files each time. Help and Tab completion read the same table,
 * so a new row shows up in both.
 */
#include "tools/simulate/console_words.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "settings/configuration_file.hpp"
#include "tools/concentrator/concentrator_session.hpp"
#include "tools/sensor_sim/pen_model.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/simulate/console_panel.hpp"
#include "tools/simulate/console_text.hpp"
#include "tools/simulate/process.hpp"
#include "tools/simulate/records.hpp"

namespace {

std::string in_root(const ConsoleStation& station, const std::string& relative) {
  return station.root() + "/" + relative;
}

// Runs sensor-sim as a client that passes one line to the simulator's socket under the root. The
// trimmed output lands in answer whether or not the run succeeded, so a caller can show the
// refusal in the simulator's own words.
bool ask_sensors(ConsoleStation& station, const std::string& line, std::string* answer) {
  RunResult result = process_run(
      {station.program("sensor-sim"), "--tell", in_root(station, "sensor-sim.sock"), line},
      CONSOLE_HELPER_TIMEOUT_MS);
  *answer = console_text_trimmed(result.output);
  return result.ok();
}

// The board emulator's counterpart of ask_sensors. It is given the board root rather than a socket
// path, and the command comes before it; answer is likewise filled on failure too.
bool ask_board(ConsoleStation& station, const std::string& command, std::string* answer) {
  RunResult result = process_run({station.program("board-emu"), "--ask", command, station.root()},
                                 CONSOLE_HELPER_TIMEOUT_MS);
  *answer = console_text_trimmed(result.output);
  return result.ok();
}

// A sensor number the station reads (0 to the plan's sensors - 1); false with a word on the
// console otherwise.
bool active_sensor(ConsoleStation& station, const std::string& text, int* sensor) {
  // Two limits apply: the text must be one digit from 0 to 3, and the number must lie below the
  // plan's count. With 2 sensors, "2" passes the first and fails the second, and the console names
  // the range 0 to 1. In that case sensor has already been overwritten, so callers must not use it
  // after false.
  if (console_text_sensor(text, sensor) && *sensor < station.plan().sensors) {
    return true;
  }
  station.print("no sensor " + text + ": the station reads sensors 0 to " +
                std::to_string(station.plan().sensors - 1));
  return false;
}

// The data server's key of a sensor's records: the station's, with that sensor's number.
StationKey sensor_key(const ConsoleStation& station, int sensor) {
  // A copy, because key() hands out a reference to the station's own key, whose sensor number must
  // stay as it is.
  StationKey key = station.key();
  key.sensor = sensor;
  return key;
}

std::string key_text(const StationKey& key) {
  return key.location + " logger " + std::to_string(key.logger) + " sensor " +
         std::to_string(key.sensor);
}

bool word_help(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  if (!args.empty()) {
    for (const ConsoleWord& word : console_words_table()) {
      // The word is found with or without its mark, so "!help plot" and "!help !plot" give the
      // same text. The substr(1) relies on each name in the table starting with that one
      // character.
      if (args[0] == word.name || args[0] == std::string(word.name).substr(1)) {
        std::string text = std::string(word.name) + " " + word.arguments + "\n    " + word.help;
        // The fault names are asked of the sensor simulator's own list instead of being written
        // into the table, so the help follows that list when it changes.
        if (std::string(word.name) == "!fail") {
          text += "\n    FAULT: " + std::string(fault_names());
        }
        station.print(text);
        return true;
      }
    }
    station.print("no console word " + args[0] + "; !help lists them");
    return false;
  }
  // The calls in a column, their help beside them, wrapped to stay within 110 columns.
  constexpr size_t kCall = 34;
  constexpr size_t kHelp = 74;
  std::string out = "The console's own words (Tab completes them):\n";
  for (const ConsoleWord& word : console_words_table()) {
    std::string call = std::string(word.name) + " " + word.arguments;
    // The call is padded to 34 characters so that the help starts in column 36, counting the two
    // leading blanks. "!wait SECONDS" has 13 characters and gets 21 blanks; a call of 34 or more
    // gets a single blank, which keeps it apart from its help.
    std::string line =
        "  " + call + std::string(call.size() < kCall ? kCall - call.size() : 1, ' ');
    size_t width = 0;
    for (const std::string& piece : console_text_words(word.help)) {
      // width counts the help text alone, not the call in front of it. Testing width > 0 first
      // keeps a piece longer than kHelp from pushing out a line that has no help on it yet.
      // Continuation lines start with 36 blanks to stay under the help column.
      if (width > 0 && width + 1 + piece.size() > kHelp) {
        out += line + "\n";
        line = std::string(kCall + 2, ' ');
        width = 0;
      }
      line += (width > 0 ? " " : "") + piece;
      width += (width > 0 ? 1 : 0) + piece.size();
    }
    out += line + "\n";
  }
  out += station.session_help();
  out +=
      "At the station: \"help\" lists its commands, \"ehelp\" explains them in Spanish, as\n"
      "the station's status and panel speak to the farms; \"    = ...\" explains a framed reply.\n"
      "Ctrl-C drops a half-typed line; on an empty line it asks, and a second Ctrl-C ends.\n";
  station.print(out);
  return true;
}

bool word_panel(ConsoleStation& station, const std::vector<std::string>&, LineOutcome*) {
  // Checked before the file is read: without the decoded LCD bus no panel text is to be expected,
  // and the operator gets the reason instead of the "not published yet" message below.
  if (!station.panel_decoded()) {
    station.print("no panel here: FUSE cannot be mounted (" + station.plain_reason() +
                  "), so the LCD bus is not decoded");
    return false;
  }
  // The emulator publishes the panel as a text file and a PNG side by side. An empty result here
  // is taken to mean that it has not done so yet.
  std::string text = station_read_file(in_root(station, "board-emu/panel.txt"));
  if (text.empty()) {
    station.print("the board emulator has not published the panel yet");
    return false;
  }
  std::string why;
  // The picture is fitted to the terminal's present width. When it cannot be, the result is empty
  // and why holds the reason, so the console points to the PNG instead.
  std::string fitted = console_panel_fit(text, station.columns(), &why);
  if (fitted.empty()) {
    station.print(why + "; the picture is " + in_root(station, "board-emu/panel.png"));
    return false;
  }
  station.print(fitted + "(picture: " + in_root(station, "board-emu/panel.png") + ")");
  return true;
}

// Sets the button's level for both !press and !release. The level stays until the other word
// changes it; nothing here lets the button go by itself.
bool push_button(ConsoleStation& station, bool held) {
  // Where the emulator serves sys/, the button has to be changed through it. Otherwise sys/ holds
  // plain files, and writing the value file of gpio11 does the same job.
  if (station.panel_decoded()) {
    std::string answer;
    if (!ask_board(station, held ? "press" : "release", &answer)) {
      station.print("the board emulator did not take it: " + answer);
      return false;
    }
    return true;
  }
  std::ofstream button(in_root(station, "sys/devices/virtual/gpio/gpio11/value"), std::ios::trunc);
  button << (held ? "1" : "0");
  // Closed before the test because the stream buffers its output: a write that fails when the
  // buffer is flushed shows in the stream's state only after close.
  button.close();
  if (!button) {
    station.print("cannot write the push-button's file");
    return false;
  }
  return true;
}

bool word_press(ConsoleStation& station, const std::vector<std::string>&, LineOutcome*) {
  if (!push_button(station, true)) {
    return false;
  }
  station.print(
      "push-button held: the station reads it once a second and starts its calibration "
      "when idle; held while a sensor asks \"Calibrar?\", that sensor is calibrated. "
      "!release lets it go.");
  return true;
}

bool word_release(ConsoleStation& station, const std::vector<std::string>&, LineOutcome*) {
  if (!push_button(station, false)) {
    return false;
  }
  station.print("push-button released");
  return true;
}

bool word_water(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  int sensor = 0;
  double value = 0;
  static const std::vector<std::string> kWhat = {"oxygen", "temperature", "salinity", "depth"};
  // The count is tested first, so args[1] is not touched on a short line. The parsed sensor and
  // value serve only as checks; the simulator is sent the words as they were typed.
  bool known = args.size() == 3 && std::find(kWhat.begin(), kWhat.end(), args[1]) != kWhat.end();
  // The sensor is checked against 0 to 3 and not against the plan's count, unlike in !records and
  // !plot, which use active_sensor.
  if (!known || !console_text_sensor(args[0], &sensor) || !console_text_number(args[2], &value)) {
    station.print(
        "usage: !water SENSOR oxygen|temperature|salinity|depth VALUE (sensor 0 to 3; "
        "e.g. !water 1 oxygen 4.0)");
    return false;
  }
  std::string answer;
  // "!water 1 oxygen 4.0" becomes the settings line "sensor 1 oxygen 4.0". Whether the value suits
  // the quantity is left to the simulator, whose answer is shown when it refuses.
  if (!ask_sensors(station, "sensor " + args[0] + " " + args[1] + " " + args[2], &answer)) {
    station.print("the sensor simulator refused it: " + answer);
    return false;
  }
  station.print("sensor " + args[0] + "'s water: " + args[1] + " " + args[2] +
                " now; the station reads it at its next measurement (second 0 of every " +
                std::to_string(station.plan().interval) + ")");
  return true;
}

bool word_fail(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  int sensor = 0;
  if (args.size() != 2 || !console_text_sensor(args[0], &sensor)) {
    station.print(std::string("usage: !fail SENSOR FAULT, FAULT one of: ") + fault_names());
    return false;
  }
  std::string answer;
  // The fault's name goes to the simulator unchecked, so the list of valid names is kept in one
  // place. "none" travels the same way as a fault does and differs only in the message printed
  // afterwards.
  if (!ask_sensors(station, "sensor " + args[0] + " fault " + args[1], &answer)) {
    station.print("the sensor simulator refused it: " + answer);
    return false;
  }
  station.print(args[1] == "none" ? "sensor " + args[0] + " answers properly again"
                                  : "sensor " + args[0] + " now fails with " + args[1] +
                                        " (!fail " + args[0] + " none mends it)");
  return true;
}

bool word_sensors(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  // The words are joined again with single blanks into one settings line, as the simulator takes a
  // line and not a list. With no words the line is "status".
  std::string line;
  for (const std::string& arg : args) {
    line += (line.empty() ? "" : " ") + arg;
  }
  std::string answer;
  bool ok = ask_sensors(station, line.empty() ? "status" : line, &answer);
  // Printed before success is reported, so a refusal reaches the console as well as a normal
  // answer.
  station.print(answer);
  return ok;
}

bool word_valves(ConsoleStation& station, const std::vector<std::string>&, LineOutcome*) {
  std::string out;
  for (int valve = 0; valve < PEN_VALVES; valve++) {
    ValveReading reading = pen_read_valve(station.root(), valve, ValveType::kNormallyOpen);
    out += "valve " + std::to_string(valve) + " (tmp/valve" + std::to_string(valve) + "): ";
    // A negative level marks a valve without a reading yet. It has to be caught before
    // reading.open is used, or the valve would be shown as open or closed without a level to base
    // that on.
    if (reading.level < 0) {
      out += "no level written yet\n";
      continue;
    }
    out += "level " + std::to_string(reading.level) +
           (reading.open ? ", open: oxygen flows into sensor " + std::to_string(valve) + "'s pen\n"
                         : ", closed\n");
  }
  station.print(out + "(normally open valves: level 1 energises and closes them)");
  return true;
}

bool word_thresholds(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  // An odd count of words leads with the sensor: SENSOR OPEN CLOSE [LOW HIGH].
  constexpr const char kUsage[] =
      "usage: !thresholds [SENSOR] OPEN CLOSE [LOW HIGH] (mg/l; sensor 0 when left out; e.g. "
      "!thresholds 1 6.5 8.5)";
  // Guards the indexing below: with fewer than two words args[first] and args[first + 1] might not
  // exist, and numbers stays false without looking at them.
  bool counted = args.size() >= 2 && args.size() <= 5;
  // The parity tells whether a sensor leads. "1 6.5 8.5" has 3 words, so first is 1: sensor 1,
  // open 6.5, close 8.5. "6.5 8.5 5 10" has 4, so first is 0 and the sensor stays 0. After first,
  // either two or four numbers remain.
  size_t first = args.size() % 2;
  int sensor = 0;
  // active_sensor has already told the operator what is wrong, so the usage line is not printed as
  // well.
  if (counted && first == 1 && !active_sensor(station, args[0], &sensor)) {
    return false;
  }
  double open = 0;
  double close = 0;
  double low = 0;
  double high = 0;
  bool numbers = counted && console_text_number(args[first], &open) &&
                 console_text_number(args[first + 1], &close);
  if (numbers && args.size() - first == 4) {
    numbers =
        console_text_number(args[first + 2], &low) && console_text_number(args[first + 3], &high);
  } else if (numbers) {
    // The alarm levels, when not given: the data server's own defaults, widened to hold
    // the injection thresholds.
    low = std::min(5.0, open);
    high = std::max(10.0, close);
  }
  if (!numbers) {
    station.print(kUsage);
    return false;
  }
  StationKey key = sensor_key(station, sensor);
  // The data server takes the alarm levels before the injection thresholds, the reverse of the
  // order typed at the console. All four go over with two decimals, the same form in which the
  // message below repeats them.
  RunResult result =
      process_run({station.program("data-server"), "--database", in_root(station, "data-server.db"),
                   "thresholds", key.location, std::to_string(key.logger),
                   std::to_string(key.sensor), console_text_fixed(low), console_text_fixed(high),
                   console_text_fixed(open), console_text_fixed(close)},
                  CONSOLE_HELPER_TIMEOUT_MS, station.root());
  if (!result.ok()) {
    station.print("the data server refused them: " + console_text_trimmed(result.output));
    return false;
  }
  station.print("thresholds at the data server for " + key_text(key) + ": open " +
                console_text_fixed(open) + ", close " + console_text_fixed(close) + " (alarms " +
                console_text_fixed(low) + " and " + console_text_fixed(high) +
                "); shuttle brings them to the station after its next upload of sensor " +
                std::to_string(sensor) + "'s records, then \"minmax\" shows them");
  return true;
}

// The records the data server holds of key, from data-server's listing; false, said on the
// console, when the listing fails.
bool server_records(ConsoleStation& station, const StationKey& key, std::vector<OxygenRow>* rows) {
  // The listing is narrowed to one location, logger and sensor, so the rows need no filtering
  // afterwards. rows is replaced only when the command succeeded.
  RunResult result =
      process_run({station.program("data-server"), "--database", in_root(station, "data-server.db"),
                   "list", "oxygen", "--location", key.location, "--logger",
                   std::to_string(key.logger), "--sensor", std::to_string(key.sensor)},
                  CONSOLE_HELPER_TIMEOUT_MS, station.root());
  if (!result.ok()) {
    station.print("the data server's listing failed: " + console_text_trimmed(result.output));
    return false;
  }
  *rows = records_parse(result.output);
  return true;
}

bool word_records(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  constexpr const char kUsage[] =
      "usage: !records [SENSOR [N]] (sensor 0 and 10 records when left out)";
  int sensor = 0;
  size_t count = 10;
  if (args.size() > 2) {
    station.print(kUsage);
    return false;
  }
  if (!args.empty() && !active_sensor(station, args[0], &sensor)) {
    return false;
  }
  if (args.size() == 2) {
    double number = 0;
    // A number below 1 is refused, so at least one record is asked for; a fraction is cut off by
    // the cast below, making 2.7 count as 2.
    if (!console_text_number(args[1], &number) || number < 1) {
      station.print(kUsage);
      return false;
    }
    count = static_cast<size_t>(number);
  }
  StationKey key = sensor_key(station, sensor);
  std::vector<OxygenRow> rows;
  // All records of the sensor are fetched whatever N is. The heading can then give the full count
  // while records_table receives the limit.
  if (!server_records(station, key, &rows)) {
    return false;
  }
  std::string head =
      std::to_string(rows.size()) + " records at the data server for " + key_text(key);
  // Having no records yet is a normal state and not a failure, so the word returns true. The hint
  // about shuttle appears only while shuttle has not started.
  if (rows.empty()) {
    station.print(head + (station.shuttle_started()
                              ? ""
                              : "; shuttle starts once the station writes its data file"));
    return true;
  }
  station.print(head + ":\n" + records_table(rows, count));
  return true;
}

// The limits the station's configuration file holds for a sensor, as a plot draws them (in
// mg/l only: under "usesat 1" they are % saturation, on another scale than the curve).
void file_thresholds(ConsoleStation& station, int sensor, PlotView* view) {
  const std::string file = in_root(station, "etc/marlune.cfg");
  // The plan's configuration is the starting point, and the file is read over it. If the file is
  // absent, cannot be read or uses saturation, view is left alone and the plot is drawn without
  // limits.
  StationConfig config = station_plan_config(station.plan());
  if (!station_file_exists(file) || config_file_read(file.c_str(), &config) != 1 ||
      config.use_saturation != 0) {
    return;
  }
  view->thresholds = true;
  // The index is used as given, so the caller must have checked the sensor first; word_plot does
  // so through active_sensor or keeps the default 0.
  view->open_at = config.sensor[sensor].oxygen_low;
  view->close_above = config.sensor[sensor].oxygen_high;
}

bool word_plot(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  // A leading number is the sensor, then "utc" may follow; a file name is anything else.
  int sensor = 0;
  // next is the index of the first word not yet used. For "1 utc pen.png" it goes from 0 to 1
  // after the sensor and to 2 after "utc", leaving args[2] as the file.
  size_t next = 0;
  double number = 0;
  if (!args.empty() && console_text_number(args[0], &number)) {
    // A leading number is always read as a sensor, so "!plot 7" is refused as an unknown sensor
    // and does not write to a file called 7.
    if (!active_sensor(station, args[0], &sensor)) {
      return false;
    }
    next = 1;
  }
  PlotView view;
  if (args.size() > next && args[next] == "utc") {
    view.local_time = false;
    next++;
  }
  // At most one word, the file name, may remain once the sensor and "utc" are used up.
  if (args.size() > next + 1) {
    station.print(
        "usage: !plot [SENSOR] [utc] [FILE] (sensor 0, local time and plot.png in the board "
        "root when left out)");
    return false;
  }
  std::string png =
      args.size() > next
          ? args[next]
          : in_root(station, sensor == 0 ? "plot.png" : "plot-" + std::to_string(sensor) + ".png");
  // A relative name is meant from the console's current directory, while gnuplot is run with the
  // station's root passed along. Making the path absolute keeps the script, the existence check
  // and the message on the same file. If getcwd fails, the name stays as it was.
  if (png[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      png = std::string(cwd) + "/" + png;
    }
  }
  StationKey key = sensor_key(station, sensor);
  std::vector<OxygenRow> rows;
  if (!server_records(station, key, &rows)) {
    return false;
  }
  size_t points = plot_points(rows);
  // Good records are counted apart from the rows, since rows may also hold failed measurements.
  // Stopping below two also means the time span worked out next has records to come from.
  if (points < 2) {
    station.print("the data server holds " + std::to_string(points) + " good records of sensor " +
                  std::to_string(sensor) + "; a plot needs two (one arrives every " +
                  std::to_string(station.plan().interval) + " s)");
    return false;
  }
  int64_t first = 0;
  int64_t last = 0;
  // Finds the time span for the script from records with status 1 and both values present. 0
  // stands for "not set yet" in first, while last is overwritten by each good row, so both depend
  // on the order in which the rows were listed.
  for (const OxygenRow& row : rows) {
    if (row.status == 1 && row.oxygen && row.temperature) {
      first = first == 0 ? row.time : first;
      last = row.time;
    }
  }
  // Must come before the two files are written, because plot_data and plot_script both receive
  // view with the limits in it.
  file_thresholds(station, sensor, &view);
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file. The same holds for the script below, so both are complete on disk before
  // gnuplot starts.
  std::ofstream(in_root(station, "plot-data.txt"), std::ios::trunc)
      << plot_data(rows, station.plan().interval, view);
  std::string title = "Station " + station.plan().station_id + ", " + key_text(key) +
                      ": records at the data server";
  std::ofstream(in_root(station, "plot.gp"), std::ios::trunc)
      << plot_script(in_root(station, "plot-data.txt"), png, title, view, first, last);
  // Tested only after both files are written, so that without gnuplot the operator still has the
  // data and the script to use elsewhere.
  if (!station_file_exists("/usr/bin/gnuplot")) {
    station.print(
        "gnuplot is not installed (Debian package gnuplot-nox); the data and the script "
        "are in " +
        in_root(station, "plot-data.txt") + " and " + in_root(station, "plot.gp"));
    return false;
  }
  RunResult result = process_run({"/usr/bin/gnuplot", in_root(station, "plot.gp")},
                                 CONSOLE_HELPER_TIMEOUT_MS, station.root());
  // A good exit status alone is not enough: the PNG must also be there before the console reports
  // it as written.
  if (!result.ok() || !station_file_exists(png)) {
    station.print("gnuplot failed: " + console_text_trimmed(result.output));
    return false;
  }
  // The zone name is taken at the last record's time, since a local zone can change its name
  // between winter and summer.
  station.print("plot of " + std::to_string(points) + " records of sensor " +
                std::to_string(sensor) + " written to " + png + " (time in " +
                plot_zone_name(view, last) + ")");
  return true;
}

bool word_status(ConsoleStation& station, const std::vector<std::string>&, LineOutcome*) {
  station.print(station.status());
  return true;
}

bool word_log(ConsoleStation& station, const std::vector<std::string>& args, LineOutcome*) {
  if (args.empty() || args.size() > 2) {
    station.print(
        "usage: !log NAME [N]; NAME one of board-emu, marlune, sensor-sim, data-server, "
        "shuttle, console, station");
    return false;
  }
  size_t count = 15;
  if (args.size() == 2) {
    double number = 0;
    if (!console_text_number(args[1], &number) || number < 1) {
      station.print("usage: !log NAME [N]");
      return false;
    }
    count = static_cast<size_t>(number);
  }
  // "station" is the daemon's own log inside the board's tree; the other names map to files in
  // logs/. "!log shuttle" reads logs/shuttle.log, and "!log marlune" reads logs/marlune.log, which
  // is not the file that "!log station" shows.
  std::string relative = args[0] == "station" ? "var/log/marlune.log" : "logs/" + args[0] + ".log";
  // A component's log may not exist before it has started, so a missing file gets its own message
  // instead of an empty listing.
  if (!station_file_exists(in_root(station, relative))) {
    station.print("no log " + relative + " (yet)");
    return false;
  }
  station.print(relative + ":\n" + station.log_tail(relative, count));
  return true;
}

bool word_wait(ConsoleStation& station, const std::vector<std::string>& args,
               LineOutcome* outcome) {
  double seconds = 0;
  if (args.size() != 1 || !console_text_number(args[0], &seconds) || seconds < 0) {
    station.print("usage: !wait SECONDS");
    return false;
  }
  // Only the wish is recorded here; the front end does the waiting. Sleeping in this handler would
  // hold up the console, and the station's lines are meant to keep showing. 0 is accepted and
  // equals the field's default, so it asks for no pause.
  outcome->wait_seconds = seconds;
  return true;
}

}  // namespace

// Used for Tab completion only: these words are not run here, and console_words_run returns false
// for them. The list is built on the first call, and the reference stays valid until the program
// ends.
const std::vector<std::string>& console_station_words() {
  // The shell's own words and the station's command table, in the table's order.
  static const std::vector<std::string> kWords = {
      "help",    "alone",   "echo",     "interval",  "slot",     "retrans",  "status",     "date",
      "uptime",  "last",    "current",  "commit",    "comment",  "id",       "ehelp",      "reboot",
      "sleep",   "awake",   "pass",     "txmode",    "nsensors", "detect",   "contrast",   "duty",
      "minimum", "maximum", "salinity", "fixedtemp", "valve",    "activate", "deactivate", "istate",
      "zone",    "log",     "minmax",   "usesat",    "power",    "device",   "baudrate"};
  return kWords;
}

// One row ties a word to its arguments, help and handler. A new word needs its handler above and a
// row here; candidates for its arguments are added separately in console_words_completions, which
// compares names as text. The help texts are split at blanks and wrapped again by word_help, so
// the breaks between the string pieces do not show.
const std::vector<ConsoleWord>& console_words_table() {
  static const std::vector<ConsoleWord> kWords = {
      {"!help", "[WORD]", "this list, or the help of one word", word_help},
      {"!panel", "",
       "the station's LCD as it is now, in block characters (130 columns; quadrant "
       "characters in 66 to 129)",
       word_panel},
      {"!press", "", "hold the calibration push-button (the station starts calibrating)",
       word_press},
      {"!release", "", "let the push-button go", word_release},
      {"!water", "SENSOR WHAT VALUE",
       "change the water at a sensor, WHAT one of oxygen (mg/l), temperature (C), salinity "
       "(PSU), depth (m): !water 1 oxygen 4.0 drops pen 1's oxygen to 4 mg/l",
       word_water},
      {"!fail", "SENSOR FAULT", "make a sensor fail (!fail 0 silence); !fail 0 none mends it",
       word_fail},
      {"!sensors", "[SETTING...]",
       "the sensor simulator's state, or any of its settings lines (sensor-sim --help)",
       word_sensors},
      {"!valves", "", "the two valve files and what they do to the pens", word_valves},
      {"!thresholds", "[SENSOR] OPEN CLOSE [LOW HIGH]",
       "set a sensor's thresholds at the data server (mg/l; sensor 0 when left out); "
       "shuttle brings them to the station after its next upload of that sensor",
       word_thresholds},
      {"!records", "[SENSOR [N]]",
       "the last N records the data server holds of a sensor (default sensor 0, 10 records)",
       word_records},
      {"!plot", "[SENSOR] [utc] [FILE]",
       "a PNG of a sensor's oxygen and temperature over time from the data server's records, "
       "with the station's valve thresholds, in local time (utc: in UTC) (default sensor 0, "
       "plot.png in the board root; plot-N.png for sensor N)",
       word_plot},
      {"!status", "", "what runs where, and which components still run", word_status},
      {"!log", "NAME [N]",
       "the last N lines (default 15) of a log: board-emu, marlune, sensor-sim, data-server, "
       "shuttle, console, or station (the daemon's own log file)",
       word_log},
      {"!wait", "SECONDS", "pause a script; the station's lines still show", word_wait},
  };
  return kWords;
}

// The return value tells whether the line was a console word, not whether it worked; that is in
// outcome->failed. For {"!wait", "3"} the handler sees {"3"}, wait_seconds becomes 3, failed is
// false and the result is true. A wrong "!wait x" also returns true, with failed set, so the
// caller does not take it for a station line.
bool console_words_run(ConsoleStation& station, std::vector<std::string> args,
                       LineOutcome* outcome) {
  if (args.empty()) {
    return false;
  }
  for (const ConsoleWord& word : console_words_table()) {
    // The match is exact and includes the mark, so a plain "help" or "log" is not caught here and
    // remains available as a station word.
    if (args[0] == word.name) {
      // args is the function's own copy, so dropping the word leaves the caller's list intact and
      // lets handlers count their arguments from 0.
      args.erase(args.begin());
      outcome->failed = !word.run(station, args, outcome);
      return true;
    }
  }
  return false;
}

std::vector<std::string> console_words_completions(const std::vector<std::string>& typed,
                                                   size_t word_index, int sensors) {
  std::vector<std::string> out;
  // The first word can belong to the console, the concentrator session or the station, so all
  // three lists are offered in that order. Nothing is filtered by what has been typed so far; the
  // caller gets every candidate.
  if (word_index == 0) {
    for (const ConsoleWord& word : console_words_table()) {
      out.push_back(word.name);
    }
    for (const std::string& word : ConcentratorSession::words()) {
      out.push_back(word);
    }
    for (const std::string& word : console_station_words()) {
      out.push_back(word);
    }
    return out;
  }
  // The conditional yields a temporary string, and binding it to a const reference keeps it alive
  // to the end of the function. An empty typed gives an empty first, which matches none of the
  // words below.
  const std::string& first = typed.empty() ? std::string() : typed[0];
  if ((first == "!water" || first == "!fail" || first == "!records" || first == "!plot" ||
       first == "!thresholds") &&
      word_index == 1) {
    // Offers the numbers below the station's sensor count, so 2 sensors give "0" and "1". !water
    // and !fail themselves also take higher numbers up to 3, which can still be typed by hand.
    for (int i = 0; i < sensors; i++) {
      out.push_back(std::to_string(i));
    }
  } else if (first == "!water" && word_index == 2) {
    out = {"oxygen", "temperature", "salinity", "depth"};
  } else if (first == "!fail" && word_index == 2) {
    out = fault_name_list();
  } else if (first == "!plot" && word_index == 2) {
    out = {"utc"};
  } else if (first == "!log" && word_index == 1) {
    // These names match those in word_log's usage text, and the two lists have to be changed
    // together.
    out = {"board-emu", "marlune", "sensor-sim", "data-server", "shuttle", "console", "station"};
  } else if (first == "!help" && word_index == 1) {
    for (const ConsoleWord& word : console_words_table()) {
      out.push_back(word.name);
    }
  } else if (first == "!sensors" && word_index == 1) {
    out = {"status", "sensor", "log", "help", "speed", "advance"};
  }
  return out;
}
