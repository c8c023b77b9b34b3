// Fuzz target for the board emulator's LCD bus decoder: any sequence of levels on the five
// lines (a daemon's bug, a half-written transfer, a reset in the middle) must leave the
// controller's addresses inside its memory.
#include <cstdint>
#include <cstdlib>

#include "tools/board_emu/lcd_bus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LcdBusDecoder decoder;
  for (size_t i = 0; i < size; i++) {
    // Low three bits: the line (values past the five lines are ignored by the decoder);
    // the next bit: the level.
    decoder.set_level(static_cast<LcdLine>(data[i] & 0x07), (data[i] >> 3) & 1);
  }
  // Writes outside the memory are the sanitizers' to catch; the registers must hold what
  // their commands can set.
  const LcdRegisters& r = decoder.controller().registers();
  if (r.volume > 63 || r.start_line > 63 || r.regulation_ratio > 7 || r.page > 15 ||
      decoder.pending_bits() < 0 || decoder.pending_bits() > 7) {
    abort();
  }
  return 0;
}
