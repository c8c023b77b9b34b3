// The concentrator's side of a station's radio channel: sends addressed command lines
// ("<id> <command>" and a carriage return) over a serial device or pseudo terminal and
// collects the station's answer lines, checking the CRC-16 of every framed reply.
//
// A framed reply line is ":" + station id + " " + reply text + " " + four upper-case
// hexadecimal digits. The CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no
// final exclusive-or) covers the characters between the colon and the blank before the
// CRC, so ":KAV0 abc E92B" is the line for station KAV0 and the text "abc".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/terminal_peer.hpp"

constexpr int CONCENTRATOR_DEFAULT_BAUD = 9600;
// The station's shell keeps 39 characters of a line and drops the rest.
constexpr size_t CONCENTRATOR_STATION_LINE_MAX = 39;

enum class FrameStatus {
  kOk,           // a framed reply whose CRC matches
  kCrcMismatch,  // a well-formed framed reply whose CRC does not match its text
  kMalformed,    // begins with the colon but is not a whole framed reply
  kNotFramed,    // no colon in front: a plain text line
};

struct FrameCheck {
  FrameStatus status = FrameStatus::kNotFramed;
  std::string station_id;     // between the colon and the first blank
  std::string text;           // the reply text, between the identifier's blank and the CRC's
  uint16_t received_crc = 0;  // the line's four digits (framed lines with a readable field)
  uint16_t computed_crc = 0;  // the CRC over identifier, blank and text
  std::string problem;        // why a line is kMalformed or kCrcMismatch, for the operator

  bool ok() const {
    return status == FrameStatus::kOk;
  }
  bool framed() const {
    return status != FrameStatus::kNotFramed;
  }
};

// One line received from the station, without its line end.
struct ReplyLine {
  std::string text;
  bool complete = true;  // false: the last piece, which no line end followed
  FrameCheck frame;
};

// What came back for one read.
struct Reply {
  std::string raw;               // every byte received, unchanged
  std::vector<ReplyLine> lines;  // raw cut into lines, each checked
  bool timed_out = false;        // nothing at all arrived before the deadline
  bool matched = false;          // read_until: a line satisfied the condition
  bool link_lost = false;        // the device failed or its other side closed

  // No framed line with a wrong or malformed CRC (true when there is no framed line).
  bool frames_ok() const;
  // The framed lines' reply texts, in order, for lines whose CRC matched.
  std::vector<std::string> framed_texts() const;
};

// The CRC-16/MODBUS of bytes, continuing from crc.
uint16_t concentrator_crc16(std::string_view bytes, uint16_t crc = 0xFFFF);

// Checks one line (without "\r\n") as a framed reply.
FrameCheck concentrator_check_frame(std::string_view line);

// The framed line a station sends for id and text, without its line end.
std::string concentrator_frame_line(std::string_view id, std::string_view text);

// "OK", "CRC wrong: received XXXX, computed YYYY", "malformed framed reply: ..." or
// "plain line": one phrase for the operator.
std::string concentrator_describe(const FrameCheck& check);

// Cuts a byte stream into lines. A line ends at "\r\n", at a lone "\r" (the station's echo
// of a typed carriage return) or at a lone "\n"; the pair "\r\n" split across two feeds
// still counts once.
class ConcentratorLineSplitter {
 public:
  // Adds bytes; returns the lines they completed, checked.
  std::vector<ReplyLine> feed(std::string_view bytes);
  // The unfinished last piece as an incomplete line (none when nothing is pending).
  std::vector<ReplyLine> flush();

 private:
  std::string pending_;
  bool after_cr_ = false;  // the last byte was "\r": a "\n" now only closes that pair
};

// All lines of a finished byte stream (ConcentratorLineSplitter feed and flush).
std::vector<ReplyLine> concentrator_split_lines(std::string_view raw);

// Speeds the link can set; false for anything else.
bool concentrator_baud_supported(int baud);

class ConcentratorLink {
 public:
  ConcentratorLink() = default;
  ConcentratorLink(const ConcentratorLink&) = delete;
  ConcentratorLink& operator=(const ConcentratorLink&) = delete;

  // Opens device read-write in raw mode, 8 data bits, no parity, one stop bit, at baud.
  // Returns true, or false with the reason in *error (when error is not null).
  bool open(const std::string& device, int baud = CONCENTRATOR_DEFAULT_BAUD,
            std::string* error = nullptr);
  // Speaks over a channel end that someone else holds (an end-to-end test's radio peer),
  // so that its transcript shows every byte this link read.
  void attach(TerminalPeer& peer);
  bool is_open() const {
    return peer_->is_open();
  }
  int fd() const {
    return peer_->fd();
  }
  TerminalPeer& peer() {
    return *peer_;
  }
  // Closes a device this link opened itself; an attached peer stays open.
  void close();

  // Sends line and a carriage return, whole. False when the link is closed or a write fails.
  bool send_line(std::string_view line);
  // Sends "<id> <command>" and a carriage return.
  bool send_command(std::string_view id, std::string_view command);

  // Drops whatever the station sent that nobody has read yet.
  void discard_input();

  // Waits up to deadline_ms for the first byte; after that, reads until quiet_ms pass
  // without a byte or the deadline (counted from the call) is reached.
  Reply read_reply(int quiet_ms, int deadline_ms);

  // Reads until a complete line satisfies done (Reply::matched) or deadline_ms pass. Bytes
  // behind the matching line that arrived in the same read are kept in the reply.
  Reply read_until(const std::function<bool(const ReplyLine&)>& done, int deadline_ms);

  // send_command, then read_reply.
  Reply transact(std::string_view id, std::string_view command, int quiet_ms, int deadline_ms);

 private:
  // Reads what is there within wait_ms into raw; returns the bytes read, or -1 on failure
  // (the device went away).
  int read_some(std::string& raw, int wait_ms);

  TerminalPeer own_;
  TerminalPeer* peer_ = &own_;
};
