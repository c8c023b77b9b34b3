// shuttle's command line and main loop: follows the station's measurement data file, sends
// every record newer than the server's last one, and writes the server's oxygen thresholds
// for the first sensor into the configuration file, which the running daemon then reloads.
//
//   shuttle [-v] [-e] [-V] [-h host] [-p port] [-c file] filename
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

// Runs the program: options, configuration file, then passes over the data file until
// killed (or, with -e, to the end of the file or the first error). Returns the exit status.
int uploader_main(int argc, char** argv);

// Takes the data file name apart. 0, or -1 after "Filename too short to be valid" or
// "Filename does not have enough '_'s" on standard error.
int uploader_parse_name(const char* name, UploadFileName* parts);

// 0 when every request of the name's sensor fits the request buffer whatever state it
// sends (the record words aside), else -1.
int uploader_name_fits(const UploadFileName* parts);

// Takes count bytes of the data file into the line buffer, dropping carriage returns and
// keeping a line's first 255 characters, and sends every line ended by a line feed whose
// time is after last: the record, its injection state, then the request for the
// thresholds, which are applied. A partial line waits for the next block; upload_file starts each
// pass with none. 0 to read on, -1 when an exchange failed (the rest of the block unread).
int uploader_take_block(const char* bytes, size_t count, long last, const UploadFileName* parts,
                        const ServerAddress* address, StationConfig* config);

// Writes the thresholds into the record and the configuration file at path when either
// differs from sensor 0's limits by more than 0.001. Thresholds that are not finite, or not
// 0 <= open < close <= 1000, change nothing (a line on standard error says why);
// when the file cannot be written the record keeps its old limits, so that the next reply
// tries again. 1 when the file was rewritten, else 0.
int uploader_apply_thresholds(const ServerThresholds* thresholds, StationConfig* config,
                              const char* path);

}  // namespace shuttle

// One pass over the data file: the server's last time, then every newer record, following
// the file at its end unless exit_at_end. Returns 0 when the pass is over, or the exit
// status (1) when the data file cannot be opened.
int upload_file(const char* name, const shuttle::UploadFileName* parts,
                const shuttle::ServerAddress* address, StationConfig* config);

// The next word of the text at *position (white space separates words): the word, NUL-ended
// in place, with *position moved behind it; nullptr when the text holds no more words.
char* next_word(char** position);

// 1 when b - 0.001 <= a <= b + 0.001, computed in double precision; else 0.
int float_near(float a, float b);

// The usage text on standard output, with the name the program was started under.
void print_usage(const char* program);
