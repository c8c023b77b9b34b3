/*
 * Holds one end of a serial line or pseudo terminal and turns non-blocking reads and writes into
 * calls with deadlines. Input enters through fill, which appends it to both pending_ and
 * transcript_; the readers loop over fill and take their result from pending_ alone. An instance
 * gets its descriptor from open or adopt and owns it until close or destruction. A lost link does
 * not end a reader's wait, which goes on in short rests until its own time limit.
 */
#include "tools/common/terminal_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct BaudEntry {
  int baud;
  speed_t code;
};

// termios takes speeds as B constants, not as plain numbers, so a rate has to be listed here to be
// usable.
constexpr BaudEntry kBauds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

const BaudEntry* find_baud(int baud) {
  for (const BaudEntry& entry : kBauds) {
    if (entry.baud == baud) {
      return &entry;
    }
  }
  return nullptr;
}

// Clamped at zero because poll takes a negative timeout as waiting without limit.
PeerMillis remaining(Clock::time_point end) {
  auto left = std::chrono::duration_cast<PeerMillis>(end - Clock::now());
  return std::max(left, PeerMillis{0});
}

void set_flags(int fd) {
  // Flags are read first and added to, so those already set on the descriptor survive.
  int status = fcntl(fd, F_GETFL);
  if (status >= 0) {
    fcntl(fd, F_SETFL, status | O_NONBLOCK);
  }
  int descriptor = fcntl(fd, F_GETFD);
  if (descriptor >= 0) {
    fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC);
  }
}

// How long a reader's loop rests on a lost link before it looks again.
constexpr PeerMillis kLostRest{10};

}  // namespace

bool terminal_peer_baud_supported(int baud) {
  return find_baud(baud) != nullptr;
}

std::string terminal_peer_visible(std::string_view bytes) {
  std::string out;
  // Unsigned, so that a byte such as 0xE2 prints as \xe2 and is not sign-extended.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TerminalPeer::~TerminalPeer() {
  close();
}

bool TerminalPeer::open(const std::string& device, int baud, std::string* error) {
  // Shared failure exit: callers build the text from errno before close runs, and a half-opened
  // descriptor does not stay behind.
  auto fail = [&](const std::string& why) {
    if (error != nullptr) {
      *error = why;
    }
    close();
    return false;
  };
  close();
  const BaudEntry* speed = baud == 0 ? nullptr : find_baud(baud);
  if (baud != 0 && speed == nullptr) {
    return fail("unsupported speed " + std::to_string(baud));
  }
  // Non-blocking, so that a device without carrier cannot hang the open; reads wait in poll.
  fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    return fail(device + ": " + std::strerror(errno));
  }
  termios tio;
  if (tcgetattr(fd_, &tio) != 0) {
    return fail(device + ": not a terminal: " + std::strerror(errno));
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once with whatever is there; waiting is left to poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (speed != nullptr &&
      (cfsetispeed(&tio, speed->code) != 0 || cfsetospeed(&tio, speed->code) != 0)) {
    return fail(device + ": cannot set speed " + std::to_string(baud));
  }
  // TCSANOW applies the settings without flushing, so input already queued can still be read.
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
    return fail(device + ": cannot set raw mode: " + std::strerror(errno));
  }
  lost_ = false;
  pending_.clear();
  return true;
}

void TerminalPeer::adopt(int fd) {
  // Ownership passes here: the descriptor held before is closed, and the new one will be closed by
  // this object.
  close();
  set_flags(fd);
  fd_ = fd;
  lost_ = false;
  pending_.clear();
}

void TerminalPeer::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TerminalPeer::send(std::string_view bytes, PeerMillis deadline) {
  if (fd_ < 0) {
    return false;
  }
  auto end = Clock::now() + deadline;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A full buffer or a signal is worth another try; other errors end the send.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    // Looked at only when a write made no progress, so even a zero deadline gets one attempt.
    if (Clock::now() >= end) {
      return false;
    }
    pollfd waiting{fd_, POLLOUT, 0};
    // Short waits bring the loop back to the deadline check while the device stays full.
    poll(&waiting, 1, 10);
  }
  return true;
}

int TerminalPeer::fill(PeerMillis wait) {
  if (fd_ < 0) {
    return -1;
  }
  // poll reports a hang-up even though only POLLIN is asked for, so a closed far side gets as far
  // as the read below.
  pollfd waiting{fd_, POLLIN, 0};
  int ready = poll(&waiting, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    // A signal counts as nothing received, not as a failure.
    return errno == EINTR ? 0 : -1;
  }
  if (ready == 0) {
    return 0;
  }
  int got = 0;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      transcript_.append(buffer, static_cast<size_t>(n));
      got += static_cast<int>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      break;
    }
    // End of file, or EIO once the other side of a pseudo terminal has closed.
    if (got == 0) {
      lost_ = true;
      return -1;
    }
    // Bytes that came before the end are handed over first; a later call that reads nothing
    // reports the loss.
    break;
  }
  lost_ = false;
  return got;
}

void TerminalPeer::fill_or_rest(PeerMillis wait) {
  // fill returns at once on a lost link, so without this rest the readers' loops would use a full
  // processor until their deadline.
  if (fill(wait) < 0) {
    std::this_thread::sleep_for(std::min(wait, kLostRest));
  }
}

bool TerminalPeer::read_until(std::string_view text, PeerMillis deadline, std::string* got) {
  auto end = Clock::now() + deadline;
  for (;;) {
    // Searches all that is pending, so a text split over two reads is found. Coming before the
    // time check, it also lets a zero deadline match bytes already here.
    size_t at = pending_.find(text);
    if (at != std::string::npos) {
      size_t length = at + text.size();
      if (got != nullptr) {
        *got = pending_.substr(0, length);
      }
      pending_.erase(0, length);
      return true;
    }
    if (Clock::now() >= end) {
      if (got != nullptr) {
        *got = pending_;
      }
      return false;
    }
    fill_or_rest(std::min(remaining(end), PeerMillis{50}));
  }
}

std::string TerminalPeer::read_quiet(PeerMillis quiet, PeerMillis limit) {
  auto end = Clock::now() + limit;
  // Silence counts from the call itself. With quiet at 200 ms, nothing at all ends the wait at
  // 200; bytes at 150 move the end to about 350.
  auto last_arrival = Clock::now();
  while (Clock::now() < end) {
    auto silent_until = last_arrival + quiet;
    if (Clock::now() >= silent_until) {
      break;
    }
    size_t before = pending_.size();
    fill_or_rest(std::min({remaining(silent_until), remaining(end), PeerMillis{50}}));
    if (pending_.size() > before) {
      last_arrival = Clock::now();
    }
  }
  return consume();
}

std::string TerminalPeer::take_pending() {
  fill(PeerMillis{0});
  return consume();
}

std::string TerminalPeer::consume() {
  std::string out;
  // Swapping with an empty string hands over the bytes and leaves pending_ empty in one step.
  out.swap(pending_);
  return out;
}

void TerminalPeer::discard_input() {
  pending_.clear();
  if (fd_ < 0) {
    return;
  }
  tcflush(fd_, TCIFLUSH);
  // A pseudo terminal may still hold bytes the flush did not reach; read them away, but
  // not for ever from a station that keeps talking.
  char scratch[256];
  // At most 64 * 256 = 16384 bytes are dropped here, and they enter neither pending_ nor the
  // transcript.
  for (int round = 0; round < 64 && ::read(fd_, scratch, sizeof scratch) > 0; round++) {
  }
}
