// Result codes of the smart-sensor link and their texts.
#pragma once

#include <cstdint>

// A scoped value set: the names stay as the link gives them (ErrorCode::Timeout), without
// taking plain words such as Timeout from every file that includes this one.
enum class ErrorCode : int8_t {
  NoError = 0,
  InvalidData = -1,
  BadChecksum = -2,
  Timeout = -3,
};

// Room for the longest text, "Invalid data", and the NUL.
constexpr int ERROR_CODE_TEXT_SIZE = 16;

// The texts of the link's results, for a report of a failed exchange. No program of the
// station prints them today: the measurement cycle logs its own events instead.

// Copies the code's text into out (ERROR_CODE_TEXT_SIZE bytes) and returns out.
char* error_code_text(ErrorCode code, char* out);

// Sends the code's text to the console, unchanged.
void error_code_print(ErrorCode code);
