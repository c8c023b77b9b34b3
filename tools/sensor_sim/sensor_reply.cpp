/*
 * Builds a simulated sensor's answer to a request and, separately, judges such an answer by the
 * station's reading rules. sensor_reply gets the text from answer_text, where the content faults
 * change it, and pace then cuts it into chunks with delays. station_view goes the other way:
 * station_line reduces the chunks to one kept line, and a measurement line passes on through
 * station_check_frame and station_fields_good to a verdict. Fault texts and flags are tied
 * together by one table, which parsing and printing both walk. No state is kept between calls.
 */
#include "tools/sensor_sim/sensor_reply.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sensing/crc16.hpp"

namespace {

struct FaultName {
  const char* name;
  FaultFlag flag;
};

// The order here is the order in which fault_text writes names, so "slow+bad_checksum" comes back
// as "bad_checksum+slow". A new entry also needs its name in the literal of fault_names, which is
// not built from this table.
constexpr FaultName kFaultNames[] = {
    {"silence", kFaultSilence},
    {"bad_checksum", kFaultBadChecksum},
    {"nan_temperature", kFaultNanTemperature},
    {"nan_oxygen", kFaultNanOxygen},
    {"few_fields", kFaultFewFields},
    {"overlong", kFaultOverlong},
    {"byte_ff", kFaultByteFF},
    {"short", kFaultShort},
    {"caloxy_bad", kFaultCaloxyBad},
    {"caloxy_silent", kFaultCaloxySilent},
    {"pieces", kFaultPieces},
    {"slow", kFaultSlow},
};

// These masks serve Fault::applies_to, so a new fault flag has to join one of them or be tested
// there by itself. kFaultShort is in none of them because it touches both detection and
// measurement.
constexpr uint32_t kMeasureFaults = kFaultBadChecksum | kFaultNanTemperature | kFaultNanOxygen |
                                    kFaultFewFields | kFaultOverlong | kFaultByteFF;
constexpr uint32_t kCalibrateFaults = kFaultCaloxyBad | kFaultCaloxySilent;
constexpr uint32_t kDeliveryFaults = kFaultPieces | kFaultSlow;

// "short:N" takes at most this many bytes: more than any line the station keeps.
constexpr int kShortLongest = 60;
// An overlong line is at least this long: the station keeps 78 bytes of it and the rest
// stays in its channel until it discards pending input.
constexpr size_t kOverlongLength = 100;

constexpr uint8_t kByteFF = 0xFF;

// The answer to a pass-through text: one echo line and two lines of readings, each short
// of the 58 bytes the station shows per line.
constexpr size_t kPassEchoMost = 40;

// The result holds at most 63 characters; snprintf cuts a longer number and still ends it with
// NUL.
std::string format(const char* fmt, double a) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, a);
  return text;
}

uint16_t payload_crc(std::string_view payload) {
  uint16_t crc = CRC16_START;
  for (char c : payload) {
    // The cast keeps a byte such as 0xFF at 255 where char is signed, instead of turning it into
    // -1.
    crc = crc16_update(crc, static_cast<uint8_t>(c));
  }
  return crc;
}

std::string hex4(uint16_t value, bool lower_case) {
  char digits[5];  // four digits and NUL
  std::snprintf(digits, sizeof digits, lower_case ? "%04x" : "%04X", static_cast<unsigned>(value));
  return digits;
}

// A digit's value as the station reads it: anything that is not a hex digit counts 0.
int station_nibble(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return 0;
}

// The positions matter to the reader: station_fields_good looks for "nan" at indexes 1 and 2, and
// the salinity must come last because it may be missing.
std::vector<std::string> payload_fields(const SensorValues& v, const Fault& fault) {
  std::vector<std::string> fields = {
      format("%.2f", v.depth),
      fault.has(kFaultNanTemperature) ? "nan" : format("%.2f", v.temperature),
      fault.has(kFaultNanOxygen) ? "nan" : format("%.2f", v.oxygen),
      std::to_string(v.code),
      format("%.1f", v.current_speed),
      std::to_string(v.current_direction),
  };
  if (v.salinity_field) {
    fields.push_back(format("%.2f", v.salinity));
  }
  if (fault.has(kFaultFewFields)) {
    // Five is one less than station_fields_good asks for. The CRC is computed later over the
    // shortened payload, so the line fails on its fields and not on its frame.
    fields.resize(5);
  }
  return fields;
}

std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& field : fields) {
    // Looking at out instead of an index is enough, since the first field is a printed number and
    // so never empty.
    if (!out.empty()) {
      out += ' ';
    }
    out += field;
  }
  return out;
}

// Measurement faults are applied from the inside out: fields, extra byte, length, and the wrong
// checksum last. A reframing after that last step would put a right CRC back.
std::string measurement_line(const SensorValues& v, const Fault& fault) {
  std::string payload = join(payload_fields(v, fault));
  // Added before the framing, so the CRC covers the byte and the frame check still passes.
  // Together with the overlong fault, the extra fields follow it.
  if (fault.has(kFaultByteFF)) {
    payload.push_back(static_cast<char>(kByteFF));
  }
  std::string line = sensor_frame(payload, v.lower_case_crc);
  if (fault.has(kFaultOverlong)) {
    // More fields behind the usual ones, all covered by a right CRC: only the length is
    // wrong.
    while (line.size() < kOverlongLength) {
      payload += " 0.00";
      line = sensor_frame(payload, v.lower_case_crc);
    }
  }
  if (fault.has(kFaultBadChecksum)) {
    // Flipping the low eight bits gives a value that differs from the right one for every payload:
    // 0x12A5 becomes 0x125A.
    uint16_t wrong = static_cast<uint16_t>(payload_crc(payload) ^ 0x00FF);
    line = ":" + payload + " " + hex4(wrong, v.lower_case_crc) + "\r\n";
  }
  return line;
}

std::string pass_lines(std::string_view command, const SensorValues& v) {
  // With the echo cut at 40 bytes the first line has at most 44 before its CR and LF.
  std::string echo(command.substr(0, std::min(command.size(), kPassEchoMost)));
  return "CMD " + echo + "\r\n" + "O2 " + format("%.2f", v.oxygen) + " mg/l T " +
         format("%.2f", v.temperature) + " C\r\n" + "S " + format("%.2f", v.salinity) + " PSU D " +
         format("%.2f", v.depth) + " m\r\n";
}

// The text of the answer before its pacing: empty for no answer.
std::string answer_text(SensorRequest kind, std::string_view command, const SensorValues& v,
                        const Fault& fault) {
  std::string text;
  switch (kind) {
    case SensorRequest::kDetect:
      text = "OXY " + format("%.2f", v.oxygen) + "\r\n";
      break;
    case SensorRequest::kMeasure:
      text = measurement_line(v, fault);
      break;
    case SensorRequest::kCalibrate:
      // Tested first, so silence wins when both calibration faults are set.
      if (fault.has(kFaultCaloxySilent)) {
        return "";
      }
      text = fault.has(kFaultCaloxyBad) ? "ERR\r\n" : "OK\r\n";
      break;
    case SensorRequest::kSaveCalib:
      return "";
    case SensorRequest::kPass:
      text = pass_lines(command, v);
      break;
  }
  // Cuts the finished text, so short also shortens what other faults made of it. "OXY 7.50\r\n"
  // with a length of 2 becomes "OX" and a line feed, which the station counts as not detected. A
  // length beyond the end takes the whole text, and the extra line feed follows its own.
  if (fault.has(kFaultShort) &&
      (kind == SensorRequest::kDetect || kind == SensorRequest::kMeasure)) {
    text = text.substr(0, static_cast<size_t>(fault.short_length)) + "\n";
  }
  return text;
}

std::vector<ReplyChunk> pace(const std::string& text, const Fault& fault, const ReplyTiming& t) {
  // Keeps "no answer" as a plan without chunks; the last return would otherwise make one empty
  // chunk of it.
  if (text.empty()) {
    return {};
  }
  // Slow is tested before pieces and wins when a fault has both.
  if (fault.has(kFaultSlow)) {
    std::vector<ReplyChunk> chunks;
    for (size_t i = 0; i < text.size(); i++) {
      chunks.push_back(ReplyChunk{i == 0 ? 0 : t.byte_interval_ms, std::string(1, text[i])});
    }
    return chunks;
  }
  if (fault.has(kFaultPieces) && t.piece_count > 1) {
    std::vector<ReplyChunk> chunks;
    // Never more pieces than bytes, so no chunk is empty.
    size_t count = std::min(text.size(), static_cast<size_t>(t.piece_count));
    size_t start = 0;
    for (size_t i = 0; i < count; i++) {
      // Computing each end from the whole length spreads the remainder and makes the last end
      // equal text.size(): 10 bytes in 3 pieces end at 3, 6 and 10.
      size_t end = text.size() * (i + 1) / count;
      chunks.push_back(ReplyChunk{i == 0 ? 0 : t.piece_pause_ms, text.substr(start, end - start)});
      start = end;
    }
    return chunks;
  }
  return {ReplyChunk{0, text}};
}

}  // namespace

SensorRequest sensor_request_kind(std::string_view command) {
  if (command == "oxy") {
    return SensorRequest::kDetect;
  }
  if (command == "meas sal") {
    return SensorRequest::kMeasure;
  }
  // The blank belongs to the match, so a bare "caloxy" is a pass-through text. A command shorter
  // than 7 bytes only yields a shorter view here.
  if (command.substr(0, 7) == "caloxy ") {
    return SensorRequest::kCalibrate;
  }
  if (command == "savecalib") {
    return SensorRequest::kSaveCalib;
  }
  return SensorRequest::kPass;
}

const char* sensor_request_name(SensorRequest kind) {
  switch (kind) {
    case SensorRequest::kDetect:
      return "detect";
    case SensorRequest::kMeasure:
      return "measure";
    case SensorRequest::kCalibrate:
      return "calibrate";
    case SensorRequest::kSaveCalib:
      return "savecalib";
    case SensorRequest::kPass:
      break;
  }
  return "pass";
}

bool Fault::applies_to(SensorRequest kind) const {
  if (flags == 0 || has(kFaultSilence)) {
    return true;
  }
  // The pacing faults matter wherever there is an answer to pace, and "savecalib" has none.
  if ((flags & kDeliveryFaults) != 0 && kind != SensorRequest::kSaveCalib) {
    return true;
  }
  // In a combined fault one flag that matters to this kind is enough; flags meant for other kinds
  // are ignored.
  switch (kind) {
    case SensorRequest::kDetect:
      return has(kFaultShort);
    case SensorRequest::kMeasure:
      return (flags & (kMeasureFaults | kFaultShort)) != 0;
    case SensorRequest::kCalibrate:
      return (flags & kCalibrateFaults) != 0;
    case SensorRequest::kSaveCalib:
    case SensorRequest::kPass:
      break;
  }
  return false;
}

// Splits the text at '+', looks up each word and collects the flags in a local Fault, which is
// copied to *fault only when everything was accepted. "none" counts only as the whole text: it is
// not in the table, so "none+slow" is refused.
bool fault_parse(std::string_view text, Fault* fault, std::string* error) {
  Fault parsed;
  if (text == "none") {
    *fault = parsed;
    return true;
  }
  size_t start = 0;
  // The <= lets an empty last word through to the lookup, which refuses it. For "slow+" start
  // becomes 5, equal to the size, and the word is empty; an empty text fails the same way.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
    std::string_view argument;
    size_t colon = word.find(':');
    if (colon != std::string_view::npos) {
      argument = word.substr(colon + 1);
      word = word.substr(0, colon);
    }
    const FaultName* found = nullptr;
    for (const FaultName& entry : kFaultNames) {
      if (word == entry.name) {
        found = &entry;
      }
    }
    if (found == nullptr) {
      *error = "unknown fault \"" + std::string(word) + "\" (known: " + fault_names() + ")";
      return false;
    }
    if (colon != std::string_view::npos) {
      // strtol needs text ended by NUL, which a string_view does not promise, hence the copy. The
      // checks below refuse an argument on any other fault, an empty one as in "short:", trailing
      // characters and a number out of range; an overflowing number comes back as LONG_MAX or
      // LONG_MIN and fails the range too.
      std::string digits(argument);
      char* after = nullptr;
      long length = std::strtol(digits.c_str(), &after, 10);
      if (found->flag != kFaultShort || digits.empty() || *after != '\0' || length < 0 ||
          length > kShortLongest) {
        *error = "bad fault argument \"" + std::string(text.substr(start)) +
                 "\" (only short:N takes one, N from 0 to 60)";
        return false;
      }
      // When short is repeated the last argument wins, and a later plain "short" keeps the length
      // already read.
      parsed.short_length = static_cast<int>(length);
    }
    parsed.flags |= found->flag;
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  *fault = parsed;
  return true;
}

std::string fault_text(const Fault& fault) {
  if (fault.flags == 0) {
    return "none";
  }
  std::string text;
  for (const FaultName& entry : kFaultNames) {
    if (!fault.has(entry.flag)) {
      continue;
    }
    if (!text.empty()) {
      text += '+';
    }
    text += entry.name;
    // The length is written even when it is the default, so that fault_parse gets the same value
    // back. Without the flag it is not written at all.
    if (entry.flag == kFaultShort) {
      text += ":" + std::to_string(fault.short_length);
    }
  }
  return text;
}

bool fault_parse_script(std::string_view text, std::vector<Fault>* script, std::string* error) {
  std::vector<Fault> parsed;
  size_t start = 0;
  // An empty text gives an empty script and succeeds, while an empty entry beside a comma goes to
  // fault_parse and is refused. *script is replaced only after the last entry was accepted.
  while (!text.empty() && start <= text.size()) {
    size_t end = text.find(',', start);
    std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
    Fault fault;
    if (!fault_parse(word, &fault, error)) {
      return false;
    }
    parsed.push_back(fault);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  *script = std::move(parsed);
  return true;
}

std::string fault_script_text(const std::vector<Fault>& script) {
  // The dash only makes an empty script visible in output; fault_parse_script gets an empty script
  // from an empty text.
  if (script.empty()) {
    return "-";
  }
  std::string text;
  for (const Fault& fault : script) {
    if (!text.empty()) {
      text += ',';
    }
    text += fault_text(fault);
  }
  return text;
}

const char* fault_names() {
  return "none silence bad_checksum nan_temperature nan_oxygen few_fields overlong byte_ff "
         "short[:N] caloxy_bad caloxy_silent pieces slow, joined with +";
}

std::vector<std::string> fault_name_list() {
  // "none" has no flag and so no table entry, which is why it is put in by hand.
  std::vector<std::string> names = {"none"};
  for (const FaultName& entry : kFaultNames) {
    names.push_back(entry.name);
  }
  return names;
}

std::string sensor_payload(const SensorValues& values) {
  return join(payload_fields(values, Fault{}));
}

std::string sensor_frame(std::string_view payload, bool lower_case_crc) {
  return ":" + std::string(payload) + " " + hex4(payload_crc(payload), lower_case_crc) + "\r\n";
}

std::string ReplyPlan::bytes() const {
  std::string all;
  for (const ReplyChunk& chunk : chunks) {
    all += chunk.bytes;
  }
  return all;
}

int ReplyPlan::duration_ms() const {
  int total = 0;
  for (const ReplyChunk& chunk : chunks) {
    total += chunk.delay_ms;
  }
  return total;
}

ReplyPlan sensor_reply(SensorRequest kind, std::string_view command, const SensorValues& values,
                       const Fault& fault, const ReplyTiming& timing) {
  ReplyPlan plan;
  // Comes before any text is built, so silence overrides every other fault and request kind.
  if (fault.has(kFaultSilence)) {
    return plan;
  }
  plan.chunks = pace(answer_text(kind, command, values, fault), fault, timing);
  return plan;
}

const char* station_verdict_name(StationVerdict verdict) {
  switch (verdict) {
    case StationVerdict::kReadError:
      return "read error";
    case StationVerdict::kBadFrame:
      return "bad frame";
    case StationVerdict::kBadFields:
      return "bad fields";
    case StationVerdict::kGoodReading:
      return "good reading";
    case StationVerdict::kDetected:
      return "detected";
    case StationVerdict::kNotDetected:
      return "not detected";
    case StationVerdict::kCalibOk:
      return "calibration ok";
    case StationVerdict::kCalibInvalid:
      return "calibration invalid";
    case StationVerdict::kCalibTimeout:
      return "calibration timeout";
    case StationVerdict::kNotRead:
      break;
  }
  return "not read";
}

std::string station_line(const ReplyPlan& plan, int capacity, int silence_ms) {
  std::string kept;
  // A capacity of 80 keeps 78 bytes. For 2 or less the result is 0, since a negative difference
  // would become a huge size_t.
  size_t most = capacity > 2 ? static_cast<size_t>(capacity - 2) : 0;
  for (const ReplyChunk& chunk : plan.chunks) {
    // Each pause is compared by itself and not added to earlier ones, so a slow answer with 1000
    // ms between bytes is read on under a limit of 2000, while a single pause of 2000 ends the
    // line.
    if (chunk.delay_ms >= silence_ms) {
      return kept;
    }
    for (char c : chunk.bytes) {
      if (c == '\n' || kept.size() >= most) {
        return kept;
      }
      kept.push_back(c);
    }
  }
  return kept;
}

int station_check_frame(std::string_view line, std::string* payload) {
  size_t length = line.size();
  if (length <= 5 || line[0] != ':') {
    return -1;
  }
  uint16_t received = 0;
  // The kept line has lost its line feed but still ends in CR, so the four digits sit just before
  // the last byte. In ":1.0 2.0 0000\r" of 14 bytes they are at 9 to 12, the separator is at 8 and
  // the payload is the 7 bytes from 1.
  for (size_t i = length - 5; i <= length - 2; i++) {
    received = static_cast<uint16_t>((received << 4) | station_nibble(line[i]));
  }
  // The payload runs from position 1 up to length - 7; the separator is at length - 6.
  std::string_view covered = line.substr(1, length - 7);
  // *payload is written only after this comparison holds, so a caller must not use it after a
  // non-zero result.
  if (payload_crc(covered) != received) {
    return -2;
  }
  *payload = std::string(covered);
  return 0;
}

namespace {

// The station's field rules: at least six fields split at every single blank, and neither
// temperature nor oxygen the text "nan".
bool station_fields_good(std::string_view payload) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    // Two blanks in a row give an empty field, which counts towards the six and shifts the later
    // ones.
    size_t blank = payload.find(' ', start);
    fields.push_back(
        payload.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) {
      break;
    }
    start = blank + 1;
  }
  return fields.size() >= 6 && fields[1] != "nan" && fields[2] != "nan";
}

}  // namespace

StationView station_view(SensorRequest kind, const ReplyPlan& plan, int silence_ms) {
  StationView view;
  switch (kind) {
    case SensorRequest::kDetect:
      view.line = station_line(plan, STATION_CAPACITY_DETECT, silence_ms);
      // The CR is among the kept bytes, so "OX\r\n" leaves three and counts as detected.
      view.verdict =
          view.line.size() >= 3 ? StationVerdict::kDetected : StationVerdict::kNotDetected;
      return view;
    case SensorRequest::kMeasure: {
      view.line = station_line(plan, STATION_CAPACITY_MEASURE, silence_ms);
      std::string payload;
      // The length decides before the frame does: four bytes are a read error, five go to
      // station_check_frame and come back as a bad frame.
      if (view.line.size() < 5) {
        view.verdict = StationVerdict::kReadError;
      } else if (station_check_frame(view.line, &payload) != 0) {
        view.verdict = StationVerdict::kBadFrame;
      } else {
        view.verdict = station_fields_good(payload) ? StationVerdict::kGoodReading
                                                    : StationVerdict::kBadFields;
      }
      return view;
    }
    case SensorRequest::kCalibrate:
      view.line = station_line(plan, STATION_CAPACITY_CALIBRATE, silence_ms);
      // An answer that starts with a line feed leaves an empty line as well and is judged like
      // silence.
      if (view.line.empty()) {
        view.verdict = StationVerdict::kCalibTimeout;
      } else {
        view.verdict = view.line.substr(0, 2) == "OK" ? StationVerdict::kCalibOk
                                                      : StationVerdict::kCalibInvalid;
      }
      return view;
    case SensorRequest::kSaveCalib:
      return view;
    case SensorRequest::kPass:
      // Holds just the first line of a pass-through answer; the verdict keeps its default,
      // kNotRead.
      view.line = station_line(plan, STATION_CAPACITY_PASS, silence_ms);
      return view;
  }
  return view;
}
