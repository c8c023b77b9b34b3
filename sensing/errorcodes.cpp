// Texts of the sensor link's result codes, indexed by the magnitude of the code.
#include "sensing/errorcodes.hpp"

#include <cstring>
#include <string_view>

#include "support/microio.hpp"

namespace {

constexpr const char* ERROR_CODE_TEXTS[] = {
    "No error",      // 0 NoError
    "Invalid data",  // -1 InvalidData
    "Bad checksum",  // -2 BadChecksum
    "Timeout",       // -3 Timeout
};

constexpr int ERROR_CODE_TEXT_COUNT = sizeof ERROR_CODE_TEXTS / sizeof ERROR_CODE_TEXTS[0];

// A value outside the four codes would index past the table; it gets this text instead.
constexpr const char ERROR_CODE_UNKNOWN[] = "Unknown error";

consteval bool error_code_texts_fit() {
  for (const char* text : ERROR_CODE_TEXTS) {
    if (std::string_view(text).size() >= ERROR_CODE_TEXT_SIZE) {
      return false;
    }
  }
  return sizeof ERROR_CODE_UNKNOWN <= ERROR_CODE_TEXT_SIZE;
}
static_assert(error_code_texts_fit());

const char* error_code_lookup(ErrorCode code) {
  // Widened first: the magnitude of -128 does not fit a signed 8-bit value.
  int index = static_cast<int8_t>(code);
  if (index < 0) {
    index = -index;
  }
  if (index >= ERROR_CODE_TEXT_COUNT) {
    return ERROR_CODE_UNKNOWN;
  }
  return ERROR_CODE_TEXTS[index];
}

}  // namespace

char* error_code_text(ErrorCode code, char* out) {
  if (out == nullptr) {
    return out;
  }
  const char* text = error_code_lookup(code);
  memcpy(out, text, strlen(text) + 1);
  return out;
}

void error_code_print(ErrorCode code) {
  console_puts(error_code_lookup(code));
}
