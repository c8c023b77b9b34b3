/*
 * Splits, checks and lays out console text, keeping no state between calls. The two parsers write
 * through their pointer after the whole text has passed, so a default the caller put there
 * survives a refusal. console_text_wrapped takes its words from console_text_words, so runs of
 * blanks inside its text shrink to one.
 */
#include "tools/simulate/console_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

std::vector<std::string> console_text_words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  std::string word;
  while (stream >> word) {
    words.push_back(word);
  }
  return words;
}

bool console_text_number(const std::string& text, double* value) {
  char* end = nullptr;
  errno = 0;
  double number = std::strtod(text.c_str(), &end);
  // strtod also takes exponents and leading blanks, so "1e3" passes. "1e999" sets errno, "4.0x"
  // stops before the end, and "nan" parses but is not finite: each is refused.
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(number)) {
    return false;
  }
  *value = number;
  return true;
}

bool console_text_sensor(const std::string& text, int* sensor) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '3') {
    return false;
  }
  *sensor = text[0] - '0';
  return true;
}

std::string console_text_trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string console_text_line(const std::string& text) {
  if (text.empty() || text.back() == '\n') {
    return text;
  }
  return text + "\n";
}

std::string console_text_fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string console_text_wrapped(const std::string& text, size_t width, size_t indent) {
  if (width == 0) {
    return console_text_line(text);
  }
  std::string out;
  std::string line;
  size_t columns = 0;  // of line, counting each UTF-8 character once
  auto shown = [](const std::string& word) {
    size_t count = 0;
    for (char c : word) {
      // UTF-8 continuation bytes look like 10xxxxxx and are skipped: "3°" is three bytes but
      // counts 2.
      count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
  };
  size_t lead = 0;  // the text's own blanks in front of its first word
  while (lead < text.size() && text[lead] == ' ') {
    lead++;
  }
  line = text.substr(0, lead);
  columns = lead;
  bool first_word = true;
  for (const std::string& word : console_text_words(text)) {
    size_t size = shown(word);
    // The first word never breaks, which would leave an empty line above it. At width 10, "abcd
    // efgh ij" reaches 4 + 1 + 4 = 9, then 12, so "ij" moves down.
    if (!first_word && columns + 1 + size > width) {
      out += line + "\n";
      line = std::string(indent, ' ') + word;
      columns = indent + size;
      continue;
    }
    line += (first_word ? "" : " ") + word;
    columns += (first_word ? 0 : 1) + size;
    first_word = false;
  }
  return out + line + "\n";
}
