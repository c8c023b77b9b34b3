// shuttle's command line and main loop.
//
// The data files are the daemon's, one per sensor: it appends one record line per
// transmission attempt with a single write, so a line may be seen before its line feed; the
// reader keeps the partial line and completes it with the bytes that follow. Carriage
// returns are ignored anywhere, a line keeps its first 255 characters.
//
// When an append would take a file past its bound, the daemon renames it to "<name>.1"
// (replacing the older one) and starts "<name>" again. Every pass therefore reads
// "<name>.1" before "<name>", and at the end of a generation goes on with the next one:
// generations are known by device and inode, so none is read twice in a pass and one that
// was renamed while the one before it was read is read next. A rename is atomic, so no
// generation is seen cut.
//
// One process follows every file given. Each has a pass of its own (last time, generation,
// line); the files take turns, one block each, and the program waits only when none has
// anything to do: 1 s when a file is at its end, else until the next pass is due.
#include "shuttle/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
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

// The older generation of a data file is its name with this behind it.
constexpr const char UPLOADER_OLDER_SUFFIX[] = ".1";
constexpr long long UPLOADER_MS_PER_S = 1000;

// Where a file's pass stands.
enum class UploadPhase {
  Due,      // the next pass starts at start_at_ms
  Reading,  // a generation is open and read on
  Over,     // with -e: the pass has ended and no other follows
};

// One generation of a data file: the open descriptor and the file's identity. fd -1: none.
struct UploadGeneration {
  int fd;
  dev_t device;
  ino_t inode;
};

// One data file followed by the program, and its pass.
struct UploadFile {
  const char* name;           // as given on the command line
  char older_name[PATH_MAX];  // name and ".1"
  UploadFileName parts;       // the request parts of the name
  UploadPhase phase;
  long long start_at_ms;     // monotonic time at which the next pass starts
  ServerAddress address;     // resolved at the pass's start
  long last;                 // the server's last time of the sensor, at the pass's start
  UploadGeneration current;  // the generation being read
  // The generation read before the current one in this pass. It stays open so that its
  // inode number cannot go to a newer generation while the pass still compares with it.
  UploadGeneration previous;
  UploadLine line;
  int open_failure_said;  // "Unable to open input file" said since the last open
  int rotated_said;       // a rotated-away span was said: the one below
  long rotated_from;
  long rotated_to;
};

int uploader_verbose = 0;      // each -v adds 1; progress lines when not 0
int uploader_exit_at_end = 0;  // each -e adds 1; stop at the end of the files or an error
const char* uploader_host = UPLOADER_DEFAULT_HOST;
uint16_t uploader_port = UPLOADER_DEFAULT_PORT;
const char* uploader_config_path = build_config_path;

// The files of the command line, in its order.
UploadFile uploader_files[UPLOADER_FILES_MAX];
int uploader_file_count = 0;

// The settings record's start values: every reading of the configuration file starts from
// them, so that a key the file lacks is written back with the value the daemon runs with.
StationConfig uploader_start_values;
int uploader_config_unreadable_said = 0;  // said since the file was last read
int uploader_no_place_said = 0;           // a sensor outside 0 to 3 was said

// The data files are read in blocks: a backlog of thousands of lines then costs a few reads.
char uploader_block[4096];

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

// 0 when the configuration file at path opens for reading as a regular file, else -1:
// checked before each reading, so that a file that cannot be read is said once by shuttle
// and not at every record by the reader.
int uploader_config_readable(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat status;
  int result = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? 0 : -1;
  close(fd);
  return result;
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
                         const ServerAddress* address) {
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
    uploader_apply_thresholds(&thresholds, parts->sensor, uploader_config_path);
  }
  return 0;
}

}  // namespace

int uploader_take_block(const char* bytes, size_t count, UploadLine* line, long last,
                        const UploadFileName* parts, const ServerAddress* address) {
  for (size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      line->text[line->length] = '\0';
      line->length = 0;
      if (uploader_handle_line(line->text, last, parts, address) < 0) {
        return -1;
      }
      continue;
    }
    if (line->length < UPLOAD_TEXT_MAX) {
      line->text[line->length++] = c;
    } else {
      printf("Line too long, truncating.\n");
    }
  }
  return 0;
}

namespace {

// 1 when the option parse already decided the exit (usage, -V), with *status set.
// The file names are argv[*first] to argv[argc - 1].
int uploader_parse_options(int argc, char** argv, int* first, int* status) {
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
  *first = optind;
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

int uploader_apply_thresholds(const ServerThresholds* thresholds, int sensor, const char* path) {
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
  if (sensor < 0 || sensor >= SETTINGS_SENSOR_COUNT) {
    if (uploader_no_place_said == 0) {
      fprintf(stderr, "Sensor %d has no thresholds in the configuration file, not written\n",
              sensor);
      uploader_no_place_said = 1;
    }
    return 0;
  }
  // The file as it stands now, not as it stood at start: a hand edit, another sensor's new
  // thresholds or a new valve type made since then are written back as they are.
  StationConfig file = uploader_start_values;
  if (uploader_config_readable(path) != 0 || config_file_read(path, &file) == 0) {
    if (uploader_config_unreadable_said == 0) {
      fprintf(stderr, "Configuration file %s cannot be read, thresholds not written\n", path);
      uploader_config_unreadable_said = 1;
    }
    return 0;
  }
  uploader_config_unreadable_said = 0;
  SensorSettings& limits = file.sensor[sensor];
  int open_differs = float_near(thresholds->open, limits.oxygen_low) == 0 ? 1 : 0;
  int close_differs = float_near(thresholds->close, limits.oxygen_high) == 0 ? 1 : 0;
  if (open_differs == 0 && close_differs == 0) {
    return 0;
  }
  if (open_differs != 0) {
    limits.oxygen_low = thresholds->open;
  }
  if (close_differs != 0) {
    limits.oxygen_high = thresholds->close;
  }
  // A file that cannot be written keeps its old thresholds, so the next reply tries again.
  return config_file_write(path, &file) != 0 ? 1 : 0;
}

namespace {

long long uploader_now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * UPLOADER_MS_PER_S + now.tv_nsec / 1000000;
}

void uploader_sleep_ms(long long ms) {
  timespec rest = {static_cast<time_t>(ms / UPLOADER_MS_PER_S),
                   static_cast<long>(ms % UPLOADER_MS_PER_S) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

constexpr UploadGeneration UPLOADER_NO_GENERATION = {-1, 0, 0};

bool uploader_same_generation(const UploadGeneration& a, const UploadGeneration& b) {
  return a.fd >= 0 && b.fd >= 0 && a.device == b.device && a.inode == b.inode;
}

// Opens path as a generation; fd -1 when it cannot be opened (errno says why).
UploadGeneration uploader_open_generation(const char* path) {
  UploadGeneration generation = UPLOADER_NO_GENERATION;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return generation;
  }
  struct stat identity;
  if (fstat(fd, &identity) != 0) {
    close(fd);
    return generation;
  }
  generation.fd = fd;
  generation.device = identity.st_dev;
  generation.inode = identity.st_ino;
  return generation;
}

void uploader_close_generation(UploadGeneration* generation) {
  if (generation->fd >= 0) {
    close(generation->fd);
  }
  *generation = UPLOADER_NO_GENERATION;
}

// The generation to read after the current one: "<name>.1" when the pass has not read it,
// else "<name>" when it is a new file; fd -1 when neither is.
UploadGeneration uploader_next_generation(const UploadFile& file) {
  const char* const paths[] = {file.older_name, file.name};
  for (const char* path : paths) {
    UploadGeneration found = uploader_open_generation(path);
    if (found.fd < 0) {
      continue;
    }
    if (uploader_same_generation(found, file.current) ||
        uploader_same_generation(found, file.previous)) {
      close(found.fd);
      continue;
    }
    return found;
  }
  return UPLOADER_NO_GENERATION;
}

// The time of the generation's first record line (read without moving its position), or
// -1 when its first block holds no complete line with a time word.
long uploader_first_time(int fd) {
  char first[UPLOAD_TEXT_MAX + 1];
  ssize_t count;
  do {
    count = pread(fd, first, sizeof first - 1, 0);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    return -1;
  }
  first[count] = '\0';
  char* end = strchr(first, '\n');
  if (end == nullptr) {
    return -1;
  }
  *end = '\0';
  char* position = first;
  char* time_word = next_word(&position);
  return time_word == nullptr ? -1 : decimal_read_int(time_word);
}

// Records lost to rotation: the older generation starts after the server's last time
// while the server has records of the sensor (last 0 means it has none), so the
// generation before it went before it was sent. Said once for each span.
void uploader_check_rotated(UploadFile* file, int older_fd) {
  long first = uploader_first_time(older_fd);
  if (file->last <= 0 || first <= file->last) {
    return;
  }
  if (file->rotated_said != 0 && file->rotated_from == file->last && file->rotated_to == first) {
    return;
  }
  fprintf(stderr, "Records of %s from %li to %li were rotated away before they were sent\n",
          file->name, file->last, first);
  file->rotated_said = 1;
  file->rotated_from = file->last;
  file->rotated_to = first;
}

// Ends the file's pass: with -e for good, else the next starts after the pause.
void uploader_end_pass(UploadFile* file) {
  uploader_close_generation(&file->current);
  uploader_close_generation(&file->previous);
  file->line.length = 0;
  if (uploader_exit_at_end != 0) {
    file->phase = UploadPhase::Over;
    return;
  }
  if (uploader_verbose != 0) {
    printf("Retrying in 10 seconds...\n");
  }
  file->phase = UploadPhase::Due;
  file->start_at_ms = uploader_now_ms() + UPLOADER_RETRY_WAIT_S * UPLOADER_MS_PER_S;
}

// Starts a pass: the server's address and last time, then the oldest generation there is.
// 0, or 1 when the one file given cannot be opened (the program's exit status).
int uploader_start_pass(UploadFile* file) {
  if (server_resolve(uploader_host, uploader_port, &file->address) != 0) {
    uploader_end_pass(file);
    return 0;
  }
  const UploadFileName& parts = file->parts;
  if (uploader_verbose != 0) {
    printf("Location: %s\n", parts.location);
    printf("Type: %s\n", parts.type);
    printf("Logger: %i\n", parts.logger);
    printf("Sensor: %i\n", parts.sensor);
  }
  file->last =
      server_get_last(&file->address, parts.location, parts.type, parts.logger, parts.sensor);
  if (file->last < 0) {
    fprintf(stderr, "Error getting last unixtime\n");
    uploader_end_pass(file);
    return 0;
  }
  if (uploader_verbose != 0) {
    printf("Last Unixtime: %li\n", file->last);
  }
  file->line.length = 0;
  file->current = uploader_open_generation(file->older_name);
  if (file->current.fd >= 0) {
    uploader_check_rotated(file, file->current.fd);
  } else {
    file->current = uploader_open_generation(file->name);
  }
  if (file->current.fd < 0) {
    // One file is the program's whole work; of several, one that is not there yet must not
    // stop the others' pens.
    if (uploader_file_count == 1) {
      fprintf(stderr, "Unable to open input file %s\n", file->name);
      return 1;
    }
    if (file->open_failure_said == 0) {
      fprintf(stderr, "Unable to open input file %s\n", file->name);
      file->open_failure_said = 1;
    }
    uploader_end_pass(file);
    return 0;
  }
  file->open_failure_said = 0;
  file->phase = UploadPhase::Reading;
  return 0;
}

// Reads the current generation to its end before it is left: the daemon may have appended
// to it between the end seen and its rename. 0, or -1 when the pass is over.
int uploader_finish_generation(UploadFile* file) {
  for (;;) {
    ssize_t count = read(file->current.fd, uploader_block, sizeof uploader_block);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      perror("Reading from file");
      return -1;
    }
    if (count == 0) {
      return 0;
    }
    if (uploader_take_block(uploader_block, static_cast<size_t>(count), &file->line, file->last,
                            &file->parts, &file->address) < 0) {
      return -1;
    }
  }
}

// What one turn of a file did.
enum class UploadTurn {
  Worked,  // read or sent something: the next turn comes without a wait
  AtEnd,   // at the end of its newest generation
  Idle,    // waits for its next pass, or has ended
};

// One turn of a reading file: one block, or at the end the step to the next generation.
UploadTurn uploader_read_turn(UploadFile* file) {
  ssize_t count = read(file->current.fd, uploader_block, sizeof uploader_block);
  if (count < 0 && errno == EINTR) {
    return UploadTurn::Worked;
  }
  if (count < 0) {
    perror("Reading from file");
    uploader_end_pass(file);
    return UploadTurn::Worked;
  }
  if (count > 0) {
    if (uploader_take_block(uploader_block, static_cast<size_t>(count), &file->line, file->last,
                            &file->parts, &file->address) < 0) {
      uploader_end_pass(file);
    }
    return UploadTurn::Worked;
  }
  UploadGeneration next = uploader_next_generation(*file);
  if (next.fd < 0) {
    if (uploader_exit_at_end != 0) {
      uploader_end_pass(file);
      return UploadTurn::Idle;
    }
    return UploadTurn::AtEnd;
  }
  if (uploader_finish_generation(file) < 0) {
    close(next.fd);
    uploader_end_pass(file);
    return UploadTurn::Worked;
  }
  // A generation ends with a whole line; a part left by a cut write never completes.
  file->line.length = 0;
  uploader_close_generation(&file->previous);
  file->previous = file->current;
  file->current = next;
  return UploadTurn::Worked;
}

// Takes the data file name apart and adds the file, its pass due at once. 0, or -1 after
// the reason on standard error.
int uploader_add_file(const char* name) {
  UploadFile* file = &uploader_files[uploader_file_count];
  if (uploader_parse_name(name, &file->parts) != 0) {
    return -1;
  }
  if (uploader_name_fits(&file->parts) != 0) {
    fprintf(stderr, "Location %s too long for the server's requests\n", file->parts.location);
    return -1;
  }
  int length =
      snprintf(file->older_name, sizeof file->older_name, "%s%s", name, UPLOADER_OLDER_SUFFIX);
  if (length < 0 || static_cast<size_t>(length) >= sizeof file->older_name) {
    fprintf(stderr, "Filename too long\n");
    return -1;
  }
  file->name = name;
  file->phase = UploadPhase::Due;
  file->start_at_ms = 0;
  file->last = 0;
  file->current = UPLOADER_NO_GENERATION;
  file->previous = UPLOADER_NO_GENERATION;
  file->line.length = 0;
  file->open_failure_said = 0;
  file->rotated_said = 0;
  ++uploader_file_count;
  return 0;
}

}  // namespace

void uploader_init() {
  uploader_verbose = 0;
  uploader_exit_at_end = 0;
  uploader_host = UPLOADER_DEFAULT_HOST;
  uploader_port = UPLOADER_DEFAULT_PORT;
  uploader_config_path = build_config_path;
  uploader_file_count = 0;
  uploader_config_unreadable_said = 0;
  uploader_no_place_said = 0;
  // The daemon starts from these values too. The record starts all zero, as the program's
  // record does, so that the values the defaults keep (location, time zone) are zero.
  station_config = StationConfig{};
  settings_set_defaults();
  uploader_start_values = station_config;
}

int uploader_main(int argc, char** argv) {
  uploader_init();
  setvbuf(stdout, uploader_stdout_buffer, _IOLBF, sizeof uploader_stdout_buffer);
  int first = 0;
  int status = 0;
  if (uploader_parse_options(argc, argv, &first, &status) != 0) {
    return status;
  }
  server_set_verbose(uploader_verbose);
  if (uploader_verbose != 0) {
    printf("Host name: %s\n", uploader_host);
    printf("Port: %i\n", static_cast<int>(uploader_port));
    for (int i = first; i < argc; ++i) {
      printf("Filename: %s\n", argv[i]);
    }
    printf("Configuration file: %s\n", uploader_config_path);
  }
  StationConfig start = uploader_start_values;
  if (config_file_read(uploader_config_path, &start) == 0) {
    fprintf(stderr, "Error reading configuration file %s\n", uploader_config_path);
    return 1;
  }
  if (argc - first > UPLOADER_FILES_MAX) {
    fprintf(stderr, "At most %d data files, one per sensor\n", UPLOADER_FILES_MAX);
    return 1;
  }
  for (int i = first; i < argc; ++i) {
    if (uploader_add_file(argv[i]) != 0) {
      fprintf(stderr, "Error parsing filename %s\n", argv[i]);
      return 1;
    }
  }
  for (;;) {
    bool worked = false;
    bool at_end = false;
    bool every_pass_over = true;
    long long now = uploader_now_ms();
    long long next_start = -1;
    for (int i = 0; i < uploader_file_count; ++i) {
      UploadFile* file = &uploader_files[i];
      if (file->phase == UploadPhase::Due && file->start_at_ms <= now) {
        if (uploader_start_pass(file) != 0) {
          return 1;
        }
        worked = true;
      } else if (file->phase == UploadPhase::Reading) {
        UploadTurn turn = uploader_read_turn(file);
        worked = worked || turn == UploadTurn::Worked;
        at_end = at_end || turn == UploadTurn::AtEnd;
      }
      if (file->phase == UploadPhase::Due && (next_start < 0 || file->start_at_ms < next_start)) {
        next_start = file->start_at_ms;
      }
      every_pass_over = every_pass_over && file->phase == UploadPhase::Over;
    }
    if (every_pass_over) {
      return 0;
    }
    if (worked) {
      continue;
    }
    // Nothing to do: wait for the daemon's next append, or for the next pass.
    long long wait = next_start < 0 ? 0 : next_start - uploader_now_ms();
    if (at_end) {
      if (uploader_verbose != 0) {
        printf("Waiting...\n");
      }
      long long end_wait = UPLOADER_END_WAIT_S * UPLOADER_MS_PER_S;
      wait = next_start < 0 || wait > end_wait ? end_wait : wait;
    }
    if (wait > 0) {
      uploader_sleep_ms(wait);
    }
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
