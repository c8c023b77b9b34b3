// shuttle's command line and main loop: follows the station's measurement data files, one
// per sensor, sends every record newer than the server's last one of that sensor, and
// writes the server's oxygen thresholds of each sensor into the configuration file, which
// the running daemon then reloads.
//
//   shuttle [-v] [-e] [-V] [-h host] [-p port] [-c file] FILE...
#pragma once

#include <cstddef>

#include "settings/settings.hpp"
#include "shuttle/server_protocol.hpp"

// The uploader's own records and steps; the operations after the namespace keep their
// global names.
namespace shuttle {

// Longest location and type kept from a data file name; the line buffer holds this many
// characters of a record line too.
constexpr int UPLOAD_TEXT_MAX = 255;

// The parts of a data file name "<location>_<type>_<logger>_<sensor>.dat", taken apart
// from the end: the location keeps its directory part and any underscores of its own.
struct UploadFileName {
  char location[UPLOAD_TEXT_MAX + 1];
  char type[UPLOAD_TEXT_MAX + 1];
  int logger;
  int sensor;
};

// At most this many data files are followed, one per sensor of a station.
constexpr int UPLOADER_FILES_MAX = SETTINGS_SENSOR_COUNT;

// The line being taken from one data file: at most UPLOAD_TEXT_MAX characters and the NUL.
struct UploadLine {
  char text[UPLOAD_TEXT_MAX + 1];
  int length;
};

// Puts the module back to its start: no options, the settings record's start values as the
// base of every reading of the configuration file, nothing said yet. uploader_main calls it.
void uploader_init();

// Runs the program: options, configuration file, then passes over every data file until
// killed (or, with -e, until every file's pass has ended). Returns the exit status.
int uploader_main(int argc, char** argv);

// Takes the data file name apart. 0, or -1 after "Filename too short to be valid" or
// "Filename does not have enough '_'s" on standard error.
int uploader_parse_name(const char* name, UploadFileName* parts);

// 0 when every request of the name's sensor fits the request buffer whatever state it
// sends (the record words aside), else -1.
int uploader_name_fits(const UploadFileName* parts);

// Takes count bytes of a data file into that file's line, dropping carriage returns and
// keeping a line's first 255 characters, and sends every line ended by a line feed whose
// time is after last: the record, its injection state, then the request for the
// thresholds, which are applied (lines with fewer than six words or too long for a request
// are skipped). A partial line waits for the next block; each pass and each generation of
// the file starts with none. 0 to read on, -1 when an exchange failed or the server
// answered with an error (the rest of the block unread).
int uploader_take_block(const char* bytes, size_t count, UploadLine* line, long last,
                        const UploadFileName* parts, const ServerAddress* address);

// Brings the server's thresholds of sensor (0 to 3) into the configuration file at path:
// reads the file as it stands now and, when open differs from the sensor's oxygen_low or
// close from its oxygen_high by more than 0.001, writes the file back with the differing
// ones changed and every other line as it was read (the "valve_type" line included), so
// that no change made since shuttle started is reverted. Thresholds that are not finite,
// or not 0 <= open < close <= 1000, change nothing (a line on standard error says why); a
// file that cannot be read now is not written (said once until it is read again), and a
// sensor outside 0 to 3 has no place in the file (said once). 1 when the file was
// rewritten, else 0.
int uploader_apply_thresholds(const ServerThresholds* thresholds, int sensor, const char* path);

}  // namespace shuttle

// The next word of the text at *position (white space separates words): the word, NUL-ended
// in place, with *position moved behind it; nullptr when the text holds no more words.
char* next_word(char** position);

// 1 when b - 0.001 <= a <= b + 0.001, computed in double precision; else 0.
int float_near(float a, float b);

// The usage text on standard output, with the name the program was started under.
void print_usage(const char* program);
