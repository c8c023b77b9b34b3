// A station whose panel can be seen: the real daemon with simulated sensors
// (SensingStation) and the board emulator's FUSE file system over its sandbox's sys/, so
// that the five LCD lines are decoded in the order the daemon writes them and the test sees
// what the panel shows. Texts are compared as pixels: the expected text is drawn with the
// station's own font tables (lcd_font) at the expected place and matched column by column
// against the emulator's picture.
//
//   e2e::PanelStation s(1);
//   std::string why;
//   if (!s.mount(&why)) GTEST_SKIP() << why;     // no FUSE here
//   s.station().write_config("sensors_active = 1\n");
//   ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
//   EXPECT_TRUE(s.wait_text(7, 0, "KAV0")) << s.report();
//
// Every level change of the bus is one write through FUSE, so a screen clear alone is some
// 25 000 of them: the waits here are generous, and a test should look for a few facts, not
// poll for many.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tools/board_emu/board_emu.hpp"

namespace e2e {

// Deadline for a picture that must come: several passes of a loaded machine, under qemu.
constexpr Millis kPanelDeadline{30000};

// The column bytes (bit 0 the top row of the page) that text takes on the panel in the
// station's normal font: each character's glyph and its blank spacing column.
std::vector<uint8_t> font_columns(std::string_view text);
// The column bytes of piece piece (0 the bottom one, on the bottom line) of text drawn in
// big glyphs of size 2 or 4: each glyph's piece and one blank column. Characters without a
// big glyph of that size are not expected here.
std::vector<uint8_t> font_big_columns(std::string_view text, uint8_t size, int piece);

// The byte the panel shows at column of line (page): its eight pixels, bit 0 the top one.
uint8_t panel_byte(const PanelFrame& frame, int line, int column);
// Whether the panel shows exactly these column bytes from column on line.
bool panel_shows_columns(const PanelFrame& frame, int line, int column,
                         const std::vector<uint8_t>& columns);
// Whether the panel shows text in the normal font from column on line.
bool panel_shows(const PanelFrame& frame, int line, int column, std::string_view text);
// Whether the panel shows text in big glyphs of size whose bottom pieces are on
// bottom_line, from column on.
bool panel_shows_big(const PanelFrame& frame, int bottom_line, int column, std::string_view text,
                     uint8_t size);
// Whether line is blank from column to the right edge.
bool panel_blank_from(const PanelFrame& frame, int line, int column);

// One text the panel is expected to show: from column on line in the normal font (size 1),
// or in big glyphs of size 2 or 4 whose bottom pieces are on line.
struct PanelText {
  int line;
  int column;
  std::string text;
  uint8_t size = 1;
};

// Whether the panel shows it.
bool panel_shows_text(const PanelFrame& frame, const PanelText& expected);
// For each text the panel does not show: where, what was expected and the column bytes the
// panel has there (expected first). "" when it shows them all.
std::string panel_mismatches(const PanelFrame& frame, const std::vector<PanelText>& texts);

// Makes the running daemon count seconds since its start from now on (its clock's
// seconds since start-up), by moving its start time back: writes the process's memory where
// the daemon's binary keeps that time (also under qemu, whose guest memory is part of its
// own). A day of uptime cannot be waited for in a test. false with the reason in *error.
bool daemon_set_seconds(pid_t pid, const std::string& binary, int32_t seconds, std::string* error);

class PanelStation {
 public:
  // A SensingStation with `sensors` simulated sensors whose water does not drift, so that a
  // reading is exactly what the test set.
  explicit PanelStation(int sensors = 1);
  // Stops the simulator and the daemon before it unmounts the emulator.
  ~PanelStation();
  PanelStation(const PanelStation&) = delete;
  PanelStation& operator=(const PanelStation&) = delete;

  // Mounts the emulator over the sandbox's sys/ (before boot). false when it is not
  // mounted: *why then holds one sentence for the skip when FUSE cannot be used here, and
  // is empty after a failure that is the test's (reported as a test failure).
  bool mount(std::string* why);
  // Boots the daemon (see SensingStation::boot) on the emulated board.
  bool boot(const std::string& fake_time);

  SensingStation& sensing() {
    return sensing_;
  }
  Station& station() {
    return sensing_.station();
  }
  SensorSim& sim() {
    return sensing_.sim();
  }
  BoardEmulator& emulator() {
    return emulator_;
  }

  // What the panel shows now.
  PanelFrame frame() const;
  // Waits until the panel shows what fact looks for; false at the deadline.
  bool wait_panel(const std::function<bool(const PanelFrame&)>& fact,
                  Millis deadline = kPanelDeadline);
  // Waits until the panel shows text (normal font) from column on line.
  bool wait_text(int line, int column, std::string_view text, Millis deadline = kPanelDeadline);
  // Waits until the panel shows all of texts at once. "" when it did, else what the last
  // picture lacked (see panel_mismatches).
  std::string wait_texts(const std::vector<PanelText>& texts, Millis deadline = kPanelDeadline);
  // Waits until the panel shows one of texts from column on line; its index, or -1.
  int wait_any(int line, int column, const std::vector<std::string>& texts,
               Millis deadline = kPanelDeadline);

  // The push-button, pressed or released by the world through the emulator.
  void press(bool held);

  // SensingStation's report with the panel in block characters and the emulator's status.
  std::string report();

 private:
  SensingStation sensing_;
  BoardEmulator emulator_;
  bool mounted_ = false;
};

}  // namespace e2e
