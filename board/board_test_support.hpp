// For the board's unit tests: playing the peer program on the far side of a channel's
// pseudo terminal.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "board/serial.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"
#include "tests/fixture/descriptors.hpp"

// What a peer program learns from the daemon's announcement line.
struct Announcement {
  std::string slave;
  int fd = -1;
};

inline Announcement find_announcement(const std::string& text, int channel) {
  std::regex line("Using pseudo terminal (\\S+) for UART " + std::to_string(channel) +
                  " FD=(\\d+)\n");
  std::smatch match;
  Announcement found;
  if (std::regex_search(text, match, line)) {
    found.slave = match[1];
    found.fd = std::stoi(match[2]);
  }
  return found;
}

inline long milliseconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Waits until at least count bytes are queued for reading on fd (at most two seconds).
inline bool wait_queued(int fd, int count) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (milliseconds_since(start) < 2000) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= count) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// Waits for count bytes to arrive, then reads everything there is.
inline std::string peer_read(int fd, int count) {
  if (!wait_queued(fd, count)) {
    return "";
  }
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Writes all bytes; false when the terminal took fewer.
inline bool peer_write(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Waits for serial_wait_input to report input (at most about two seconds).
inline bool wait_input() {
  for (int i = 0; i < 100; i++) {
    if (serial_wait_input(20) > 0) {
      return true;
    }
  }
  return false;
}

// Every byte serial_getc gives until it has none.
inline std::string drain(uint8_t channel) {
  std::string text;
  int c;
  while ((c = serial_getc(channel)) >= 0) {
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// Closes what serial_open opened since before (the channels, the system log) and puts the
// serial module back at its program-start state.
inline void serial_close_since(const std::set<int>& before) {
  closelog();
  close_descriptors_since(before);
  serial_init();
}

// A board root with the serial module at its start state before and after, and the test as
// the peer program of the channels it opens.
class SerialPeerTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    before_ = open_descriptors();
    serial_init();
  }

  void TearDown() override {
    peers_.clear();
    serial_close_since(before_);
    BoardRootFixture::TearDown();
  }

  // Opens a channel that must become a pseudo terminal; returns its announcement.
  Announcement open_pseudo_terminal(uint8_t channel) {
    CapturedOutput printed = capture_output([&] { serial_open(channel, B9600); });
    Announcement found = find_announcement(printed.out, channel);
    EXPECT_FALSE(found.slave.empty()) << printed.out;
    return found;
  }

  // Opens the slave side as a peer program does, leaving its settings as they are.
  int open_peer(const std::string& slave) {
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << slave;
    if (fd >= 0) {
      peers_.push_back(fd);
    }
    return fd;
  }

  void close_peer(int fd) {
    close(fd);
    std::erase(peers_, fd);
  }

  std::vector<int> peers_;
  std::set<int> before_;  // the descriptors open before the test
};
