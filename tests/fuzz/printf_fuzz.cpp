// Fuzz target for the station's formatting engine with the station's own formats and
// arbitrary argument texts and numbers: no argument may make it write past the capacity it
// is given or leave its text unterminated.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/microprintf.hpp"

namespace {

// Takes arguments from the fuzzer's bytes: a text up to the next NUL, numbers from the
// next bytes.
class FuzzArguments {
 public:
  FuzzArguments(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() {
    return at_ < size_ ? data_[at_++] : 0;
  }
  int32_t number() {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
      value = (value << 8) | byte();
    }
    return static_cast<int32_t>(value);
  }
  double real() {
    // Whole-number and fractional parts, finite and not: the station prints all of them.
    int32_t whole = number();
    uint8_t kind = byte();
    if (kind == 0xFF) {
      return whole < 0 ? -HUGE_VAL : HUGE_VAL;
    }
    if (kind == 0xFE) {
      return NAN;
    }
    return whole / 16.0 + (kind == 0xFD ? 1e30 : 0.0);
  }
  const char* text() {
    texts_[count_ % 4].clear();
    while (at_ < size_ && data_[at_] != 0) {
      texts_[count_ % 4].push_back(static_cast<char>(data_[at_++]));
    }
    at_++;
    return texts_[count_++ % 4].c_str();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  std::string texts_[4];
  int count_ = 0;
};

constexpr int kGuard = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArguments a(data, size);
  uint8_t which = a.byte();
  uint16_t capacity = a.byte();
  char out[256 + kGuard];
  memset(out, '#', sizeof out);
  int length = 0;
  // The formats the station prints with, each with its arguments.
  switch (which % 12) {
    case 0:
      length = micro_sprintf(out, capacity, "%s DATA %li", a.text(), static_cast<long>(a.number()));
      break;
    case 1:
      length = micro_sprintf(out, capacity, " : %f %f", a.real(), a.real());
      break;
    case 2:
      length = micro_sprintf(out, capacity, "caloxy %.1f", a.real());
      break;
    case 3:
      length = micro_sprintf(out, capacity, ":%s %s %x\n", a.text(), a.text(), a.number());
      break;
    case 4:
      length =
          micro_sprintf(out, capacity, "Sending command %s to sensor %i\n", a.text(), a.number());
      break;
    case 5:
      length = micro_sprintf(out, capacity, " %.1f %.1f", a.real(), a.real());
      break;
    case 6:
      length = micro_sprintf(out, capacity, "%i %i%%\n", a.number(), a.number());
      break;
    case 7:
      length = micro_sprintf(out, capacity, "%c%c%s", a.number(), a.number(), a.text());
      break;
    case 8:
      length = micro_sprintf(out, capacity, "%.9f %.0f %.4x %.9x", a.real(), a.real(), a.number(),
                             a.number());
      break;
    case 9:
      length = micro_sprintf(out, capacity, "# %s Sensor %i Error calibracion %i\n", a.text(),
                             a.number(), a.number());
      break;
    case 10:
      length = micro_sprintf(out, capacity, "Intervalo: %i  Slot: %i", a.number(), a.number());
      break;
    default:
      length = micro_sprintf(out, capacity, "%s", a.text());
      break;
  }
  if (length < 0 || length > capacity) {
    abort();
  }
  if (memchr(out, '\0', static_cast<size_t>(capacity) + 1) == nullptr) {
    abort();
  }
  for (int i = capacity + 1; i < static_cast<int>(sizeof out); i++) {
    if (out[i] != '#') {
      abort();  // written past the capacity and its NUL
    }
  }
  return 0;
}
