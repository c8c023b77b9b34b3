/*
 * Draws an expected text as column bytes from the station's font tables and compares them with the
 * picture the board emulator decodes. The text checks all end in panel_shows_columns, and the
 * waits of PanelStation repeat such a check on fresh frames until it holds or a deadline passes.
 * Apart from that, daemon_set_seconds finds a variable in the symbol table of the daemon's ELF
 * file, translates its address through /proc/<pid>/maps and overwrites it through /proc/<pid>/mem.
 * A PanelStation must be mounted before it is booted; mounted_ carries that from one call to the
 * other.
 */
#include "tests/e2e/panel_station.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "display/lcd_font.hpp"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the picture: a pass of the loop redraws two lines in some
// tenths of a second, so this sees every state a pass leaves.
constexpr Millis kPanelPoll{20};

// The second of the monotonic clock at the daemon's start (a signed 32-bit number), as the
// compiler names the static variable of the clock's module.
constexpr const char kStartSymbol[] = "_ZL18clock_start_second";

// Copies the glyph up to its end marker, so glyphs may differ in width, then adds the blank column
// that separates it from the next one.
void append_glyph(std::vector<uint8_t>* columns, uint8_t code) {
  for (const uint8_t* p = lcd_font_glyph(code); *p != LCD_FONT_END_MARKER; p++) {
    columns->push_back(*p);
  }
  columns->push_back(0);
}

// ---------------------------------------------------------------------------------------
// A symbol's address in an ELF file of either class and byte order.

struct ElfFile {
  // The whole file, so that offsets from its headers index it directly. An offset beyond the end
  // throws std::out_of_range from at() instead of reading stray memory.
  std::string bytes;
  bool is64 = false;
  bool big_endian = false;

  // Joins size bytes (8 at most) in the file's byte order, whatever this machine's own is. The
  // bytes 00 03 give 3 in a big-endian file (shifts 8 and 0) and 768 in a little-endian one
  // (shifts 0 and 8).
  uint64_t get(size_t at, int size) const {
    uint64_t value = 0;
    for (int i = 0; i < size; i++) {
      uint8_t byte = static_cast<uint8_t>(bytes.at(at + static_cast<size_t>(i)));
      int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
      value |= static_cast<uint64_t>(byte) << shift;
    }
    return value;
  }
  uint64_t word(size_t at) const {  // an address or offset of the file's class
    return get(at, is64 ? 8 : 4);
  }
};

// A file that cannot be opened leaves the content empty, so it fails the size test below and is
// reported as not being an ELF file.
bool elf_read(const std::string& path, ElfFile* elf, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  elf->bytes = content.str();
  // 64 bytes is the header size of the 64-bit class, so the header fields read later exist in
  // either class. The magic is split in two literals because the E would otherwise be taken as a
  // further hex digit of \x7f.
  if (elf->bytes.size() < 64 || elf->bytes.compare(0, 4,
                                                   "\x7f"
                                                   "ELF") != 0) {
    *error = path + " is not an ELF file";
    return false;
  }
  elf->is64 = elf->bytes[4] == 2;
  elf->big_endian = elf->bytes[5] == 2;
  return true;
}

// The lowest address of a loaded segment, rounded down to its page (the start of the
// first mapping of the file), and the symbol's address, both as the file gives them.
bool elf_symbol(const ElfFile& elf, const std::string& name, uint64_t* first_load, uint64_t* symbol,
                std::string* error) {
  // In each pair of offsets below, the first is the field's place in the 64-bit layout and the
  // second its place in the 32-bit one.
  const bool w = elf.is64;
  const uint64_t phoff = elf.word(w ? 0x20 : 0x1C);
  const uint64_t shoff = elf.word(w ? 0x28 : 0x20);
  const uint64_t phentsize = elf.get(w ? 0x36 : 0x2A, 2);
  const uint64_t phnum = elf.get(w ? 0x38 : 0x2C, 2);
  const uint64_t shentsize = elf.get(w ? 0x3A : 0x2E, 2);
  const uint64_t shnum = elf.get(w ? 0x3C : 0x30, 2);
  constexpr uint32_t kLoad = 1;
  constexpr uint32_t kSymbolTable = 2;
  *first_load = UINT64_MAX;
  for (uint64_t i = 0; i < phnum; i++) {
    size_t at = phoff + i * phentsize;
    if (elf.get(at, 4) != kLoad) {
      continue;
    }
    uint64_t vaddr = elf.word(at + (w ? 0x10 : 0x08));
    uint64_t align = elf.word(at + (w ? 0x30 : 0x1C));
    // Mappings start on 4096-byte pages even when a segment asks for a coarser alignment: with
    // align 0x10000, vaddr 0x1F234 gives 0x1F000, not 0x10000. An align of 0 becomes 1, which
    // leaves vaddr unchanged. The mask below needs a power of two.
    uint64_t page = align > 4096 ? 4096 : (align == 0 ? 1 : align);
    *first_load = std::min(*first_load, vaddr & ~(page - 1));
  }
  for (uint64_t i = 0; i < shnum; i++) {
    size_t at = shoff + i * shentsize;
    // The full symbol table is needed because a static variable has a local symbol; stripping the
    // binary removes this table.
    if (elf.get(at + 4, 4) != kSymbolTable) {
      continue;
    }
    uint64_t offset = elf.word(at + (w ? 0x18 : 0x10));
    uint64_t size = elf.word(at + (w ? 0x20 : 0x14));
    // The index of the section that holds this table's names; the names' file offset is then read
    // from that section's header.
    uint64_t link = elf.get(at + (w ? 0x28 : 0x18), 4);
    uint64_t entry = elf.word(at + (w ? 0x38 : 0x24));
    uint64_t strings = elf.word(shoff + link * shentsize + (w ? 0x18 : 0x10));
    // The test for a zero entry size comes first, as it guards the division.
    for (uint64_t s = 0; entry != 0 && s < size / entry; s++) {
      size_t sym = offset + s * entry;
      uint64_t name_at = strings + elf.get(sym, 4);
      // The length includes the terminating NUL, so only the whole name matches and not a longer
      // one that begins with it.
      if (elf.bytes.compare(name_at, name.size() + 1, name.c_str(), name.size() + 1) == 0) {
        *symbol = elf.word(sym + (w ? 0x08 : 0x04));
        return *first_load != UINT64_MAX;
      }
    }
  }
  *error = "no symbol " + name + " in the daemon's binary (stripped?)";
  return false;
}

// The address where the process has mapped the start of the file (its mapping at offset
// 0), from /proc/<pid>/maps.
bool mapped_start(pid_t pid, const std::string& file, uint64_t* start, std::string* error) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode, path;
    fields >> range >> mode >> offset >> device >> inode >> path;
    // The path is compared first, so the offset is parsed only for the file's own mappings. An
    // anonymous mapping has no path and leaves it empty. The match is exact, so the caller must
    // pass a resolved path.
    if (path == file && std::stoull(offset, nullptr, 16) == 0) {
      *start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      return true;
    }
  }
  *error = file + " is not mapped by process " + std::to_string(pid);
  return false;
}

}  // namespace

std::vector<uint8_t> font_columns(std::string_view text) {
  std::vector<uint8_t> columns;
  for (char c : text) {
    append_glyph(&columns, static_cast<uint8_t>(c));
  }
  return columns;
}

std::vector<uint8_t> font_big_columns(std::string_view text, uint8_t size, int piece) {
  std::vector<uint8_t> columns;
  for (char c : text) {
    // The font gives the code of the bottom piece, and the pieces above it have the codes just
    // below: with bottom 20, piece 1 is code 19. A result of 0 means there is no such glyph and is
    // recorded as a test failure.
    uint8_t bottom = lcd_font_big_piece(static_cast<uint8_t>(c), size);
    EXPECT_NE(bottom, 0) << "no big glyph of size " << int{size} << " for '" << c << "'";
    append_glyph(&columns, static_cast<uint8_t>(bottom - piece));
  }
  return columns;
}

uint8_t panel_byte(const PanelFrame& frame, int line, int column) {
  uint8_t byte = 0;
  for (int bit = 0; bit < 8; bit++) {
    if (frame.dark[line * 8 + bit][column]) {
      byte = static_cast<uint8_t>(byte | (1 << bit));
    }
  }
  return byte;
}

bool panel_shows_columns(const PanelFrame& frame, int line, int column,
                         const std::vector<uint8_t>& columns) {
  // These tests keep panel_byte inside the picture. Columns that end exactly at the right edge are
  // accepted, and a panel that is not showing matches nothing, not even blank columns.
  if (!frame.showing || line < 0 || line >= PANEL_HEIGHT / 8 || column < 0 ||
      column + static_cast<int>(columns.size()) > PANEL_WIDTH) {
    return false;
  }
  for (size_t i = 0; i < columns.size(); i++) {
    if (panel_byte(frame, line, column + static_cast<int>(i)) != columns[i]) {
      return false;
    }
  }
  return true;
}

bool panel_shows(const PanelFrame& frame, int line, int column, std::string_view text) {
  return panel_shows_columns(frame, line, column, font_columns(text));
}

bool panel_shows_big(const PanelFrame& frame, int bottom_line, int column, std::string_view text,
                     uint8_t size) {
  for (int piece = 0; piece < size; piece++) {
    if (!panel_shows_columns(frame, bottom_line - piece, column,
                             font_big_columns(text, size, piece))) {
      return false;
    }
  }
  return true;
}

bool panel_shows_text(const PanelFrame& frame, const PanelText& expected) {
  if (expected.size == 1) {
    return panel_shows(frame, expected.line, expected.column, expected.text);
  }
  return panel_shows_big(frame, expected.line, expected.column, expected.text, expected.size);
}

// The shown bytes are read without regard to frame.showing, so equal expected and shown rows can
// appear when the panel is not showing.
std::string panel_mismatches(const PanelFrame& frame, const std::vector<PanelText>& texts) {
  std::ostringstream out;
  for (const PanelText& t : texts) {
    if (panel_shows_text(frame, t)) {
      continue;
    }
    out << "line " << t.line << " column " << t.column << (t.size > 1 ? " big " : " ") << '"'
        << terminal_peer_visible(t.text) << '"';
    for (int piece = 0; piece < t.size; piece++) {
      std::vector<uint8_t> want =
          t.size == 1 ? font_columns(t.text) : font_big_columns(t.text, t.size, piece);
      out << "\n  page " << t.line - piece << " expected";
      for (uint8_t b : want) {
        out << " " << std::hex << std::setw(2) << std::setfill('0') << int{b};
      }
      out << "\n  page " << t.line - piece << " shown   ";
      // A text too wide for the panel is expected in full, but its shown bytes stop at the right
      // edge.
      for (size_t i = 0; i < want.size() && t.column + static_cast<int>(i) < PANEL_WIDTH; i++) {
        int line = t.line - piece;
        uint8_t b =
            line >= 0 && line < 8 ? panel_byte(frame, line, t.column + static_cast<int>(i)) : 0;
        out << " " << std::hex << std::setw(2) << std::setfill('0') << int{b};
      }
      // std::hex stays set on the stream; without this, column 100 of the next text would be
      // printed as 64.
      out << std::dec;
    }
    out << "\n";
  }
  return out.str();
}

// The column may be at most PANEL_WIDTH, since the count of blank columns is converted to an
// unsigned size.
bool panel_blank_from(const PanelFrame& frame, int line, int column) {
  return panel_shows_columns(frame, line, column,
                             std::vector<uint8_t>(static_cast<size_t>(PANEL_WIDTH - column), 0));
}

bool daemon_set_seconds(pid_t pid, const std::string& binary, int32_t seconds, std::string* error) {
  char resolved[PATH_MAX];
  // The kernel lists mappings under the resolved path, and mapped_start compares that text
  // exactly, so a symbolic link or relative path would not be found.
  if (realpath(binary.c_str(), resolved) == nullptr) {
    *error = "cannot find " + binary;
    return false;
  }
  ElfFile elf;
  uint64_t first_load = 0;
  uint64_t symbol = 0;
  uint64_t start = 0;
  if (!elf_read(resolved, &elf, error) ||
      !elf_symbol(elf, kStartSymbol, &first_load, &symbol, error) ||
      !mapped_start(pid, resolved, &start, error)) {
    return false;
  }
  // A start that far back: the daemon counts seconds (or one less, until its start's
  // fraction of a second has passed) from now on. qemu's guest reads the same monotonic
  // clock as this process. In the daemon's byte order: big-endian on the board.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // This may well be negative: at second 5000, asking for 86400 gives -81400, and 5000 - (-81400)
  // is the day of uptime wanted.
  const int32_t started = static_cast<int32_t>(now.tv_sec) - seconds;
  unsigned char value[4];
  // For -81400 (0xFFFEC208) the bytes are FF FE C2 08 in big-endian order and the reverse in
  // little-endian. The conversion to unsigned keeps the sign out of the shift.
  for (int i = 0; i < 4; i++) {
    int shift = elf.big_endian ? 8 * (3 - i) : 8 * i;
    value[i] = static_cast<unsigned char>(static_cast<uint32_t>(started) >> shift);
  }
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  int fd = open(mem.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + mem + ": " + std::strerror(errno);
    return false;
  }
  // The symbol's distance from the first loaded page is the same in the file and in memory: with
  // first_load 0x10000, symbol 0x21040 and start 0x40010000 the address is 0x40021040.
  off_t address = static_cast<off_t>(start + (symbol - first_load));
  ssize_t written = pwrite(fd, value, sizeof value, address);
  // Kept before close, which may change errno.
  int failure = errno;
  close(fd);
  if (written != static_cast<ssize_t>(sizeof value)) {
    *error = "cannot write the daemon's memory: " + std::string(std::strerror(failure));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// PanelStation

namespace {

BoardEmuOptions emulator_options(const std::string& root) {
  BoardEmuOptions options;
  options.root = root;
  // The tests read the picture from memory; files and the socket would only cost time.
  options.publish = false;
  options.control = false;
  return options;
}

}  // namespace

// sensing_ is declared before emulator_, so the sandbox's root already exists when the emulator's
// options ask for it. Swapping the two members would break this.
PanelStation::PanelStation(int sensors)
    : sensing_(sensors), emulator_(emulator_options(sensing_.station().root())) {
  // The settings are read, changed and written back, so that those other than the two drifts keep
  // their values.
  SimSettings settings = sensing_.sim().settings();
  settings.temperature_drift = 0.0;
  settings.salinity_drift = 0.0;
  sensing_.sim().set_settings(settings);
}

// The explicit stops are needed: left to the members, emulator_ would be destroyed first, because
// it is declared last.
PanelStation::~PanelStation() {
  // The daemon ends before its files go; an unmount under a running daemon would end it
  // with a write error instead.
  sim().stop();
  station().stop();
  emulator_.stop();
}

bool PanelStation::mount(std::string* why) {
  why->clear();
  std::string message;
  switch (emulator_.start(&message)) {
    case BoardEmuStart::kMounted:
      mounted_ = true;
      return true;
    case BoardEmuStart::kFuseUnavailable:
      *why =
          "the board emulator cannot mount its file system here, so the panel cannot be "
          "seen: " +
          message;
      return false;
    case BoardEmuStart::kFailed:
      // *why stays empty here, which lets the caller tell this failure from a reason to skip.
      ADD_FAILURE() << "board emulator: " << message;
      return false;
  }
  return false;
}

bool PanelStation::boot(const std::string& fake_time) {
  if (!mounted_) {
    ADD_FAILURE() << "boot before mount";
    return false;
  }
  return sensing_.boot(fake_time);
}

PanelFrame PanelStation::frame() const {
  return emulator_.frame();
}

// The fact is tested before the clock, so even a deadline of 0 gets one look. Each look takes one
// frame, so everything the fact tests holds for the same picture.
bool PanelStation::wait_panel(const std::function<bool(const PanelFrame&)>& fact, Millis deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    if (fact(frame())) {
      return true;
    }
    if (Clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(kPanelPoll);
  }
}

bool PanelStation::wait_text(int line, int column, std::string_view text, Millis deadline) {
  return wait_panel([&](const PanelFrame& f) { return panel_shows(f, line, column, text); },
                    deadline);
}

std::string PanelStation::wait_texts(const std::vector<PanelText>& texts, Millis deadline) {
  bool shown = wait_panel(
      [&](const PanelFrame& f) {
        for (const PanelText& t : texts) {
          if (!panel_shows_text(f, t)) {
            return false;
          }
        }
        return true;
      },
      deadline);
  // The frame is taken anew, so texts that appear just after the last look still give an empty
  // result.
  return shown ? "" : panel_mismatches(frame(), texts);
}

// If several texts match, the lowest index wins. A text also matches where a longer one beginning
// with it is shown, so "KAV0" has to come before "KAV" to be told apart.
int PanelStation::wait_any(int line, int column, const std::vector<std::string>& texts,
                           Millis deadline) {
  int found = -1;
  wait_panel(
      [&](const PanelFrame& f) {
        for (size_t i = 0; i < texts.size(); i++) {
          if (panel_shows(f, line, column, texts[i])) {
            found = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

void PanelStation::press(bool held) {
  emulator_.press_button(held);
}

// The picture is the one at the time of this call, which may be newer than the one a wait gave up
// on.
std::string PanelStation::report() {
  return sensing_.report() + "\n===== the panel now =====\n" + panel_text(frame(), true) +
         "\n===== board emulator =====\n" + emulator_.status_text();
}

}  // namespace e2e
