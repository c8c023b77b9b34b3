// The serial layer's shared cases (tests/fakes/serial_contract.hpp) against the board's
// serial module: every channel a pseudo terminal whose slave side the test holds, as the
// peer program would.
#include "tests/fakes/serial_contract.hpp"

#include <sys/ioctl.h>

#include <array>
#include <functional>
#include <regex>
#include <string>

#include "board/board_test_support.hpp"

namespace {

class BoardSerial : public SerialPeerTest {
 protected:
  void open(uint8_t channel) {
    Announcement found = open_pseudo_terminal(channel);
    FarSide& far = far_.at(channel);
    far.master = found.fd;
    far.peer = found.slave.empty() ? -1 : open_peer(found.slave);
  }

  // Waits until the station's side has the new bytes queued behind whatever it had: input
  // crosses the terminal some time after the peer's write returns.
  void give_input(uint8_t channel, const std::string& bytes) {
    const FarSide& far = far_.at(channel);
    int queued = 0;
    ASSERT_EQ(ioctl(far.master, FIONREAD, &queued), 0);
    ASSERT_TRUE(peer_write(far.peer, bytes)) << "UART " << int{channel};
    ASSERT_TRUE(wait_queued(far.master, queued + static_cast<int>(bytes.size())))
        << "input never reached UART " << int{channel};
  }

  std::string read_sent(uint8_t channel, std::size_t count) {
    return peer_read(far_.at(channel).peer, static_cast<int>(count));
  }

  // The board prints a warning on standard output for a refused byte, and counts the
  // repeats of the same second into one "last message repeated N times" line, which the
  // first wait for input of a later second prints.
  int refusals_during(uint8_t channel, const std::function<void()>& call) {
    CapturedOutput printed = capture_output([&] {
      call();
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const time_t second = now.tv_sec;
      while (now.tv_sec == second) {
        usleep(20000);
        clock_gettime(CLOCK_MONOTONIC, &now);
      }
      serial_wait_input(20);
    });
    const std::regex line("Warning: Trying to transmit over disabled UART " +
                          std::to_string(channel) + "\n|last message repeated ([0-9]+) times\n");
    int count = 0;
    std::string lines;
    for (std::sregex_iterator it(printed.out.begin(), printed.out.end(), line), end; it != end;
         ++it) {
      count += (*it)[1].matched ? std::stoi((*it)[1].str()) : 1;
      lines += it->str();
    }
    EXPECT_EQ(printed.out, lines) << "nothing but UART " << int{channel} << "'s warnings";
    EXPECT_EQ(printed.err, "");
    return count;
  }

 private:
  struct FarSide {
    int master = -1;  // the station's descriptor, as its announcement names it
    int peer = -1;    // the slave side, opened by the test
  };
  std::array<FarSide, SERIAL_CHANNEL_COUNT> far_;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Board, SerialContract, BoardSerial);
