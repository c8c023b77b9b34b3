// What a simulated smart oxygen sensor answers, byte for byte, and what the station makes
// of that answer.
//
// On the wire the station sends ESC (0x1B), a command text and CR (0x0D). The sensor
// answers with lines ended by a line feed:
//   "oxy"            one short line ("OXY 7.50\r\n"); the station wants 3 or more bytes
//   "meas sal"       one framed line ':' payload ' ' CRC '\r' '\n', where the payload is
//                    "depth temperature oxygen code speed direction [salinity]" with single
//                    blanks, and CRC is the CRC-16/MODBUS of the payload in four hex digits
//   "caloxy <value>" "OK\r\n"
//   "savecalib"      nothing
//   anything else    a few lines for the operator's pass-through
//
// A fault changes the answer (its bytes or how they are paced). The station's view
// (station_view) follows the station's own reading rules: a line is what arrives before
// the line feed, cut at the station's buffer and at a silence of its time-out; a
// measurement line is then checked for framing, CRC and fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The kinds of request, told apart by the command text.
enum class SensorRequest {
  kDetect,     // "oxy"
  kMeasure,    // "meas sal"
  kCalibrate,  // "caloxy <value>"
  kSaveCalib,  // "savecalib"
  kPass,       // any other text, passed through by the operator
};

SensorRequest sensor_request_kind(std::string_view command);
// "detect", "measure", "calibrate", "savecalib", "pass".
const char* sensor_request_name(SensorRequest kind);

// One fault, or several joined with '+'. A fault only changes the requests it applies to.
enum FaultFlag : uint32_t {
  kFaultSilence = 1u << 0,         // no answer to anything
  kFaultBadChecksum = 1u << 1,     // measurement: the CRC digits do not match the payload
  kFaultNanTemperature = 1u << 2,  // measurement: temperature field "nan"
  kFaultNanOxygen = 1u << 3,       // measurement: oxygen field "nan"
  kFaultFewFields = 1u << 4,       // measurement: only the first five fields, CRC right
  kFaultOverlong = 1u << 5,        // measurement: a framed line of 100 bytes or more
  kFaultByteFF = 1u << 6,          // measurement: a 0xFF byte at the end of the payload
  kFaultShort = 1u << 7,           // detection and measurement: short_length bytes, then LF
  kFaultCaloxyBad = 1u << 8,       // calibration: an answer that does not begin with "OK"
  kFaultCaloxySilent = 1u << 9,    // calibration: no answer
  kFaultPieces = 1u << 10,         // any answer: sent in pieces with pauses between them
  kFaultSlow = 1u << 11,           // any answer: one byte at a time, a pause before each
};

struct Fault {
  uint32_t flags = 0;    // FaultFlag bits; 0 is a good sensor ("none")
  int short_length = 2;  // kFaultShort: bytes before the line feed

  bool has(FaultFlag flag) const {
    return (flags & flag) != 0;
  }
  // Whether the fault changes the answer to this kind of request. "none" (no flags)
  // applies to every request, so that a script entry "none" takes the next request.
  bool applies_to(SensorRequest kind) const;
  bool operator==(const Fault&) const = default;
};

// Reads "none", "silence", "bad_checksum", "nan_temperature", "nan_oxygen", "few_fields",
// "overlong", "byte_ff", "short" or "short:N" (N from 0 to 60), "caloxy_bad",
// "caloxy_silent", "pieces", "slow", or several of them joined by '+'. false, with the
// reason in *error, for anything else.
bool fault_parse(std::string_view text, Fault* fault, std::string* error);
// The text fault_parse reads back: "none", "bad_checksum+slow", "short:2", ...
std::string fault_text(const Fault& fault);
// Reads a script: faults separated by commas ("bad_checksum,bad_checksum,none").
bool fault_parse_script(std::string_view text, std::vector<Fault>* script, std::string* error);
std::string fault_script_text(const std::vector<Fault>& script);
// The names fault_parse knows, for usage texts.
const char* fault_names();
// Each single fault's name, "none" first, for completing a typed fault.
std::vector<std::string> fault_name_list();

// The values one answer reports.
struct SensorValues {
  double depth = 0.0;           // m
  double temperature = 0.0;     // degrees C
  double oxygen = 0.0;          // mg/l
  int code = 0;                 // the sensor's status code, the fourth field
  double current_speed = 0.0;   // cm/s
  int current_direction = 500;  // degrees; 500: no current meter
  bool salinity_field = true;   // send the seventh field
  double salinity = 0.0;        // PSU
  bool lower_case_crc = false;  // CRC digits in lower case (the station takes both)
};

// The measurement payload: "1.50 14.50 7.50 0 0.0 500 33.00".
std::string sensor_payload(const SensorValues& values);
// ':' payload ' ' CRC "\r\n", the CRC-16 over the payload's bytes exactly.
std::string sensor_frame(std::string_view payload, bool lower_case_crc = false);

// How an answer is paced.
struct ReplyTiming {
  int piece_count = 3;          // kFaultPieces: pieces of about equal size
  int piece_pause_ms = 500;     // kFaultPieces: pause before every piece but the first
  int byte_interval_ms = 1000;  // kFaultSlow: pause before every byte but the first
};

// One piece of an answer: wait delay_ms (after the previous piece), then send bytes.
struct ReplyChunk {
  int delay_ms = 0;
  std::string bytes;
};

struct ReplyPlan {
  std::vector<ReplyChunk> chunks;  // empty: no answer

  // All bytes, in order.
  std::string bytes() const;
  // The sum of the pauses.
  int duration_ms() const;
};

// The answer to command (of the given kind) from a sensor reporting values, with fault.
ReplyPlan sensor_reply(SensorRequest kind, std::string_view command, const SensorValues& values,
                       const Fault& fault, const ReplyTiming& timing);

// What the station does with an answer.
enum class StationVerdict {
  kReadError,     // measurement: fewer than 5 bytes; "Error reading sensor", next sensor
  kBadFrame,      // measurement: framing or CRC wrong; the station tries again
  kBadFields,     // measurement: the fields are refused; the station tries again
  kGoodReading,   // measurement: a reading; next sensor
  kDetected,      // detection: 3 bytes or more
  kNotDetected,   // detection: fewer; the station tries once more, then gives up
  kCalibOk,       // calibration: the line begins with "OK"; "savecalib" follows
  kCalibInvalid,  // calibration: a line that does not begin with "OK"
  kCalibTimeout,  // calibration: nothing
  kNotRead,       // "savecalib" (no answer is read) and pass-through (lines shown)
};

const char* station_verdict_name(StationVerdict verdict);

// The station's buffer sizes for each kind of read: it keeps at most capacity - 2 bytes.
constexpr int STATION_CAPACITY_DETECT = 32;
constexpr int STATION_CAPACITY_MEASURE = 80;
constexpr int STATION_CAPACITY_CALIBRATE = 20;
constexpr int STATION_CAPACITY_PASS = 60;
// The station gives up a read after 2 to 3 seconds without a byte; a pause of this much
// is taken as the end of what it reads.
constexpr int STATION_SILENCE_MS = 2000;

// The bytes the station keeps of an answer in one read: everything before the first line
// feed, at most capacity - 2 bytes, and nothing after a pause of silence_ms or longer
// (before the first byte too).
std::string station_line(const ReplyPlan& plan, int capacity, int silence_ms);

struct StationView {
  StationVerdict verdict = StationVerdict::kNotRead;
  std::string line;  // the bytes the station keeps
};

StationView station_view(SensorRequest kind, const ReplyPlan& plan,
                         int silence_ms = STATION_SILENCE_MS);

// The station's frame check of a kept measurement line: 0 good (payload set to the bytes
// between ':' and the separator), -1 framing, -2 CRC.
int station_check_frame(std::string_view line, std::string* payload);
