// The far end of one of the station's serial channels, as a PC program holds it: a
// terminal device or the master side of a pseudo terminal, raw, non-blocking, with what
// arrived kept twice: pending (not yet consumed by a reader) and the whole transcript
// (everything received since the peer was opened), so that a failing test can show what
// the peer that read the bytes received. The concentrator, the end-to-end harness and the
// simulation console share it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

using PeerMillis = std::chrono::milliseconds;

// Deadline for a fact that must come: long enough for a loaded machine running the tests in
// parallel. A passing test never waits for it; only a failing one does.
constexpr PeerMillis kPeerDeadline{15000};

class TerminalPeer {
 public:
  TerminalPeer() = default;
  ~TerminalPeer();
  TerminalPeer(const TerminalPeer&) = delete;
  TerminalPeer& operator=(const TerminalPeer&) = delete;

  // Opens device read-write, non-blocking, close-on-exec, as no controlling terminal, and
  // sets it raw: 8 data bits, no parity, one stop bit, no echo, no line editing, no
  // translation, no flow control, at baud (0 leaves the speed as it is). Bytes already
  // queued stay. false, with the reason in *error when given, when it cannot.
  bool open(const std::string& device, int baud = 0, std::string* error = nullptr);
  // Takes over an open descriptor (made non-blocking and close-on-exec here).
  void adopt(int fd);
  bool is_open() const {
    return fd_ >= 0;
  }
  int fd() const {
    return fd_;
  }
  // Closes the descriptor; pending and transcript stay.
  void close();

  // Writes all of bytes within deadline; false when the peer is closed or a write fails.
  bool send(std::string_view bytes, PeerMillis deadline = kPeerDeadline);

  // Waits at most wait for bytes and reads all that are there into pending and the
  // transcript. Returns the number read, or -1 at once when the device failed or its other
  // side has hung up (a pseudo-terminal master whose slave is closed).
  int fill(PeerMillis wait);
  // True when the last read failed that way; the next read that works clears it.
  bool lost() const {
    return lost_;
  }

  // Reads until text has arrived or the deadline has passed. On success the received bytes
  // up to and including text are consumed (returned in *got when given); later bytes stay
  // pending. On failure everything pending is returned in *got and stays.
  bool read_until(std::string_view text, PeerMillis deadline, std::string* got = nullptr);
  // Reads until nothing has arrived for quiet or limit has passed; returns and consumes
  // everything pending.
  std::string read_quiet(PeerMillis quiet, PeerMillis limit = kPeerDeadline);
  // Reads once without waiting, then consumes and returns what is pending.
  std::string take_pending();
  // Consumes and returns what is pending, without reading.
  std::string consume();
  // Drops what is pending and whatever the device still holds unread.
  void discard_input();

  // Every byte received since the peer was opened, consumed or not.
  const std::string& transcript() const {
    return transcript_;
  }

 private:
  // fill's wait for a reader's loop: a lost link is waited out, not spun on.
  void fill_or_rest(PeerMillis wait);

  int fd_ = -1;
  bool lost_ = false;
  std::string pending_;
  std::string transcript_;
};

// Bauds a peer can set; 0 for anything else.
bool terminal_peer_baud_supported(int baud);

// Control characters shown visibly ("\r", "\n" with a real line end, "\x1b"), so that a
// transcript in a failure message shows what came.
std::string terminal_peer_visible(std::string_view bytes);
