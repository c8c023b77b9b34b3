// The station's own formatted printing, with its short list of conversions:
// %i %li %c %s %x %.Nx %f %.Nf %%. No widths, no flags; anything else is dropped.
#pragma once

#include <cstdarg>
#include <cstdint>

// Room of the console printf's own buffer (micro_printf in microio): one call prints at
// most this many characters.
constexpr int MICRO_PRINTF_CAPACITY = 80;

// Formats into out, at most capacity characters plus the NUL (out holds capacity + 1).
// Returns the number of characters written, without the NUL.
int micro_vformat(char* out, uint16_t capacity, const char* format, va_list args);

// micro_vformat with variable arguments.
int micro_sprintf(char* out, uint16_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
