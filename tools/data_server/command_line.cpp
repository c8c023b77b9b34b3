#include "tools/data_server/command_line.hpp"

#include <signal.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>

#include "tools/data_server/listing.hpp"
#include "tools/data_server/sqlite_storage.hpp"
#include "tools/data_server/station_server.hpp"

namespace data_server {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Thresholds are mg/l or percent saturation: anything outside is a typing error.
constexpr double kThresholdMax = 1000.0;

constexpr const char kUsage[] =
    "usage: data-server [--database PATH] [serve] [--listen ADDR] [--port N]\n"
    "                   [--default-thresholds LOW,HIGH,OPEN,CLOSE] [--log]\n"
    "                   [--misbehave MODE [--on KINDS] [--delay-ms N]]\n"
    "       data-server [--database PATH] thresholds LOCATION LOGGER SENSOR LOW HIGH OPEN CLOSE"
    " [MODE]\n"
    "       data-server [--database PATH] list oxygen|states|thresholds [--location L]\n"
    "                   [--logger N] [--sensor N] [--from T] [--to T]\n"
    "The station port listens on 127.0.0.1 port 8888 unless told otherwise; the database\n"
    "is data-server.db in the working directory unless told otherwise.\n"
    "MODE of --misbehave (for tests of the stations' side): close, status-line, reordered,\n"
    "three-numbers, two-pieces, slow, silent; KINDS: a comma list of last, configuration,\n"
    "oxygen, state (default all); --delay-ms for two-pieces and slow (default 1000).\n"
    "Thresholds: open and close drive injection (open at or below, close above), low and\n"
    "high are alarm levels; MODE of thresholds is the operation mode text (default auto).\n";

struct Parsed {
  std::vector<std::string> words;              // the command and its positional words
  std::map<std::string, std::string> options;  // --name value
  std::map<std::string, bool> flags;           // --name
};

const char* const kValueOptions[] = {
    "--database", "--listen", "--port",   "--misbehave", "--on", "--delay-ms",
    "--location", "--logger", "--sensor", "--from",      "--to", "--default-thresholds"};
const char* const kFlagOptions[] = {"--log", "--help"};

bool is_one_of(const std::string& word, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (word == names[i]) {
      return true;
    }
  }
  return false;
}

std::optional<Parsed> parse_args(const std::vector<std::string>& args, std::ostream& err) {
  Parsed parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (is_one_of(word, kValueOptions, std::size(kValueOptions))) {
      if (i + 1 >= args.size()) {
        err << "data-server: " << word << " needs a value\n";
        return std::nullopt;
      }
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

template <typename T>
std::optional<T> parse_integer(const std::string& text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> parse_level(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0 || value > kThresholdMax) {
    return std::nullopt;
  }
  return value;
}

// Checks a set of thresholds; an empty text when they are usable.
std::string threshold_problem(const Thresholds& t) {
  if (!(t.open < t.close)) {
    return "open must be below close (injection starts at open and stops above close)";
  }
  if (!(t.low <= t.high)) {
    return "low must not be above high";
  }
  if (!is_mode_text(t.mode)) {
    return "mode must be 1 to 32 letters, digits, '_' or '-'";
  }
  return "";
}

std::optional<Thresholds> parse_levels(const std::vector<std::string>& texts, std::string mode,
                                       std::ostream& err) {
  double values[4];
  for (size_t i = 0; i < 4; ++i) {
    std::optional<double> value = parse_level(texts[i]);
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

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    parts.push_back(part);
  }
  return parts;
}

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

int serve(const Parsed& parsed, const std::string& database, std::ostream& out, std::ostream& err) {
  ServerOptions options;
  if (auto listen = parsed.options.find("--listen"); listen != parsed.options.end()) {
    options.listen_address = listen->second;
  }
  if (auto port = parsed.options.find("--port"); port != parsed.options.end()) {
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

  StationServer server(options, [database] { return std::make_unique<SqliteStorage>(database); });
  std::string error;
  if (!server.start(&error)) {
    err << "data-server: " << error << "\n";
    return kExitFailure;
  }
  out << "data-server: station port " << options.listen_address << ":" << server.port()
      << ", database " << database << std::endl;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  out << "data-server: stopped" << std::endl;
  return kExitOk;
}

int set_thresholds(const Parsed& parsed, const std::string& database, std::ostream& err) {
  const std::vector<std::string>& w = parsed.words;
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
  SqliteStorage storage(database);
  storage.set_thresholds(*key, *thresholds, static_cast<int64_t>(std::time(nullptr)));
  return kExitOk;
}

int list(const Parsed& parsed, const std::string& database, std::ostream& out, std::ostream& err) {
  if (parsed.words.size() != 2) {
    err << kUsage;
    return kExitUsage;
  }
  ListFilter filter;
  if (auto location = parsed.options.find("--location"); location != parsed.options.end()) {
    filter.location = location->second;
  }
  for (const char* name : {"--logger", "--sensor"}) {
    if (auto found = parsed.options.find(name); found != parsed.options.end()) {
      std::optional<int32_t> number = parse_integer<int32_t>(found->second);
      if (!number) {
        err << "data-server: " << name << " needs a whole number\n";
        return kExitUsage;
      }
      (std::string(name) == "--logger" ? filter.logger : filter.sensor) = *number;
    }
  }
  for (const char* name : {"--from", "--to"}) {
    if (auto found = parsed.options.find(name); found != parsed.options.end()) {
      std::optional<int64_t> time = parse_integer<int64_t>(found->second);
      if (!time) {
        err << "data-server: " << name << " needs seconds since 1970\n";
        return kExitUsage;
      }
      (std::string(name) == "--from" ? filter.from : filter.to) = *time;
    }
  }
  SqliteStorage storage(database);
  const std::string& what = parsed.words[1];
  if (what == "oxygen") {
    list_oxygen_csv(storage, filter, out);
  } else if (what == "states") {
    list_states_csv(storage, filter, out);
  } else if (what == "thresholds") {
    list_thresholds_csv(storage, filter, out);
  } else {
    err << "data-server: list oxygen, states or thresholds\n";
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<Parsed> parsed = parse_args(args, err);
  if (!parsed) {
    err << kUsage;
    return kExitUsage;
  }
  if (parsed->flags.count("--help") != 0) {
    out << kUsage;
    return kExitOk;
  }
  std::string database = kDefaultDatabase;
  if (auto found = parsed->options.find("--database"); found != parsed->options.end()) {
    database = found->second;
  }
  std::string command = parsed->words.empty() ? "serve" : parsed->words[0];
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
    if (command == "list") {
      return list(*parsed, database, out, err);
    }
  } catch (const StorageError& failure) {
    err << "data-server: " << failure.what() << "\n";
    return kExitFailure;
  }
  err << "data-server: unknown command " << command << "\n" << kUsage;
  return kExitUsage;
}

}  // namespace data_server
