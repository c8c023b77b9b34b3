// The configuration file: reading key = value lines into a StationConfig and writing one
// out, every line by the rows of the settings key table. What the program's build does
// with "valve_type" and where its messages go come from the variant module linked with it
// (configuration_keys_daemon.cpp or configuration_keys_shuttle.cpp).
//
// The module's one state between calls is the "valve_type" line that shuttle's build
// passes from the last successful read to the writes after it.
#include "settings/configuration_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "settings/configuration_file_variant.hpp"
#include "settings/configuration_keys.hpp"
#include "support/decimal.hpp"

namespace {

// The writer puts the new file here first, in the same folder as the old one, so that the
// rename that replaces the old file stays within one file system and is atomic.
constexpr const char CONFIG_FILE_NEW_SUFFIX[] = ".new";

// Room for the longest text field and its NUL.
constexpr size_t CONFIG_FILE_TEXT_MAX = SETTINGS_LOCATION_SIZE;

consteval bool config_file_texts_fit() {
  for (const SettingKey& key : SETTINGS_KEYS) {
    if (key.file == SettingFile::Text && (key.size < 1 || key.size > CONFIG_FILE_TEXT_MAX)) {
      return false;
    }
  }
  return true;
}
static_assert(config_file_texts_fit());

// The rows the file holds, in writing order.
constexpr std::span<const SettingKey> CONFIG_FILE_KEYS(SETTINGS_KEYS, SETTINGS_FILE_KEY_COUNT);

// A station's file is under 1 KiB; anything far larger is not a configuration file.
constexpr long CONFIG_FILE_MAX_SIZE = 64 * 1024;
constexpr const char CONFIG_FILE_TOO_LARGE[] = "larger than 65536 bytes";

// A line as the reader took it (one piece, without its line feed) and its NUL.
using ConfigFileRawLine = char[CONFIG_FILE_LINE_PIECE + 1];

// The "valve_type" line of the last file read, written back as it stood; empty when that
// file had none. Used only where the variant passes the line through (shuttle's build).
ConfigFileRawLine config_file_kept_line = "";

// format takes the path and, if it has a second conversion, the reason.
void config_file_message(const char* format, const char* path, const char* reason) {
  FILE* stream = config_variant_message_stream();
  fprintf(stream, format, path, reason);
  // The daemon runs on after the message, so it must not wait in a buffer.
  fflush(stream);
}

bool config_file_is_space(char c) {
  // The cast keeps bytes from 0x80 up out of isspace's undefined negative range.
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// A real value rounded to float. Only the decimal form is read: "nan", "inf" or a
// hexadecimal number are no numbers here (0.0), so no limit can be set to something that
// every comparison of the injection controller fails on. Out of float's range the IEEE
// rounding of both platforms gives an infinity.
float config_file_real(const char* text) {
  return static_cast<float>(decimal_read_real(text, nullptr));
}

bool config_file_valve_type_known(const char* value) {
  return strcmp(value, "normally_open") == 0 || strcmp(value, "normally_close") == 0;
}

// The "valve_type" line to pass through. The daemon takes the last line with a
// value it knows; a line with another value changes nothing there, so it is kept only
// while no line with a known value has come.
void config_file_keep(const char* raw, const char* value, char* kept) {
  if (!config_file_valve_type_known(value) && kept[0] != '\0') {
    return;
  }
  size_t length = strnlen(raw, CONFIG_FILE_LINE_PIECE);
  memcpy(kept, raw, length);
  kept[length] = '\0';
}

void config_file_store(const SettingKey& key, char* value, StationConfig* config) {
  switch (key.file) {
    case SettingFile::None:
      return;
    case SettingFile::Number:
      if (key.type == SettingType::Real) {
        settings_set_real(config, key, config_file_real(value));
        return;
      }
      settings_set_int(config, key, static_cast<int32_t>(decimal_read_low_bits(value)));
      return;
    case SettingFile::Text: {
      char* field = settings_text_field(config, key);
      size_t length = strnlen(value, key.size - 1);
      memset(field, 0, key.size);
      memcpy(field, value, length);
      return;
    }
    case SettingFile::Hours: {
      // Unsigned arithmetic wraps where an absurd number of hours would overflow.
      uint32_t seconds =
          decimal_read_low_bits(value) * static_cast<uint32_t>(SETTINGS_SECONDS_PER_HOUR);
      settings_set_int(config, key, static_cast<int32_t>(seconds));
      return;
    }
    case SettingFile::ValveType:
      if (strcmp(value, "normally_open") == 0) {
        settings_set_int(config, key, VALVE_TYPE_NORMALLY_OPEN);
      } else if (strcmp(value, "normally_close") == 0) {
        settings_set_int(config, key, VALVE_TYPE_NORMALLY_CLOSED);
      }
      return;
  }
}

// kept: the staged "valve_type" line of a build that passes it through.
void config_file_apply(char* piece, StationConfig* config, char* kept) {
  // An empty line or a line feed alone.
  size_t length = strlen(piece);
  if (length <= 1) {
    return;
  }
  // The piece as it stood, without its line feed, before splitting cuts it up.
  ConfigFileRawLine raw;
  memcpy(raw, piece, length + 1);
  if (raw[length - 1] == '\n') {
    raw[length - 1] = '\0';
  }
  ConfigFileLine line = config_file_split(piece);
  if (line.key == nullptr || line.value == nullptr) {
    return;
  }
  for (const SettingKey& key : CONFIG_FILE_KEYS) {
    if (strcmp(line.key, key.name) == 0) {
      config_file_store(key, line.value, config);
      if (key.file == SettingFile::ValveType && config_variant_passes_valve_type()) {
        config_file_keep(raw, line.value, kept);
      }
    }
  }
}

// Writes one line; a negative result when the stream failed.
int config_file_write_line(FILE* file, const SettingKey& key, const StationConfig& config) {
  switch (key.file) {
    case SettingFile::None:
      return 0;
    case SettingFile::Number:
      if (key.type == SettingType::Real) {
        return fprintf(file, key.format, static_cast<double>(settings_get_real(config, key)));
      }
      return fprintf(file, key.format, static_cast<int>(settings_get_int(config, key)));
    case SettingFile::Text: {
      // Bounded copy: a text that lost its NUL in memory still ends at the field's end.
      char text[CONFIG_FILE_TEXT_MAX];
      const char* field = settings_get_text(config, key);
      size_t length = strnlen(field, key.size - 1);
      memcpy(text, field, length);
      text[length] = '\0';
      return fprintf(file, key.format, text);
    }
    case SettingFile::Hours:
      // Integer division truncates toward zero: -3 hours are written as -3.
      return fprintf(file, key.format,
                     static_cast<int>(settings_get_int(config, key) / SETTINGS_SECONDS_PER_HOUR));
    case SettingFile::ValveType:
      if (config_variant_passes_valve_type()) {
        if (config_file_kept_line[0] == '\0') {
          return 0;
        }
        return fprintf(file, "%s\n", config_file_kept_line);
      }
      return fprintf(file, key.format,
                     settings_get_int(config, key) == VALVE_TYPE_NORMALLY_OPEN ? "normally_open"
                                                                               : "normally_close");
  }
  return -1;
}

// Gives the new file the permissions of the file it replaces, as truncating the old file
// in place would have kept them. Without an old file the new one keeps its default mode.
void config_file_keep_mode(const char* path, FILE* file) {
  struct stat old_file;
  if (stat(path, &old_file) != 0) {
    return;
  }
  if (fchmod(fileno(file), old_file.st_mode & 07777) != 0) {
    return;
  }
}

// Writes every line, then pushes them to the medium. 0, or the errno of the first failure.
int config_file_write_all(FILE* file, const StationConfig& config) {
  for (const SettingKey& key : CONFIG_FILE_KEYS) {
    if (config_file_write_line(file, key, config) < 0) {
      return errno != 0 ? errno : EIO;
    }
  }
  if (fflush(file) != 0) {
    return errno != 0 ? errno : EIO;
  }
  // On power loss after the rename the new name must not point at unwritten blocks.
  if (fsync(fileno(file)) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

ConfigFileLine config_file_split(char* line) {
  ConfigFileLine result = {nullptr, nullptr};
  if (line == nullptr || *line == '\0') {
    return result;
  }
  // Trailing white space goes, but never the first character of the line.
  for (size_t end = strlen(line) - 1; end > 0 && config_file_is_space(line[end]); --end) {
    line[end] = '\0';
  }
  char* p = line;
  while (config_file_is_space(*p)) {
    ++p;
  }
  if (*p == '\0') {
    return result;
  }
  result.key = p;
  while (*p != '\0' && *p != '=' && !config_file_is_space(*p)) {
    ++p;
  }
  if (*p == '\0') {
    return result;
  }
  if (*p == '=') {
    *p++ = '\0';
  } else {
    // Whatever stands between the key and the '=' is skipped.
    *p++ = '\0';
    while (*p != '\0' && *p != '=') {
      ++p;
    }
    if (*p == '\0') {
      return result;
    }
    ++p;
  }
  while (config_file_is_space(*p)) {
    ++p;
  }
  if (*p == '\0') {
    return result;
  }
  result.value = p;
  return result;
}

int config_file_read(const char* path, StationConfig* config) {
  if (path == nullptr || config == nullptr) {
    return 0;
  }
  // Opened without blocking, so that a FIFO in the file's place cannot hold the station up;
  // only a regular file of a sane size is read: a link to /dev/zero or a huge file would
  // keep the main loop reading.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    config_file_message("Error opening %s for reading\n", path, "");
    return 0;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    config_file_message("Error reading %s: %s\n", path, "not a regular file");
    return 0;
  }
  if (status.st_size > CONFIG_FILE_MAX_SIZE) {
    close(fd);
    config_file_message("Error reading %s: %s\n", path, CONFIG_FILE_TOO_LARGE);
    return 0;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    config_file_message("Error opening %s for reading\n", path, "");
    return 0;
  }
  // The lines go into a copy, which replaces the record only once the whole file has been
  // read: a read that fails half-way (a folder in place of the file, a failing medium)
  // leaves the record as it was.
  StationConfig staged = *config;
  // A file without a "valve_type" line passes none on.
  ConfigFileRawLine kept = "";
  char piece[CONFIG_FILE_LINE_PIECE + 1];
  errno = 0;
  long taken = 0;  // bytes read: a file that grows while it is read stops at the bound too
  while (taken <= CONFIG_FILE_MAX_SIZE && fgets(piece, sizeof piece, file) != nullptr) {
    taken += static_cast<long>(strlen(piece));
    config_file_apply(piece, &staged, kept);
  }
  int failure = ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
  fclose(file);
  if (failure != 0) {
    config_file_message("Error reading %s: %s\n", path, strerror(failure));
    return 0;
  }
  if (taken > CONFIG_FILE_MAX_SIZE) {
    config_file_message("Error reading %s: %s\n", path, CONFIG_FILE_TOO_LARGE);
    return 0;
  }
  staged.config_changes = 1;
  *config = staged;
  memcpy(config_file_kept_line, kept, sizeof kept);
  return 1;
}

int config_file_write(const char* path, const StationConfig* config) {
  if (path == nullptr || config == nullptr) {
    return 0;
  }
  char new_path[PATH_MAX];
  int length = snprintf(new_path, sizeof new_path, "%s%s", path, CONFIG_FILE_NEW_SUFFIX);
  if (length < 0 || static_cast<size_t>(length) >= sizeof new_path) {
    config_file_message("Error opening %s for writing\n", path, "");
    return 0;
  }
  FILE* file = fopen(new_path, "w");
  if (file == nullptr) {
    config_file_message("Error opening %s for writing\n", path, "");
    return 0;
  }
  config_file_keep_mode(path, file);
  errno = 0;
  int failure = config_file_write_all(file, *config);
  if (fclose(file) != 0 && failure == 0) {
    failure = errno != 0 ? errno : EIO;
  }
  // A short file must never replace a whole one: on any failure the old file stays.
  if (failure != 0) {
    remove(new_path);
    config_file_message("Error writing %s: %s\n", path, strerror(failure));
    return 0;
  }
  if (rename(new_path, path) != 0) {
    failure = errno;
    remove(new_path);
    config_file_message("Error replacing %s: %s\n", path, strerror(failure));
    return 0;
  }
  return 1;
}
