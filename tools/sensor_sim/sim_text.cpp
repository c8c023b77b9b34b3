/*
 * Gives the settings lines their parsing and the answers their formatting. The number and switch
 * parsers accept a word whole or not at all and write the result last, so callers can point them
 * at live settings. The formatters return new strings, and the note writer sends its text straight
 * to a stream.
 */
#include "tools/sensor_sim/sim_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

std::string sim_text_visible(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Without this cast a signed char of 0xE5 would widen to a negative int and print as FFFFFFE5.
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // A backslash fails this test and becomes \x5C, so a real one cannot be mistaken for the
      // start of an escape.
      out += "\\n";
    } else if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char escaped[5];  // "\xNN" and NUL
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::vector<std::string> sim_text_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  std::string word;
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

bool sim_text_real(const std::string& text, double low, double high, double* out) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, because end then points at the terminator as after a full
  // match. "7.5x" stops at the x and is refused, as are nan and inf.
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) || value < low ||
      value > high) {
    return false;
  }
  *out = value;
  return true;
}

bool sim_text_whole(const std::string& text, long low, long high, int* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) {
    return false;
  }
  *out = static_cast<int>(value);
  // The cast loses nothing as long as the caller's low and high fit an int.
  return true;
}

bool sim_text_switch(const std::string& text, bool* out) {
  if (text == "on" || text == "1" || text == "yes") {
    *out = true;
    return true;
  }
  if (text == "off" || text == "0" || text == "no") {
    *out = false;
    return true;
  }
  return false;
}

std::string sim_text_fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void sim_text_note(FILE* out, const char* format, ...) {
  if (out == nullptr) {
    return;
  }
  std::fprintf(out, "sensor-sim: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}
