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
