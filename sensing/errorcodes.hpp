// Result codes of the smart-sensor link and their texts.
#pragma once

#include <cstdint>

enum ErrorCode : int8_t {
  NoError = 0,
  InvalidData = -1,
  BadChecksum = -2,
  Timeout = -3,
};

// Room for the longest text, "Invalid data", and the NUL.
constexpr int ERROR_CODE_TEXT_SIZE = 16;

// Copies the code's text into out (ERROR_CODE_TEXT_SIZE bytes) and returns out.
char* error_code_text(ErrorCode code, char* out);

// Sends the code's text to the console, unchanged.
void error_code_print(ErrorCode code);
