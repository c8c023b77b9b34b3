/*
 * Turns the argument words into one command, runs it and returns the exit code. The words are
 * first sorted into positional words, valued options and flags without regard to the command; the
 * command then picks out and checks the ones it uses before it opens the database. Serving brings
 * up the station port, the alarms and the web page on one storage factory, waits for a stop signal
 * on the calling thread and takes them down in an order that respects the references between them.
 * The other commands do one piece of work on the storage and return. A StorageError from any
 * command ends in one handler.
 */
#include "tools/data_server/command_line.hpp"

#include <signal.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>

#include "tools/data_server/alarms.hpp"
#include "tools/data_server/clock_checks.hpp"
#include "tools/data_server/database.hpp"
#include "tools/data_server/listing.hpp"
#include "tools/data_server/station_server.hpp"
#include "tools/data_server/threshold_rules.hpp"
#include "tools/data_server/web_server.hpp"

namespace data_server {

namespace {

// A mistake in the words gives 2; a well-formed command that cannot be carried out, because a port
// does not start or the storage throws, gives 1. Callers can tell the two apart by the code alone.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Printed on out for --help and on err after a mistake in the words. The ranges and defaults in it
// are plain text, tied to nothing in the code, so a changed limit or a new option has to be
// written here by hand as well.
constexpr const char kUsage[] =
    "usage: data-server [--database DB] [serve] [--listen ADDR] [--port N]\n"
    "                   [--connections-per-address N]\n"
    "                   [--default-thresholds LOW,HIGH,OPEN,CLOSE] [--log]\n"
    "                   [--misbehave MODE [--on KINDS] [--delay-ms N]]\n"
    "                   [--web-listen ADDR] [--web-port N] [--no-web] [--web-threads N]\n"
    "                   [--web-per-address N] [--web-host NAME,...] [--user-header NAME]\n"
    "                   [--chart-library DIR] [--public-url URL]\n"
    "                   [--alarm-hook COMMAND] [--hook-repeat S] [--hold-off KIND=S,...]\n"
    "                   [--failures N] [--default-interval S] [--max-pause S]\n"
    "                   [--forecast-window S]\n"
    "                   [--alarm-period S] [--no-alarms]\n"
    "       data-server [--database DB] thresholds LOCATION LOGGER SENSOR LOW HIGH OPEN CLOSE"
    " [MODE]\n"
    "       data-server [--database DB] interval LOCATION LOGGER SENSOR SECONDS|learn\n"
    "       data-server [--database DB] list oxygen|states|thresholds|refused [--location L]\n"
    "                   [--logger N] [--sensor N] [--from T] [--to T]\n"
    "       data-server [--database DB] accept-refused [--location L] [--logger N]\n"
    "                   [--sensor N] [--from T] [--to T]\n"
    "DB: a SQLite file (PATH or sqlite:PATH, default data-server.db) or a PostgreSQL\n"
    "connection (postgresql://USER@HOST:PORT/NAME, or postgresql:KEY=VALUE ...).\n"
    "The station port listens on 127.0.0.1 port 8888 and the web page on 127.0.0.1 port\n"
    "8080 unless told otherwise (0: a free port); the page answers to IP addresses,\n"
    "localhost and the --web-host names only. --user-header names the header in which a\n"
    "reverse proxy in front passes the user it authenticated; without it no header is\n"
    "trusted. --public-url is the page's address as people reach it (through a reverse\n"
    "proxy, say): the hook's page link; without it the link is the address and port the\n"
    "page listens on, and there is none when it listens on every address (0.0.0.0, ::).\n"
    "GET /metrics on the web port gives every sensor's latest values and alarms and the\n"
    "server's counts in the Prometheus text format. A web request must be whole within 10 s; "
    "--web-per-address bounds the\n"
    "connections open from one client address (default 32; 0: none, behind a reverse proxy,\n"
    "where every request comes from the proxy and the proxy bounds slow clients).\n"
    "The station port holds 256 connections, at most --connections-per-address of one\n"
    "client address (default 64; stations behind one gateway share its address); a\n"
    "connection must send its first byte within 2 s and its request within 10 s.\n"
    "Alarms: KIND is injection_no_effect (hold-off 900 s), low_oxygen (300),\n"
    "low_oxygen_forecast (300; the oxygen's trend over the last 30 to 60 minutes reaches the\n"
    "low level within --forecast-window seconds, default 1800), reading_failure (0;\n"
    "--failures in a row, default 3) or silent (0; more than 3 intervals without a\n"
    "record). --alarm-hook runs COMMAND with /bin/sh, the alarm as a JSON line on its\n"
    "standard input (the alarms of one evaluation a line each), when an alarm is raised and\n"
    "every --hook-repeat seconds (default 3600) while it is not acknowledged; 4 runs at once.\n"
    "--max-pause bounds a maintenance pause (default 86400 s).\n"
    "Several servers on one PostgreSQL database: only one may compute the alarms; give the\n"
    "others --no-alarms.\n"
    "MODE of --misbehave (for tests of the stations' side): close, status-line, reordered,\n"
    "three-numbers, two-pieces, slow, silent; KINDS: a comma list of last, configuration,\n"
    "oxygen, state (default all); --delay-ms for two-pieces and slow (default 1000).\n"
    "Refused records: a record PUT refused for its content, or for a time more than a day\n"
    "past the server's clock or before 2000, is kept apart with its request (list refused;\n"
    "--from/--to bound its latest arrival). accept-refused stores those whose request is a\n"
    "good record with an accepted time by the clock now (after the server's clock was put\n"
    "right, say), takes them out of the list and says how many.\n"
    "Thresholds: open and close drive injection (open at or below, close above), low and\n"
    "high are alarm levels; MODE of thresholds is the operation mode (default auto), which\n"
    "the station is sent but does not act on; a mode not known is refused with the modes.\n";

// The sorted but unconverted arguments. Option names keep their dashes as keys, so a lookup has to
// ask for "--port", not "port". An option that the chosen command does not look up is ignored
// without a message.
struct Parsed {
  std::vector<std::string> words;              // the command and its positional words
  std::map<std::string, std::string> options;  // --name value
  // Only presence counts: the readers test count(), so an entry holding false would still read as
  // set.
  std::map<std::string, bool> flags;           // --name
};

// An option belongs in exactly one of the two tables. A name that is read further down but stands
// in neither is refused by parse_args as unknown; one listed as a flag by mistake would leave its
// value behind as a positional word.
const char* const kValueOptions[] = {"--database",
                                     "--listen",
                                     "--port",
                                     "--misbehave",
                                     "--on",
                                     "--delay-ms",
                                     "--location",
                                     "--logger",
                                     "--sensor",
                                     "--from",
                                     "--to",
                                     "--default-thresholds",
                                     "--web-listen",
                                     "--web-port",
                                     "--web-threads",
                                     "--web-host",
                                     "--web-per-address",
                                     "--user-header",
                                     "--chart-library",
                                     "--public-url",
                                     "--alarm-hook",
                                     "--hook-repeat",
                                     "--hold-off",
                                     "--failures",
                                     "--default-interval",
                                     "--max-pause",
                                     "--forecast-window",
                                     "--alarm-period",
                                     "--connections-per-address"};
const char* const kFlagOptions[] = {"--log", "--help", "--no-web", "--no-alarms"};

bool is_one_of(const std::string& word, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (word == names[i]) {
      return true;
    }
  }
  return false;
}

// Sorts the words in a single pass and stops at the first bad one, after a message on err. When an
// option is given twice, the later value replaces the earlier one. A word with a single dash
// counts as positional, which lets a negative logger or sensor number such as -5 through to
// parse_key.
std::optional<Parsed> parse_args(const std::vector<std::string>& args, std::ostream& err) {
  Parsed parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (is_one_of(word, kValueOptions, std::size(kValueOptions))) {
      if (i + 1 >= args.size()) {
        err << "data-server: " << word << " needs a value\n";
        return std::nullopt;
      }
      // The next word is taken as the value whatever it looks like, so "--location --port" sets
      // the location to "--port". The increment keeps the loop from sorting that word a second
      // time.
      parsed.options[word] = args[++i];
    } else if (is_one_of(word, kFlagOptions, std::size(kFlagOptions))) {
      parsed.flags[word] = true;
    } else if (word.size() > 1 && word[0] == '-' && word[1] == '-') {
      err << "data-server: unknown option " << word << "\n";
      return std::nullopt;
    } else {
      parsed.words.push_back(word);
    }
  }
  return parsed;
}

// Accepts a text only when the whole of it is a decimal number that fits T. from_chars skips no
// blanks and takes no plus sign, so " 7", "+7" and "7x" all give nullopt, as does a number too
// large for T: 70000 as a uint16_t. A minus sign is read for signed types only.
template <typename T>
std::optional<T> parse_integer(const std::string& text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Needs at least four texts, in the order low, high, open, close; both callers make sure of that
// before the call. Each text is checked by itself first, then the four together with the mode,
// since a set of good numbers can still contradict one another.
std::optional<Thresholds> parse_levels(const std::vector<std::string>& texts, std::string mode,
                                       std::ostream& err) {
  double values[4];
  for (size_t i = 0; i < 4; ++i) {
    std::optional<double> value = parse_threshold_text(texts[i]);
    if (!value) {
      err << "data-server: threshold " << texts[i] << " is not a number from 0 to " << kThresholdMax
          << "\n";
      return std::nullopt;
    }
    values[i] = *value;
  }
  Thresholds thresholds{values[0], values[1], values[2], values[3], std::move(mode)};
  std::string problem = threshold_problem(thresholds);
  if (!problem.empty()) {
    err << "data-server: " << problem << "\n";
    return std::nullopt;
  }
  return thresholds;
}

// Empty parts in the middle are kept and a final comma adds none: "a,,b" gives three parts, "a,b,"
// gives two, and an empty text gives no parts at all.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    parts.push_back(part);
  }
  return parts;
}

// The page's address for the hook: public_url when given (with a final '/'), else the
// address the page listens on with its port, in brackets when IPv6; empty when it listens
// on every address, where no one address is the one people reach.
std::string page_address(const std::string& public_url, const std::string& listen, uint16_t port) {
  if (!public_url.empty()) {
    return public_url.back() == '/' ? public_url : public_url + "/";
  }
  if (listen.empty() || listen == "0.0.0.0" || listen == "::" || listen == "[::]") {
    return "";
  }
  bool ipv6 = listen.find(':') != std::string::npos && listen.front() != '[';
  return "http://" + (ipv6 ? "[" + listen + "]" : listen) + ":" + std::to_string(port) + "/";
}

// The location is taken as it stands; only the two numbers are checked, as whole 32-bit values, so
// "7.0" is refused.
std::optional<StationKey> parse_key(const std::string& location, const std::string& logger,
                                    const std::string& sensor, std::ostream& err) {
  std::optional<int32_t> logger_number = parse_integer<int32_t>(logger);
  std::optional<int32_t> sensor_number = parse_integer<int32_t>(sensor);
  if (!logger_number || !sensor_number) {
    err << "data-server: logger and sensor must be whole numbers\n";
    return std::nullopt;
  }
  return StationKey{location, *logger_number, *sensor_number};
}

// Options are all read and checked before anything is started, so a usage mistake returns with no
// port opened and no thread to stop. After that, the order of construction, starting and stopping
// matters; the reasons stand at the steps.
int serve(const Parsed& parsed, const std::string& database, std::ostream& out, std::ostream& err) {
  ServerOptions options;
  if (auto listen = parsed.options.find("--listen"); listen != parsed.options.end()) {
    options.listen_address = listen->second;
  }
  if (auto port = parsed.options.find("--port"); port != parsed.options.end()) {
    // Reading into a uint16_t is the range check itself: 65536 and -1 both fail to convert. 0
    // passes and leaves the choice of port to the system.
    std::optional<uint16_t> number = parse_integer<uint16_t>(port->second);
    if (!number) {
      err << "data-server: port must be 0 to 65535\n";
      return kExitUsage;
    }
    options.port = *number;
  }
  if (auto levels = parsed.options.find("--default-thresholds"); levels != parsed.options.end()) {
    std::vector<std::string> texts = split_commas(levels->second);
    if (texts.size() != 4) {
      err << "data-server: --default-thresholds needs LOW,HIGH,OPEN,CLOSE\n";
      return kExitUsage;
    }
    std::optional<Thresholds> thresholds = parse_levels(texts, "auto", err);
    if (!thresholds) {
      return kExitUsage;
    }
    options.default_thresholds = *thresholds;
  }
  if (auto mode = parsed.options.find("--misbehave"); mode != parsed.options.end()) {
    std::optional<Misbehaviour> misbehaviour = misbehaviour_from_name(mode->second);
    if (!misbehaviour) {
      err << "data-server: unknown misbehaviour " << mode->second << "\n";
      return kExitUsage;
    }
    options.misbehaviour.mode = *misbehaviour;
  }
  if (auto kinds = parsed.options.find("--on"); kinds != parsed.options.end()) {
    // One unknown name refuses the whole list. The kinds are collected even when --misbehave is
    // absent.
    for (const std::string& name : split_commas(kinds->second)) {
      std::optional<RequestKind> kind = request_kind_from_name(name);
      if (!kind) {
        err << "data-server: unknown request kind " << name << "\n";
        return kExitUsage;
      }
      options.misbehaviour.kinds.insert(*kind);
    }
  }
  if (auto delay = parsed.options.find("--delay-ms"); delay != parsed.options.end()) {
    std::optional<int> ms = parse_integer<int>(delay->second);
    if (!ms || *ms < 0) {
      err << "data-server: --delay-ms needs a number of milliseconds\n";
      return kExitUsage;
    }
    options.misbehaviour.delay_ms = *ms;
  }
  options.log_requests = parsed.flags.count("--log") != 0;

  WebOptions web;
  // The page and the alarms get the same default levels as the station port, so these copies have
  // to come after --default-thresholds was read. Made earlier, they would hold the built-in levels
  // while the stations were sent the given ones.
  web.default_thresholds = options.default_thresholds;
  web.chart_library = DATA_SERVER_CHART_LIBRARY;
  AlarmOptions alarm_options;
  alarm_options.default_thresholds = options.default_thresholds;
  int alarm_period = 5;
  bool serve_web = parsed.flags.count("--no-web") == 0;
  bool compute_alarms = parsed.flags.count("--no-alarms") == 0;
  std::string problem;
  // Reads one whole-number option into *target. An absent option is no error and leaves the
  // default standing. The value is read as 64 bits and held against the range before it is cast to
  // the target's own type, so the range given for an option must fit that type or the cast would
  // change the value.
  auto number_option = [&](const char* name, int64_t low, int64_t high, auto* target) {
    auto found = parsed.options.find(name);
    if (found == parsed.options.end()) {
      return true;
    }
    std::optional<int64_t> value = parse_integer<int64_t>(found->second);
    if (!value || *value < low || *value > high) {
      problem = std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
                std::to_string(high);
      return false;
    }
    *target = static_cast<std::remove_pointer_t<decltype(target)>>(*value);
    return true;
  };
  // The chain stops at the first option that fails, so problem holds the message for that one.
  // "--web-threads 1", for instance, yields "--web-threads needs a whole number from 2 to 256".
  if (!number_option("--web-port", 0, 65535, &web.port) ||
      !number_option("--web-threads", 2, 256, &web.threads) ||
      !number_option("--web-per-address", 0, 4096, &web.per_address) ||
      !number_option("--hook-repeat", 1, 7 * 86400, &alarm_options.hook_repeat) ||
      !number_option("--failures", 1, 1000, &alarm_options.failures_in_a_row) ||
      !number_option("--default-interval", 15, 65535, &alarm_options.default_interval) ||
      !number_option("--max-pause", 60, 30 * 86400, &alarm_options.max_pause) ||
      !number_option("--forecast-window", 60, kForecastHorizon, &alarm_options.forecast_window) ||
      !number_option("--alarm-period", 1, 3600, &alarm_period) ||
      !number_option("--connections-per-address", 1, 65536, &options.max_connections_per_address)) {
    err << "data-server: " << problem << "\n";
    return kExitUsage;
  }
  if (auto found = parsed.options.find("--web-listen"); found != parsed.options.end()) {
    web.listen_address = found->second;
  }
  if (auto found = parsed.options.find("--web-host"); found != parsed.options.end()) {
    web.host_names = split_commas(found->second);
  }
  if (auto found = parsed.options.find("--user-header"); found != parsed.options.end()) {
    web.user_header = found->second;
  }
  if (auto found = parsed.options.find("--chart-library"); found != parsed.options.end()) {
    web.chart_library = found->second;
  }
  std::string public_url;
  if (auto found = parsed.options.find("--public-url"); found != parsed.options.end()) {
    public_url = found->second;
    // rfind with position 0 can match only at the start, which makes it a prefix test. It is
    // case-sensitive.
    if (public_url.rfind("http://", 0) != 0 && public_url.rfind("https://", 0) != 0) {
      err << "data-server: --public-url needs an http:// or https:// address\n";
      return kExitUsage;
    }
  }
  if (auto found = parsed.options.find("--alarm-hook"); found != parsed.options.end()) {
    alarm_options.hook = found->second;
  }
  if (auto found = parsed.options.find("--hold-off"); found != parsed.options.end()) {
    for (const std::string& pair : split_commas(found->second)) {
      size_t equals = pair.find('=');
      // Without an equals sign the position is npos and substr returns the whole pair. "silent"
      // alone therefore names a good kind, and it is the -1 left in seconds that gets it refused.
      std::string kind = pair.substr(0, equals);
      // A missing or unreadable number reads as -1, which the range refuses. (Not an
      // std::optional tested and read in one condition: GCC 12 at -O3 takes that read for
      // one of an unset value.)
      int64_t seconds = -1;
      if (equals != std::string::npos) {
        seconds = parse_integer<int64_t>(pair.substr(equals + 1)).value_or(-1);
      }
      if (!is_alarm_kind(kind) || seconds < 0 || seconds > 7 * 86400) {
        err << "data-server: --hold-off needs KIND=SECONDS with a kind of ";
        for (size_t i = 0; i < alarm_kinds().size(); ++i) {
          err << (i == 0 ? "" : ", ") << alarm_kinds()[i];
        }
        err << "\n";
        return kExitUsage;
      }
      // A kind named twice keeps its last value, and kinds not named keep the hold-off they had.
      alarm_options.hold_off[kind] = seconds;
    }
  }

  // Every connection of the station port, every web thread's, and the database's files.
  std::string limit_warning;
  // The sum uses the thread count as set by --web-threads above: 16 threads add 32, and 64 more go
  // on top of the station connections. A limit that cannot be raised gives a warning only, and the
  // server goes on with what it has.
  raise_open_file_limit(options.max_connections + static_cast<uint64_t>(web.threads) * 2 + 64,
                        &limit_warning);
  if (!limit_warning.empty()) {
    err << "data-server: " << limit_warning << "\n";
  }

  DatabaseName name = parse_database_name(database);
  StorageFactory factory = storage_factory(name);
  StationServer server(options, factory);
  std::string error;
  if (!server.start(&error)) {
    err << "data-server: " << error << "\n";
    return kExitFailure;
  }
  // Prints the port the server reports rather than the option, since with --port 0 only the
  // started server knows it. std::endl flushes, so whoever waits for this line sees it although
  // the process goes on running.
  out << "data-server: station port " << options.listen_address << ":" << server.port()
      << ", database " << describe_database(name) << std::endl;
  // Declared after server and in this order on purpose. On an early return they are destroyed in
  // reverse, so the web server goes before the alarms it points to, and both go before the station
  // server whose counters it reads.
  std::unique_ptr<AlarmMonitor> alarms;
  std::unique_ptr<WebServer> web_server;
  if (compute_alarms) {
    alarms = std::make_unique<AlarmMonitor>(alarm_options, factory);
    if (!alarms->open(&error)) {
      err << "data-server: " << error << "\n";
      return kExitFailure;
    }
  }
  if (serve_web) {
    // The callback holds a reference to the local server, and the web server a bare pointer to the
    // alarms, null with --no-alarms. Neither owns what it refers to, so both objects have to
    // outlive the web server.
    web.station_counters = [&server] { return server.counters(); };
    web_server = std::make_unique<WebServer>(web, factory, alarms.get());
    if (!web_server->start(&error)) {
      err << "data-server: " << error << "\n";
      return kExitFailure;
    }
    out << "data-server: web page http://" << web.listen_address << ":" << web_server->port() << "/"
        << std::endl;
    // Missing charts do not stop the server: the pages still work without them, so this is a
    // message and not an exit.
    if (!web_server->has_chart_library()) {
      err << "data-server: chart library not found in " << web.chart_library
          << " (--chart-library DIR): the pages show no charts\n";
    }
  }
  // The alarms were opened before the web server was given their pointer, but they are started
  // only here, once the link is known. With --no-web there is no web_server to ask for a port, and
  // the link stays empty even if --public-url was given.
  if (alarms) {
    // Known once the page listens: the port it was given when told 0.
    std::string link =
        serve_web ? page_address(public_url, web.listen_address, web_server->port()) : "";
    if (serve_web && link.empty()) {
      err << "data-server: the page listens on every address: give --public-url for the "
             "hook's page link\n";
    }
    alarms->set_page_address(link);
    // The option is in seconds and start takes milliseconds; the upper limit of 3600 gives
    // 3600000, well within an int.
    alarms->start(alarm_period * 1000);
  }
  // sigwait needs SIGINT and SIGTERM blocked beforehand in every thread, or a signal may take its
  // default action and end the process without the stops below. This function does not block them:
  // its caller must do so before any thread starts, since new threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // The page is stopped first because its requests can reach both the alarms and the station
  // server's counters; the station port goes last.
  if (web_server) {
    web_server->stop();
  }
  if (alarms) {
    alarms->stop();
  }
  server.stop();
  out << "data-server: stopped" << std::endl;
  return kExitOk;
}

int set_thresholds(const Parsed& parsed, const std::string& database, std::ostream& err) {
  const std::vector<std::string>& w = parsed.words;
  // The command itself is w[0], so eight words are the command, three for the key and four levels;
  // a ninth is the mode.
  if (w.size() != 8 && w.size() != 9) {
    err << kUsage;
    return kExitUsage;
  }
  std::optional<StationKey> key = parse_key(w[1], w[2], w[3], err);
  if (!key) {
    return kExitUsage;
  }
  std::optional<Thresholds> thresholds =
      parse_levels({w[4], w[5], w[6], w[7]}, w.size() == 9 ? w[8] : "auto", err);
  if (!thresholds) {
    return kExitUsage;
  }
  std::unique_ptr<Storage> storage = storage_factory(parse_database_name(database))();
  // The unit and the flow rate are set on the page; new levels keep them.
  if (std::optional<Thresholds> kept = storage->thresholds(*key)) {
    // Thresholds made from the command line carry no unit or flow rate of their own. Without this
    // copy, setting new levels would overwrite what was chosen on the page. A sensor with nothing
    // stored skips it and gets the struct's defaults.
    thresholds->unit = kept->unit;
    thresholds->flow_rate = kept->flow_rate;
  }
  storage->set_thresholds(*key, *thresholds, static_cast<int64_t>(std::time(nullptr)));
  return kExitOk;
}

int set_interval(const Parsed& parsed, const std::string& database, std::ostream& err) {
  const std::vector<std::string>& w = parsed.words;
  if (w.size() != 5) {
    err << kUsage;
    return kExitUsage;
  }
  std::optional<StationKey> key = parse_key(w[1], w[2], w[3], err);
  if (!key) {
    return kExitUsage;
  }
  std::optional<int64_t> seconds;
  // "learn" leaves seconds unset, and that unset value is what the storage is given in place of a
  // fixed interval. The range for a number is the same as for --default-interval; change the two
  // together.
  if (w[4] != "learn") {
    seconds = parse_integer<int64_t>(w[4]);
    if (!seconds || *seconds < 15 || *seconds > 65535) {
      err << "data-server: the interval is 15 to 65535 seconds, or learn\n";
      return kExitUsage;
    }
  }
  std::unique_ptr<Storage> storage = storage_factory(parse_database_name(database))();
  storage->set_interval(*key, seconds);
  return kExitOk;
}

// The listing filters (--location, --logger, --sensor, --from, --to) into *filter; false
// after a message on err when one is malformed.
bool parse_filter(const Parsed& parsed, ListFilter* out_filter, std::ostream& err) {
  // An option that is absent leaves its field as the caller set it, so a fresh ListFilter stays
  // unrestricted there. After a false return the filter may be half filled and is not to be used.
  ListFilter& filter = *out_filter;
  if (auto location = parsed.options.find("--location"); location != parsed.options.end()) {
    filter.location = location->second;
  }
  for (const char* name : {"--logger", "--sensor"}) {
    if (auto found = parsed.options.find(name); found != parsed.options.end()) {
      std::optional<int32_t> number = parse_integer<int32_t>(found->second);
      if (!number) {
        err << "data-server: " << name << " needs a whole number\n";
        return false;
      }
      (std::string(name) == "--logger" ? filter.logger : filter.sensor) = *number;
    }
  }
  for (const char* name : {"--from", "--to"}) {
    if (auto found = parsed.options.find(name); found != parsed.options.end()) {
      std::optional<int64_t> time = parse_integer<int64_t>(found->second);
      if (!time) {
        err << "data-server: " << name << " needs seconds since 1970\n";
        return false;
      }
      (std::string(name) == "--from" ? filter.from : filter.to) = *time;
    }
  }
  return true;
}

int list(const Parsed& parsed, const std::string& database, std::ostream& out, std::ostream& err) {
  if (parsed.words.size() != 2) {
    err << kUsage;
    return kExitUsage;
  }
  ListFilter filter;
  if (!parse_filter(parsed, &filter, err)) {
    return kExitUsage;
  }
  const std::string& what = parsed.words[1];
  // Checked before the storage is opened, so a mistyped kind never touches the database. The last
  // branch below also relies on it: whatever is not one of the first three can only be thresholds.
  if (what != "oxygen" && what != "states" && what != "thresholds" && what != "refused") {
    err << "data-server: list oxygen, states, thresholds or refused\n";
    return kExitUsage;
  }
  std::unique_ptr<Storage> storage = storage_factory(parse_database_name(database))();
  if (what == "oxygen") {
    list_oxygen_csv(*storage, filter, out);
  } else if (what == "states") {
    list_states_csv(*storage, filter, out);
  } else if (what == "refused") {
    list_refused_csv(*storage, filter, out);
  } else {
    list_thresholds_csv(*storage, filter, out);
  }
  return kExitOk;
}

// Stores the kept-apart records that match whose request parses as a good record with a time
// accepted at now, each with its first arrival as its arrival, and takes them out of the list.
// One that the sensor holds already with the same values is taken out as well.
int accept_refused(const Parsed& parsed, const std::string& database, std::ostream& out,
                   std::ostream& err) {
  if (parsed.words.size() != 1) {
    err << kUsage;
    return kExitUsage;
  }
  ListFilter filter;
  if (!parse_filter(parsed, &filter, err)) {
    return kExitUsage;
  }
  std::unique_ptr<Storage> storage = storage_factory(parse_database_name(database))();
  // The matching records are gathered in full before any is changed, because the loop below
  // removes entries from the very list that is being read here.
  std::vector<RefusedRecord> refused;
  storage->list_refused(filter, [&](const RefusedRecord& record) { refused.push_back(record); });
  // Read once, so that all records in this run are judged against the same moment.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t taken = 0;
  int64_t already = 0;
  for (const RefusedRecord& entry : refused) {
    std::string error;
    std::optional<Request> request = parse_request(entry.raw, &error);
    const char* cause = nullptr;
    // The kept request is parsed anew, and the order of the tests matters: request may be read
    // only once it is known to be set. The cause is required by record_time_problem but not used;
    // an entry that fails simply stays in the list.
    if (!request || request->kind != RequestKind::kOxygen ||
        !record_time_problem(request->record.time, now, &cause).empty()) {
      continue;
    }
    OxygenRecord record = request->record;
    record.received_at = entry.first_at;
    // When the storage does not take the record, the stored values decide: the same ones make the
    // entry superfluous, while different ones leave it in the list for a person to look at.
    if (storage->add_oxygen(record)) {
      ++taken;
    } else {
      if (!same_as_stored(*storage, record)) {
        continue;
      }
      ++already;
    }
    // Removal comes after storing. If the run breaks off between the two, the entry is still
    // listed, and a later run can find it the same as stored and take it out; the other way round
    // the record would be lost.
    storage->remove_refused(entry.id);
  }
  // What is left is computed rather than counted: of 10 matching records with 6 stored and 1 there
  // already, 3 are left refused.
  out << "accept-refused: " << taken << " stored, " << already << " there already, "
      << (static_cast<int64_t>(refused.size()) - taken - already) << " left refused\n";
  return kExitOk;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<Parsed> parsed = parse_args(args, err);
  if (!parsed) {
    err << kUsage;
    return kExitUsage;
  }
  // Help is answered before the command word or the database is looked at, so it works beside an
  // unknown command too.
  if (parsed->flags.count("--help") != 0) {
    out << kUsage;
    return kExitOk;
  }
  std::string database = kDefaultDatabase;
  if (auto found = parsed->options.find("--database"); found != parsed->options.end()) {
    database = found->second;
  }
  // With no positional word the command is serve, so "data-server --port 9000" is enough to run
  // the server.
  std::string command = parsed->words.empty() ? "serve" : parsed->words[0];
  // The commands open their storage without handling its errors; a StorageError thrown in any of
  // them ends here as one line on err. In serve, the unwinding also destroys the servers already
  // started, in the order described there.
  try {
    if (command == "serve") {
      if (parsed->words.size() > 1) {
        err << kUsage;
        return kExitUsage;
      }
      return serve(*parsed, database, out, err);
    }
    if (command == "thresholds") {
      return set_thresholds(*parsed, database, err);
    }
    if (command == "interval") {
      return set_interval(*parsed, database, err);
    }
    if (command == "list") {
      return list(*parsed, database, out, err);
    }
    if (command == "accept-refused") {
      return accept_refused(*parsed, database, out, err);
    }
  } catch (const StorageError& failure) {
    err << "data-server: " << failure.what() << "\n";
    return kExitFailure;
  }
  // Reached only when no command above matched, since every branch returns.
  err << "data-server: unknown command " << command << "\n" << kUsage;
  return kExitUsage;
}

}  // namespace data_server
