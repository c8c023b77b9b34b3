// The station's formatting engine and its buffer front end (the console's is micro_printf
// in microio). The whole language is
// %i %li %c %s %x %.Nx %f %.Nf %%; every other sequence behind '%' is dropped without
// taking an argument, and output stops at the buffer's capacity.
#include "support/microprintf.hpp"

#include "support/floattostring.hpp"
#include "support/hexadecimal.hpp"
#include "support/inttostring.hpp"

namespace {

// "%f" without a precision prints two decimals.
constexpr uint8_t FORMAT_DEFAULT_PRECISION = 2;

// "%x" prints the low 16 bits; "%.Nx" has eight digits of its own, then the sign's.
constexpr uint8_t FORMAT_HEX_VALUE_DIGITS = 8;

// State of one formatting call.
struct FormatState {
  char* out;
  uint16_t capacity;
  uint16_t position;
};

bool format_full(const FormatState& s) {
  return s.position >= s.capacity;
}

// Appends one character unless the output is full.
void format_put(FormatState& s, char c) {
  if (format_full(s)) {
    return;
  }
  s.out[s.position++] = c;
}

// Appends a string, cut at the capacity.
void format_put_text(FormatState& s, const char* text) {
  for (; *text != '\0' && !format_full(s); text++) {
    s.out[s.position++] = *text;
  }
}

void format_put_int(FormatState& s, int32_t value) {
  char text[INT_TO_STRING_SIZE];
  int_to_string(value, text);
  format_put_text(s, text);
}

// "%x": the low 16 bits as four digits, high byte first.
void format_put_hex16(FormatState& s, int32_t value) {
  char digits[4];
  uint32_t bits = static_cast<uint32_t>(value);
  hex_byte(static_cast<uint8_t>(bits >> 8), digits);
  hex_byte(static_cast<uint8_t>(bits), digits + 2);
  for (char d : digits) {
    format_put(s, d);
  }
}

// "%.Nx": N digits, most significant first; digits above the eighth repeat the sign.
void format_put_hex_digits(FormatState& s, int32_t value, uint8_t digits) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = digits - 1; i >= 0; i--) {
    if (i >= FORMAT_HEX_VALUE_DIGITS) {
      format_put(s, value < 0 ? 'F' : '0');
      continue;
    }
    format_put(s, hex_digit(bits >> (4 * i)));
  }
}

void format_put_float(FormatState& s, double value, uint8_t precision) {
  char text[FLOAT_TO_STRING_SIZE];
  // Readings are single precision; the station prints them with float arithmetic.
  float_to_string(static_cast<float>(value), text, precision);
  format_put_text(s, text);
}

}  // namespace

int micro_vformat(char* out, uint16_t capacity, const char* format, va_list args) {
  if (out == nullptr) {
    return 0;
  }
  FormatState s{out, capacity, 0};
  if (format == nullptr) {
    out[0] = '\0';
    return 0;
  }
  // A copy of its own, so the list is consumed portably by va_arg here and left to the
  // caller untouched.
  va_list ap;
  va_copy(ap, args);

  const char* f = format;
  while (*f != '\0' && !format_full(s)) {
    char c = *f++;
    if (c != '%') {
      s.out[s.position++] = c;
      continue;
    }
    // A lone '%', or a sequence cut by the end of the format, ends the formatting; the
    // engine never reads past the format's NUL.
    c = *f++;
    if (c == '\0') {
      break;
    }
    uint8_t precision = FORMAT_DEFAULT_PRECISION;
    bool has_precision = false;
    if (c == '.') {
      char digit = *f++;
      if (digit == '\0') {
        break;
      }
      if (digit < '0' || digit > '9') {
        continue;
      }
      precision = static_cast<uint8_t>(digit - '0');
      has_precision = true;
      c = *f++;
      if (c == '\0') {
        break;
      }
    }
    bool is_long = false;
    if (c == 'l') {
      char next = *f++;
      if (next == '\0') {
        break;
      }
      if (next != 'i') {
        continue;
      }
      c = next;
      is_long = true;
    }
    switch (c) {
      case 'i':
        // long is 32 bits on the board and 64 on a PC; the station's longs hold 32-bit
        // values, printed the same on both.
        format_put_int(s, is_long ? static_cast<int32_t>(va_arg(ap, long)) : va_arg(ap, int));
        break;
      case 'c':
        format_put(s, static_cast<char>(va_arg(ap, int)));
        break;
      case 's': {
        const char* text = va_arg(ap, const char*);
        format_put_text(s, text != nullptr ? text : "(null)");
        break;
      }
      case 'x':
        if (has_precision) {
          format_put_hex_digits(s, va_arg(ap, int), precision);
        } else {
          format_put_hex16(s, va_arg(ap, int));
        }
        break;
      case 'f':
        format_put_float(s, va_arg(ap, double), precision);
        break;
      case '%':
        format_put(s, '%');
        break;
      default:
        // Widths, flags and unknown letters: the character is dropped, no argument taken.
        break;
    }
  }
  va_end(ap);
  s.out[s.position] = '\0';
  return s.position;
}

int micro_sprintf(char* out, uint16_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = micro_vformat(out, capacity, format, args);
  va_end(args);
  return length;
}
