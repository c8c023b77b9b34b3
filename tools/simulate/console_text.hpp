// The console's small text rules: how a typed line falls into words, which numbers and
// sensor numbers its words take, and how the console's lines end.
#pragma once

#include <string>
#include <vector>

// The blank-separated words of line.
std::vector<std::string> console_text_words(const std::string& line);

// A finite decimal number that is the whole of text; false (value untouched) otherwise.
bool console_text_number(const std::string& text, double* value);

// A sensor number, "0" to "3"; false (sensor untouched) otherwise.
bool console_text_sensor(const std::string& text, int* sensor);

// text without the line feeds, carriage returns and blanks at its end.
std::string console_text_trimmed(std::string text);

// text ending in one line feed; the empty text stays empty.
std::string console_text_line(const std::string& text);

// value with two decimals ("6.50"), as the data server's thresholds are given.
std::string console_text_fixed(double value);

// text broken at blanks into lines of at most width columns (a longer word stands alone),
// every line after the first led by indent blanks; each line ends in a line feed. A width of
// 0 keeps the text on one line.
std::string console_text_wrapped(const std::string& text, size_t width, size_t indent);
