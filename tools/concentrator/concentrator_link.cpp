/*
 * Sends command lines to a station and collects its replies, split into lines with the CRC of
 * framed ones checked. Bytes come from a TerminalPeer, either the link's own or one attached by
 * the caller, and pass through read_some into a reply's raw text. The line splitter cuts that text
 * and runs the frame check on each line. A reply ends by silence in read_reply, or by a caller's
 * condition in read_until; both also stop at a deadline or a lost link.
 */
#include "tools/concentrator/concentrator_link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sensing/crc16.hpp"

namespace {

constexpr size_t kCrcDigits = 4;
// ":" + one identifier character + blank + empty text + blank + four digits.
constexpr size_t kShortestFrame = 1 + 1 + 1 + 1 + kCrcDigits;

// Upper-case hexadecimal digit value, or -1: the station writes its CRC in upper case only.
int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Pads with zeros to the fixed width the check expects: 0x2F becomes 002F.
std::string hex4(uint16_t value) {
  char digits[kCrcDigits + 1];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value));
  return digits;
}

FrameCheck malformed(std::string problem) {
  FrameCheck check;
  check.status = FrameStatus::kMalformed;
  check.problem = std::move(problem);
  return check;
}

using Clock = std::chrono::steady_clock;

// Fractions are cut off, so less than one millisecond left already counts as none. The result is
// never negative.
int ms_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// crc is the value to start from, so a text fed in pieces, each call given the last result, yields
// the same as the whole text at once.
uint16_t concentrator_crc16(std::string_view bytes, uint16_t crc) {
  for (char c : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative where char is signed.
    crc = crc16_update(crc, static_cast<uint8_t>(c));
  }
  return crc;
}

FrameCheck concentrator_check_frame(std::string_view line) {
  // A line without the colon is a plain line, not a broken frame, and gets a default FrameCheck.
  if (line.empty() || line[0] != ':') {
    return FrameCheck{};
  }
  // Must come before the fields are cut out: with at least 8 characters none of the subtractions
  // below can go under zero.
  if (line.size() < kShortestFrame) {
    return malformed("too short for a framed reply");
  }
  // Located from the end, since the reply text may contain blanks of its own.
  std::string_view crc_field = line.substr(line.size() - kCrcDigits);
  if (line[line.size() - kCrcDigits - 1] != ' ') {
    return malformed("no blank in front of the CRC");
  }
  uint16_t received = 0;
  for (char c : crc_field) {
    int value = upper_hex_value(c);
    if (value < 0) {
      return malformed("CRC field \"" + std::string(crc_field) +
                       "\" is not four upper-case hexadecimal digits");
    }
    // Each digit shifts in four bits: 1A2F grows as 0x1, 0x1A, 0x1A2, 0x1A2F.
    received = static_cast<uint16_t>((received << 4) | value);
  }
  // The CRC covers identifier, blank and text: everything between the colon and the
  // blank in front of the CRC.
  std::string_view covered = line.substr(1, line.size() - 1 - kCrcDigits - 1);
  // The first blank ends the identifier; later ones belong to the text. For ":7 OK 1A2F" the
  // covered part is "7 OK", giving "7" and "OK".
  size_t blank = covered.find(' ');
  if (blank == std::string_view::npos) {
    return malformed("no blank between station identifier and reply text");
  }
  if (blank == 0) {
    return malformed("no station identifier after the colon");
  }
  FrameCheck check;
  check.station_id = std::string(covered.substr(0, blank));
  check.text = std::string(covered.substr(blank + 1));
  check.received_crc = received;
  check.computed_crc = concentrator_crc16(covered);
  // Identifier, text and both CRCs are already filled in, so a caller can still show what a
  // damaged frame said.
  if (check.received_crc != check.computed_crc) {
    check.status = FrameStatus::kCrcMismatch;
    check.problem =
        "received " + hex4(check.received_crc) + ", computed " + hex4(check.computed_crc);
    return check;
  }
  check.status = FrameStatus::kOk;
  return check;
}

// Builds what concentrator_check_frame accepts, without a line end. The identifier must be
// non-empty and free of blanks, or the check would divide the line elsewhere.
std::string concentrator_frame_line(std::string_view id, std::string_view text) {
  std::string covered = std::string(id) + " " + std::string(text);
  return ":" + covered + " " + hex4(concentrator_crc16(covered));
}

std::string concentrator_describe(const FrameCheck& check) {
  switch (check.status) {
    case FrameStatus::kOk:
      return "OK";
    case FrameStatus::kCrcMismatch:
      return "CRC wrong: " + check.problem;
    case FrameStatus::kMalformed:
      return "malformed framed reply: " + check.problem;
    case FrameStatus::kNotFramed:
      break;
  }
  return "plain line";
}

// Plain lines do not count against the reply, and one without any lines passes.
bool Reply::frames_ok() const {
  for (const ReplyLine& line : lines) {
    if (line.frame.framed() && !line.frame.ok()) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> Reply::framed_texts() const {
  std::vector<std::string> texts;
  for (const ReplyLine& line : lines) {
    if (line.frame.ok()) {
      texts.push_back(line.frame.text);
    }
  }
  return texts;
}

std::vector<ReplyLine> ConcentratorLineSplitter::feed(std::string_view bytes) {
  std::vector<ReplyLine> done;
  for (char c : bytes) {
    // Skips the line feed of a CR LF pair. after_cr_ outlives the call, so a pair split over two
    // reads still ends just one line. "A", CR, LF, "B", LF, LF gives "A", "B" and an empty line.
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = (c == '\r');
    if (c == '\r' || c == '\n') {
      done.push_back(ReplyLine{pending_, true, concentrator_check_frame(pending_)});
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
  }
  return done;
}

// Hands out an unfinished last line, marked false for having had no line end. With nothing pending
// it returns no line, and the splitter is ready for a new stream.
std::vector<ReplyLine> ConcentratorLineSplitter::flush() {
  std::vector<ReplyLine> done;
  if (!pending_.empty()) {
    done.push_back(ReplyLine{pending_, false, concentrator_check_frame(pending_)});
    pending_.clear();
  }
  after_cr_ = false;
  return done;
}

std::vector<ReplyLine> concentrator_split_lines(std::string_view raw) {
  ConcentratorLineSplitter splitter;
  std::vector<ReplyLine> lines = splitter.feed(raw);
  for (ReplyLine& line : splitter.flush()) {
    lines.push_back(std::move(line));
  }
  return lines;
}

bool concentrator_baud_supported(int baud) {
  return terminal_peer_baud_supported(baud);
}

bool ConcentratorLink::open(const std::string& device, int baud, std::string* error) {
  // Switches back to the own peer even if the open then fails, so an attached one is no longer
  // used.
  peer_ = &own_;
  return own_.open(device, baud, error);
}

void ConcentratorLink::attach(TerminalPeer& peer) {
  own_.close();
  // Only borrowed: peer must outlive its use here, and close leaves it open.
  peer_ = &peer;
}

void ConcentratorLink::close() {
  own_.close();
  peer_ = &own_;
}

bool ConcentratorLink::send_line(std::string_view line) {
  // The carriage return is what ends a command line; callers pass the line without it.
  return peer_->send(std::string(line) + "\r");
}

bool ConcentratorLink::send_command(std::string_view id, std::string_view command) {
  return send_line(std::string(id) + " " + std::string(command));
}

void ConcentratorLink::discard_input() {
  peer_->discard_input();
}

int ConcentratorLink::read_some(std::string& raw, int wait_ms) {
  int got = peer_->fill(std::chrono::milliseconds(wait_ms));
  // Also takes bytes that were pending before this read, so raw can grow even when the returned
  // count is 0 or -1.
  raw += peer_->consume();
  return got;
}

Reply ConcentratorLink::read_reply(int quiet_ms, int deadline_ms) {
  Reply reply;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    int left = ms_left(deadline);
    // The first bytes may take until the deadline; after that a pause of quiet_ms ends the reply.
    // With 200 and 1000, a reply whose last bytes come at 300 is returned at about 500.
    int wait = reply.raw.empty() ? left : std::min(quiet_ms, left);
    int got = read_some(reply.raw, wait);
    if (got < 0) {
      reply.link_lost = true;
      break;
    }
    // No bytes with raw still empty and time left, as after a signal, means waiting on.
    if (got == 0 && (!reply.raw.empty() || left == 0)) {
      break;
    }
    // Without this a station that never pauses would hold the loop past the deadline.
    if (ms_left(deadline) == 0) {
      break;
    }
  }
  reply.timed_out = reply.raw.empty();
  reply.lines = concentrator_split_lines(reply.raw);
  return reply;
}

Reply ConcentratorLink::read_until(const std::function<bool(const ReplyLine&)>& done,
                                   int deadline_ms) {
  Reply reply;
  ConcentratorLineSplitter splitter;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  while (!reply.matched) {
    int left = ms_left(deadline);
    if (left == 0) {
      break;
    }
    size_t before = reply.raw.size();
    int got = read_some(reply.raw, left);
    if (got < 0) {
      reply.link_lost = true;
      break;
    }
    // Passes on only the new bytes, because the splitter itself keeps the unfinished tail of the
    // earlier ones.
    for (ReplyLine& line : splitter.feed(std::string_view(reply.raw).substr(before))) {
      // done is not asked again after a match, but lines that arrived in the same read are still
      // kept.
      if (!reply.matched && done(line)) {
        reply.matched = true;
      }
      reply.lines.push_back(std::move(line));
    }
  }
  // An unfinished line is added for the record and is not offered to done.
  for (ReplyLine& line : splitter.flush()) {
    reply.lines.push_back(std::move(line));
  }
  reply.timed_out = reply.raw.empty();
  return reply;
}

Reply ConcentratorLink::transact(std::string_view id, std::string_view command, int quiet_ms,
                                 int deadline_ms) {
  // A failed send returns without reading, marked both lost and timed out. Older input is not
  // dropped here; a caller who wants a clean start calls discard_input first.
  if (!send_command(id, command)) {
    Reply reply;
    reply.link_lost = true;
    reply.timed_out = true;
    return reply;
  }
  return read_reply(quiet_ms, deadline_ms);
}
