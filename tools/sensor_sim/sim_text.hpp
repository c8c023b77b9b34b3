// The words of the simulator's settings lines: how a line falls into words, the numbers and
// switches they take, how bytes and numbers are shown in its answers, and its verbose notes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// bytes with CR, LF, backslash and anything unprintable shown as \r, \n or \xNN.
std::string sim_text_visible(std::string_view bytes);

// The blank-separated words of line.
std::vector<std::string> sim_text_words(std::string_view line);

// A finite decimal number from low to high that is the whole of text; false (out
// untouched) otherwise.
bool sim_text_real(const std::string& text, double low, double high, double* out);

// A decimal integer from low to high that is the whole of text; false (out untouched)
// otherwise.
bool sim_text_whole(const std::string& text, long low, long high, int* out);

// "on", "1", "yes" or "off", "0", "no"; false (out untouched) for anything else.
bool sim_text_switch(const std::string& text, bool* out);

// value with decimals digits after the point.
std::string sim_text_fixed(double value, int decimals);

// A note of the verbose log: "sensor-sim: " and the formatted text on out, flushed at once;
// nothing when out is null.
void sim_text_note(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
