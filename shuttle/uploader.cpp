// shuttle's command line and main loop.
//
// The data file is the daemon's: it appends one record line per transmission attempt with
// a single write, so a line may be seen before its line feed; the reader keeps the partial
// line and completes it with the bytes that follow. Carriage returns are ignored anywhere,
// a line keeps its first 255 characters.
#include "shuttle/uploader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "settings/configuration_file.hpp"
#include "shuttle/shuttle_build.hpp"
#include "support/decimal.hpp"

namespace shuttle {

namespace {

constexpr const char UPLOADER_OPTIONS[] = "veh:Vp:c:";
// The data server is expected on the same machine unless -h says otherwise.
constexpr const char UPLOADER_DEFAULT_HOST[] = "127.0.0.1";
constexpr uint16_t UPLOADER_DEFAULT_PORT = 8888;
constexpr int UPLOADER_NAME_MIN = 6;
constexpr unsigned UPLOADER_END_WAIT_S = 1;     // poll of the data file at its end
constexpr unsigned UPLOADER_RETRY_WAIT_S = 10;  // pause between two passes
// The thresholds a server may set: mg/l or % saturation, so anything above is a typing
// error; the farm page keeps the same bounds.
constexpr float UPLOADER_THRESHOLD_MIN = 0.0f;
constexpr float UPLOADER_THRESHOLD_MAX = 1000.0f;
// The largest difference between two thresholds that counts as the same value.
constexpr double UPLOADER_THRESHOLD_TOLERANCE = 0.001;
// The longest state name, for the check that a name's requests fit.
constexpr const char UPLOADER_LONGEST_STATE[] = "injection_manual_on";

int uploader_verbose = 0;      // each -v adds 1; progress lines when not 0
int uploader_exit_at_end = 0;  // each -e adds 1; stop at the end of the file or an error
const char* uploader_host = UPLOADER_DEFAULT_HOST;
uint16_t uploader_port = UPLOADER_DEFAULT_PORT;
const char* uploader_config_path = build_config_path;

// The data file is read in blocks: a backlog of thousands of lines then costs a few reads.
char uploader_block[4096];
// The current line: at most UPLOAD_TEXT_MAX characters and the NUL.
char uploader_line[UPLOAD_TEXT_MAX + 1];
int uploader_line_length = 0;

// stdout goes to a pipe or a log file on the board: line buffering keeps the progress lines
// in step with the messages on standard error. A buffer of its own spares stdio the heap.
char uploader_stdout_buffer[BUFSIZ];

bool uploader_is_space(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// The state number of a record's state word: a plain decimal 0 to 4; -1 for anything else.
int uploader_state_number(const char* word) {
  if (word[0] < '0' || word[0] > '9' || word[1] != '\0') {
    return -1;
  }
  int state = word[0] - '0';
  return state < SERVER_STATE_COUNT ? state : -1;
}

void uploader_sleep(unsigned seconds) {
  timespec rest = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Copies at most UPLOAD_TEXT_MAX characters of [from, to) into out.
void uploader_copy_part(const char* from, const char* to, char* out) {
  size_t length = static_cast<size_t>(to - from);
  if (length > UPLOAD_TEXT_MAX) {
    length = UPLOAD_TEXT_MAX;
  }
  memcpy(out, from, length);
  out[length] = '\0';
}

// Sends one complete record line (NUL-ended; its words are cut apart in place) when its
// time is after last: the oxygen request, the injection state request when the line has a
// state word with a name, then the configuration request, whose thresholds are applied.
// Lines without a time, not after last, with fewer than six words or too long for a request
// are skipped. 0 to go on, -1 when an exchange failed or the server answered the record or
// its state with an error, and the pass is over.
int uploader_handle_line(char* line, long last, const UploadFileName* parts,
                         const ServerAddress* address, StationConfig* config);

int uploader_handle_line(char* line, long last, const UploadFileName* parts,
                         const ServerAddress* address, StationConfig* config) {
  if (uploader_verbose != 0) {
    printf("Input: %s\n", line);
  }
  char* position = line;
  char* time_word = next_word(&position);
  if (time_word == nullptr) {
    return 0;
  }
  int time = decimal_read_int(time_word);
  if (time <= last) {
    if (uploader_verbose != 0) {
      printf("Old measurement %s <= %li\n", time_word, last);
    }
    return 0;
  }
  ServerRecordWords words = {time_word, nullptr, nullptr, nullptr, nullptr, nullptr};
  words.oxygen = next_word(&position);
  words.temperature = next_word(&position);
  words.depth = next_word(&position);
  words.salinity = next_word(&position);
  words.status = next_word(&position);
  if (words.status == nullptr) {
    fprintf(stderr, "Record %s has too few words, skipped\n", time_word);
    return 0;
  }
  char* state_word = next_word(&position);

  char request[SERVER_BUFFER_SIZE];
  if (server_format_oxygen(request, parts->location, parts->logger, parts->sensor, &words) < 0) {
    fprintf(stderr, "Record %s too long for a request, skipped\n", time_word);
    return 0;
  }
  if (server_put(address, request) < 0) {
    return -1;
  }
  if (state_word != nullptr) {
    int state = uploader_state_number(state_word);
    const char* name = server_state_name(state);
    if (name == nullptr) {
      fprintf(stderr, "Record %s: injection state %s has no name, not sent\n", time_word,
              state_word);
    } else {
      if (uploader_verbose != 0) {
        printf("injection_state:%s (%d)\n", name, state);
      }
      // Fits: uploader_name_fits checked the longest name at the start.
      server_format_state(request, parts->location, parts->logger, parts->sensor, name);
      // An error answer ends the pass as for the record: nothing more goes to a server that
      // cannot keep it. When the server kept the record, its time is no longer after the
      // server's last time and this state is not sent again.
      if (server_put(address, request) < 0) {
        return -1;
      }
    }
  }
  ServerThresholds thresholds;
  if (server_get_configuration(address, parts->location, parts->logger, parts->sensor,
                               &thresholds) == 0) {
    uploader_apply_thresholds(&thresholds, config, uploader_config_path);
  }
  return 0;
}

}  // namespace

int uploader_take_block(const char* bytes, size_t count, long last, const UploadFileName* parts,
                        const ServerAddress* address, StationConfig* config) {
  for (size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      uploader_line[uploader_line_length] = '\0';
      uploader_line_length = 0;
      if (uploader_handle_line(uploader_line, last, parts, address, config) < 0) {
        return -1;
      }
      continue;
    }
    if (uploader_line_length < UPLOAD_TEXT_MAX) {
      uploader_line[uploader_line_length++] = c;
    } else {
      printf("Line too long, truncating.\n");
    }
  }
  return 0;
}

namespace {

// 1 when the option parse already decided the exit (usage, -V), with *status set.
int uploader_parse_options(int argc, char** argv, const char** file_name, int* status) {
  int option;
  while ((option = getopt(argc, argv, UPLOADER_OPTIONS)) != -1) {
    switch (option) {
      case 'v':
        ++uploader_verbose;
        break;
      case 'e':
        ++uploader_exit_at_end;
        break;
      case 'V':
        printf("%s\n", build_revision);
        *status = 0;
        return 1;
      case 'h':
        uploader_host = optarg;
        break;
      case 'p':
        // The port's low 16 bits: 65536 + 8888 is port 8888.
        uploader_port = static_cast<uint16_t>(decimal_read_low_bits(optarg));
        break;
      case 'c':
        uploader_config_path = optarg;
        break;
      default:
        print_usage(argv[0]);
        *status = 0;
        return 1;
    }
  }
  if (optind >= argc) {
    print_usage(argv[0]);
    *status = 0;
    return 1;
  }
  *file_name = argv[optind];
  return 0;
}

}  // namespace

int uploader_parse_name(const char* name, UploadFileName* parts) {
  size_t length = strlen(name);
  if (length < static_cast<size_t>(UPLOADER_NAME_MIN)) {
    fprintf(stderr, "Filename too short to be valid\n");
    return -1;
  }
  // The last three underscores, found from the end: underscores in the location are its own.
  const char* underscore[3] = {nullptr, nullptr, nullptr};
  int found = 0;
  for (const char* p = name + length; p > name && found < 3;) {
    --p;
    if (*p == '_') {
      underscore[found++] = p;
    }
  }
  if (found < 3) {
    fprintf(stderr, "Filename does not have enough '_'s\n");
    return -1;
  }
  uploader_copy_part(name, underscore[2], parts->location);
  uploader_copy_part(underscore[2] + 1, underscore[1], parts->type);
  parts->logger = decimal_read_int(underscore[1] + 1);
  parts->sensor = decimal_read_int(underscore[0] + 1);
  return 0;
}

int uploader_name_fits(const UploadFileName* parts) {
  char request[SERVER_BUFFER_SIZE];
  const ServerRecordWords no_words = {"", "", "", "", "", ""};
  if (server_format_last(request, parts->location, parts->type, parts->logger, parts->sensor) < 0 ||
      server_format_configuration(request, parts->location, parts->logger, parts->sensor) < 0 ||
      server_format_oxygen(request, parts->location, parts->logger, parts->sensor, &no_words) < 0 ||
      server_format_state(request, parts->location, parts->logger, parts->sensor,
                          UPLOADER_LONGEST_STATE) < 0) {
    return -1;
  }
  return 0;
}

int uploader_apply_thresholds(const ServerThresholds* thresholds, StationConfig* config,
                              const char* path) {
  // A NaN limit would fail every comparison of the injection controller and freeze the
  // valve where it stands.
  if (!std::isfinite(thresholds->open) || !std::isfinite(thresholds->close)) {
    fprintf(stderr, "Thresholds from the server are not numbers, ignored\n");
    return 0;
  }
  // An open threshold below zero would never start injection, one at or above close would
  // leave the valve no level at which it may close.
  if (!(thresholds->open >= UPLOADER_THRESHOLD_MIN && thresholds->open < thresholds->close &&
        thresholds->close <= UPLOADER_THRESHOLD_MAX)) {
    fprintf(stderr, "Thresholds from the server out of range (open %.2f, close %.2f), ignored\n",
            static_cast<double>(thresholds->open), static_cast<double>(thresholds->close));
    return 0;
  }
  SensorSettings& sensor = config->sensor[0];
  if (float_near(thresholds->open, sensor.oxygen_low) != 0 &&
      float_near(thresholds->close, sensor.oxygen_high) != 0) {
    return 0;
  }
  const SensorSettings before = sensor;
  sensor.oxygen_low = thresholds->open;
  sensor.oxygen_high = thresholds->close;
  if (config_file_write(path, config) == 0) {
    sensor = before;
    return 0;
  }
  return 1;
}

int uploader_main(int argc, char** argv) {
  setvbuf(stdout, uploader_stdout_buffer, _IOLBF, sizeof uploader_stdout_buffer);
  const char* file_name = nullptr;
  int status = 0;
  if (uploader_parse_options(argc, argv, &file_name, &status) != 0) {
    return status;
  }
  server_set_verbose(uploader_verbose);
  if (uploader_verbose != 0) {
    printf("Host name: %s\n", uploader_host);
    printf("Port: %i\n", static_cast<int>(uploader_port));
    printf("Filename: %s\n", file_name);
    printf("Configuration file: %s\n", uploader_config_path);
  }
  // The daemon starts from these values too: a key that the file lacks is then written back
  // with the value the daemon runs with, not with 0.
  settings_set_defaults();
  if (config_file_read(uploader_config_path, &station_config) == 0) {
    fprintf(stderr, "Error reading configuration file %s\n", uploader_config_path);
    return 1;
  }
  static UploadFileName parts;
  if (uploader_parse_name(file_name, &parts) != 0) {
    fprintf(stderr, "Error parsing filename %s\n", file_name);
    return 1;
  }
  if (uploader_name_fits(&parts) != 0) {
    fprintf(stderr, "Location %s too long for the server's requests\n", parts.location);
    fprintf(stderr, "Error parsing filename %s\n", file_name);
    return 1;
  }
  for (;;) {
    ServerAddress address;
    if (server_resolve(uploader_host, uploader_port, &address) == 0) {
      status = upload_file(file_name, &parts, &address, &station_config);
      if (status != 0) {
        return status;
      }
    }
    if (uploader_exit_at_end != 0) {
      return 0;
    }
    if (uploader_verbose != 0) {
      printf("Retrying in 10 seconds...\n");
    }
    uploader_sleep(UPLOADER_RETRY_WAIT_S);
  }
}

}  // namespace shuttle

// The operations by their own names, over the uploader's state and helpers above.

char* next_word(char** position) {
  char* p = *position;
  while (*p != '\0' && shuttle::uploader_is_space(*p)) {
    ++p;
  }
  if (*p == '\0') {
    *position = p;
    return nullptr;
  }
  char* word = p;
  while (*p != '\0' && !shuttle::uploader_is_space(*p)) {
    ++p;
  }
  if (*p != '\0') {
    *p++ = '\0';
  }
  *position = p;
  return word;
}

int float_near(float a, float b) {
  double da = static_cast<double>(a);
  double db = static_cast<double>(b);
  return db - shuttle::UPLOADER_THRESHOLD_TOLERANCE <= da &&
                 da <= db + shuttle::UPLOADER_THRESHOLD_TOLERANCE
             ? 1
             : 0;
}

int upload_file(const char* name, const shuttle::UploadFileName* parts,
                const shuttle::ServerAddress* address, StationConfig* config) {
  if (shuttle::uploader_verbose != 0) {
    printf("Location: %s\n", parts->location);
    printf("Type: %s\n", parts->type);
    printf("Logger: %i\n", parts->logger);
    printf("Sensor: %i\n", parts->sensor);
  }
  long last = server_get_last(address, parts->location, parts->type, parts->logger, parts->sensor);
  if (last < 0) {
    fprintf(stderr, "Error getting last unixtime\n");
    return 0;
  }
  if (shuttle::uploader_verbose != 0) {
    printf("Last Unixtime: %li\n", last);
  }
  int fd = open(name, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "Unable to open input file %s\n", name);
    return 1;
  }
  shuttle::uploader_line_length = 0;
  for (;;) {
    ssize_t count = read(fd, shuttle::uploader_block, sizeof shuttle::uploader_block);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      perror("Reading from file");
      break;
    }
    if (count == 0) {
      if (shuttle::uploader_exit_at_end != 0) {
        break;
      }
      if (shuttle::uploader_verbose != 0) {
        printf("Waiting...\n");
      }
      shuttle::uploader_sleep(shuttle::UPLOADER_END_WAIT_S);
      continue;
    }
    if (shuttle::uploader_take_block(shuttle::uploader_block, static_cast<size_t>(count), last,
                                     parts, address, config) < 0) {
      break;
    }
  }
  close(fd);
  return 0;
}

void print_usage(const char* program) {
  printf("Usage: %s [-vV] [-h host] [-p port] filename\n", program);
  printf("Options are:\n");
  printf("  -v      Increase verbosity\n");
  printf("  -e      Exit at the end of file or on errors\n");
  printf("  -V      Print version\n");
  printf("  -h host Specify the host to connect to (default %s)\n", shuttle::UPLOADER_DEFAULT_HOST);
  printf("  -p port Specify the port of the socket listening in the host (default %u)\n",
         static_cast<unsigned>(shuttle::UPLOADER_DEFAULT_PORT));
  printf("  -c file Specify the configuration file to use (default %s)\n",
         shuttle::build_config_path);
}
