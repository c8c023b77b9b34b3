// The four serial channels. A channel named "pts" in the serial ports file (or missing
// from it) becomes a pseudo terminal whose slave side the peer program opens; any other
// line names a real serial device. Every byte sent is a write of its own (and a sync, until
// the descriptor has refused one, which a terminal does). Received bytes are read as many as
// are there, up to a small block, and handed out one per serial_getc: a command line of the
// radio or a sensor's frame is one read, not one per byte, and nothing else changes.
#include "board/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/board_paths.hpp"

namespace {

constexpr int SERIAL_DISCARD_SIZE = 80;   // one read's worth of stale input
constexpr int SERIAL_RECEIVE_SIZE = 64;   // bytes taken from the device by one read
constexpr int SERIAL_PTS_NAME_SIZE = 64;  // "/dev/pts/NNN" with room to spare
// A real device whose line has gone (a USB adapter pulled out) is opened again this often
// until it is there again.
constexpr long SERIAL_REOPEN_SECONDS = 3;

// The line of a real device, as its reads show it.
enum class SerialLine : uint8_t {
  Up,        // reads give bytes or find none waiting
  Down,      // a read gave nothing at all (end of file or an error): the descriptor is dead
  Reopened,  // was down and has been opened again; up again at its first byte
};

}  // namespace

// Indexed by the channel number; all zero until serial_open.
static UartChannel serial_channels[SERIAL_CHANNEL_COUNT];
// 1 once the serial ports file has been read and the system log opened.
static int serial_configured = 0;
// Real devices only: the state of each channel's line, the speed code it was opened at
// (a reopened device gets it again) and, while it is down, when to open it again
// (monotonic clock).
static SerialLine serial_lines[SERIAL_CHANNEL_COUNT];
static int serial_speeds[SERIAL_CHANNEL_COUNT];
static struct timespec serial_reopen_at[SERIAL_CHANNEL_COUNT];
// 1 once the channel's descriptor refused to be synchronised: a terminal refuses every time,
// so the sync is not asked again for it (each byte still leaves with its own write).
static int serial_sync_refused[SERIAL_CHANNEL_COUNT];

// Bytes read from each channel that serial_getc has not handed out yet: [next, count) of
// the block. They count as input waiting, like the bytes the device still holds.
struct SerialReceived {
  uint8_t bytes[SERIAL_RECEIVE_SIZE];
  int next;
  int count;
};
static SerialReceived serial_received[SERIAL_CHANNEL_COUNT];

static int serial_received_waiting(uint8_t channel) {
  return serial_received[channel].count - serial_received[channel].next;
}

static void serial_received_clear(uint8_t channel) {
  serial_received[channel].next = 0;
  serial_received[channel].count = 0;
}

// The warning for bytes refused while sending is off comes once per byte; repeats of the
// same warning within one second are counted instead of printed, and the count is said in
// one line before the next warning that differs or comes in a later second, or at the
// first wait for input of a later second.
static int serial_repeat_channel = -1;  // the channel of the last warning printed
static long serial_repeat_second = 0;   // the monotonic second it was printed in
static int serial_repeat_count = 0;     // repeats since, not printed

// The channel's record, or null for a number outside 0 to 3 (a caller's mistake that
// must not reach beyond the table).
static UartChannel* serial_lookup(uint8_t channel) {
  if (channel >= SERIAL_CHANNEL_COUNT) {
    return nullptr;
  }
  return &serial_channels[channel];
}

// Reads one line of the serial ports file as fgets does: at most 79 characters, stopping
// after a line feed, so a longer line is split and its rest becomes the next line.
// Cuts the text at its first carriage return or line feed. The line is read into a buffer
// of its own: a failed read leaves line as it was (fgets leaves its buffer undefined then).
static int serial_read_line(FILE* file, char* line) {
  char read[SERIAL_DEVICE_SIZE];
  if (fgets(read, sizeof read, file) == nullptr) {
    return -1;
  }
  read[strcspn(read, "\r\n")] = '\0';
  memcpy(line, read, sizeof read);
  return 0;
}

int serial_read_ports(FILE* file, UartChannel* channels) {
  int count = 0;
  while (count < SERIAL_CHANNEL_COUNT && serial_read_line(file, channels[count].device) == 0) {
    channels[count].is_real = strcmp(channels[count].device, "pts") != 0 ? 1 : 0;
    count++;
  }
  return count;
}

// Reads the serial ports file into the channel table and lists what each line chose.
static void serial_read_ports_file() {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_SERIAL_PORTS, path, sizeof path);
  printf("Opening \"%s\" for serial ports configuration\n", path);
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    printf("No \"%s\" file, using only pseudo terminals\n", path);
    return;
  }
  int count = serial_read_ports(file, serial_channels);
  fclose(file);
  for (int i = 0; i < count; i++) {
    printf("serial: %s %s\n", serial_channels[i].device,
           serial_channels[i].is_real ? "Real" : "PTS");
  }
}

static void serial_configure_once() {
  if (serial_configured) {
    return;
  }
  serial_configured = 1;
  openlog("Marlune System", LOG_CONS | LOG_PID, LOG_USER);
  for (UartChannel& uart : serial_channels) {
    uart.is_real = 0;
  }
  serial_read_ports_file();
}

// Sets a real device raw at 8 data bits, no parity, one stop bit and the given speed, after
// throwing away the input queued on it. Failures of the terminal calls are not checked:
// the device is used as it is.
static void serial_set_raw(int fd, int speed_code) {
  struct termios settings;
  memset(&settings, 0, sizeof settings);
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  // 8 data bits, no parity, one stop bit: what the line printed at start-up announces.
  settings.c_cflag = CS8 | CREAD | CLOCAL;
  settings.c_iflag = IGNPAR;
  settings.c_oflag = 0;
  settings.c_lflag &= ~ICANON;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, static_cast<speed_t>(speed_code));
  cfsetospeed(&settings, static_cast<speed_t>(speed_code));
  tcflush(fd, TCIFLUSH);
  tcsetattr(fd, TCSANOW, &settings);
}

// A regular file is no serial line: opened read-write, the console's output would overwrite
// it and its contents would run as shell commands. Devices that are not terminals stay
// allowed ("/dev/null" for an unused line).
static bool serial_is_regular_file(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Opens a real device at start-up; the station cannot run without it.
static int serial_open_device(UartChannel* uart, int speed_code) {
  printf("Opening real serial device %s\n", uart->device);
  int fd = open(uart->device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "Error opening device %s\n", uart->device);
    exit(1);
  }
  if (serial_is_regular_file(fd)) {
    fprintf(stderr, "Error opening device %s: a regular file is not a serial device\n",
            uart->device);
    exit(1);
  }
  puts("Serial port opened.");
  serial_set_raw(fd, speed_code);
  printf("Serial port set to %i,n,8,1\n", speed_code);
  return fd;
}

// Creates a pseudo terminal and announces its slave's name, which is how the peer program
// finds it. The slave is made raw at once: a fresh slave echoes whatever the station writes
// back into the station's own input, and translates line ends, until a peer opens it and
// sets its end raw, which may be never. The settings stay with the slave across a peer's
// close and reopen.
static int serial_open_pseudo_terminal(uint8_t channel) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    puts("Warning. Unable to open pseudo terminal");
    exit(1);
  }
  if (grantpt(fd) != 0) {
    perror("Granting permission on PTS");
    exit(1);
  }
  if (unlockpt(fd) != 0) {
    perror("Unlocking PTS");
    exit(1);
  }
  struct termios settings;
  if (tcgetattr(fd, &settings) == 0) {
    cfmakeraw(&settings);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
      perror("Setting pseudo terminal raw");
    }
  }
  char name[SERIAL_PTS_NAME_SIZE];
  if (ptsname_r(fd, name, sizeof name) != 0) {
    name[0] = '\0';
  }
  printf("Using pseudo terminal %s for UART %i FD=%i\n", name, channel, fd);
  syslog(LOG_INFO, "Using pseudo terminal %s for UART %i FD=%i\n", name, channel, fd);
  return fd;
}

void serial_open(uint8_t channel, int speed_code) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return;
  }
  serial_configure_once();
  int fd =
      uart->is_real ? serial_open_device(uart, speed_code) : serial_open_pseudo_terminal(channel);
  uart->fd = fd;
  serial_lines[channel] = SerialLine::Up;
  serial_speeds[channel] = speed_code;
  serial_sync_refused[channel] = 0;
  serial_received_clear(channel);
  uart->tx_enabled = 1;
  uart->rx_enabled = 1;
  uart->is_open = 1;
}

static long serial_monotonic_second() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec);
}

// Says how often the last warning came again unprinted, "as syslog does".
static void serial_flush_repeats() {
  if (serial_repeat_count > 0) {
    printf("last message repeated %i times\n", serial_repeat_count);
  }
  serial_repeat_count = 0;
  serial_repeat_channel = -1;
}

static void serial_warn_disabled(uint8_t channel) {
  long second = serial_monotonic_second();
  if (serial_repeat_channel == channel && serial_repeat_second == second) {
    serial_repeat_count++;
    return;
  }
  serial_flush_repeats();
  printf("Warning: Trying to transmit over disabled UART %i\n", channel);
  serial_repeat_channel = channel;
  serial_repeat_second = second;
}

int serial_putc(uint8_t channel, uint8_t byte) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return -1;
  }
  if (!uart->tx_enabled) {
    serial_warn_disabled(channel);
    return byte;
  }
  if (uart->fd < 0) {
    return -1;
  }
  // A write that a signal interrupts (a handler installed without restarting calls) has
  // sent nothing: try again, or operator text loses letters. Other write errors are not
  // reported: a byte that the device refuses (a peer that is away and a full queue) is
  // lost, as on a line with nobody listening.
  while (write(uart->fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (!serial_sync_refused[channel] && fsync(uart->fd) != 0 && errno == EINVAL) {
    serial_sync_refused[channel] = 1;
  }
  return byte;
}

static void serial_after_seconds(long seconds, struct timespec* at) {
  clock_gettime(CLOCK_MONOTONIC, at);
  at->tv_sec += seconds;
}

static bool serial_time_reached(const struct timespec* at) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > at->tv_sec || (now.tv_sec == at->tv_sec && now.tv_nsec >= at->tv_nsec);
}

// A read of a real device gave nothing at all: a terminal that has hung up reads as its end
// for ever (and "/dev/null" always does). Said once per outage.
static void serial_line_down(uint8_t channel) {
  if (serial_lines[channel] == SerialLine::Up) {
    printf("Serial device %s is down, opening it again every %li seconds\n",
           serial_channels[channel].device, SERIAL_REOPEN_SECONDS);
  }
  serial_lines[channel] = SerialLine::Down;
  serial_after_seconds(SERIAL_REOPEN_SECONDS, &serial_reopen_at[channel]);
}

// Opens a down device again once its time has come, and sets it up as at start-up; its
// send and receive switches stay as they are. A device that is not there yet is tried again
// later: nothing about it is fatal now.
static void serial_reopen(uint8_t channel) {
  UartChannel* uart = &serial_channels[channel];
  if (!serial_time_reached(&serial_reopen_at[channel])) {
    return;
  }
  int fd = open(uart->device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0 && serial_is_regular_file(fd)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    serial_after_seconds(SERIAL_REOPEN_SECONDS, &serial_reopen_at[channel]);
    return;
  }
  serial_set_raw(fd, serial_speeds[channel]);
  close(uart->fd);
  uart->fd = fd;
  serial_lines[channel] = SerialLine::Reopened;
  serial_sync_refused[channel] = 0;
  serial_received_clear(channel);
}

int serial_getc(uint8_t channel) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return -1;
  }
  if (!uart->rx_enabled) {
    printf("Warning: Rx over disabled uart %i\n", channel);
  }
  if (!uart->is_open) {
    return -1;  // its descriptor field is 0, which is not the channel's
  }
  if (uart->is_real && serial_lines[channel] == SerialLine::Down) {
    serial_reopen(channel);
    if (serial_lines[channel] == SerialLine::Down) {
      return -1;
    }
  }
  SerialReceived* received = &serial_received[channel];
  if (received->next < received->count) {
    return received->bytes[received->next++];
  }
  ssize_t got = read(uart->fd, received->bytes, sizeof received->bytes);
  if (got > 0) {
    if (serial_lines[channel] != SerialLine::Up) {
      printf("Serial device %s is back\n", uart->device);
      serial_lines[channel] = SerialLine::Up;
    }
    received->count = static_cast<int>(got);
    received->next = 1;
    return received->bytes[0];
  }
  // Nothing waiting (EAGAIN) and a read cut short by a signal (EINTR) are not a dead line.
  // A pseudo terminal of the station's own whose peer has gone is left as it is: the peer
  // may open it again at any time.
  if (uart->is_real && (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))) {
    serial_line_down(channel);
  }
  return -1;
}

void serial_discard_input(uint8_t channel) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr || !uart->is_open) {
    return;
  }
  // The bytes already read count towards the 80; the device gives the rest.
  const int kept = serial_received_waiting(channel);
  serial_received_clear(channel);
  if (kept >= SERIAL_DISCARD_SIZE) {
    return;
  }
  char scratch[SERIAL_DISCARD_SIZE];
  ssize_t ignored = read(uart->fd, scratch, static_cast<size_t>(SERIAL_DISCARD_SIZE - kept));
  (void)ignored;
}

void serial_tx_enable(uint8_t channel) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return;
  }
  uart->tx_enabled = 1;
}

void serial_tx_disable(uint8_t channel) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return;
  }
  uart->tx_enabled = 0;
}

void serial_rx_enable(uint8_t channel) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return;
  }
  uart->rx_enabled = 1;
  serial_received_clear(channel);
  if (uart->is_open) {
    tcflush(uart->fd, TCIFLUSH);
  }
}

void serial_rx_disable(uint8_t channel) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr) {
    return;
  }
  uart->rx_enabled = 0;
}

static int serial_elapsed_milliseconds(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long elapsed = (now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
  return static_cast<int>(elapsed);
}

// A byte is waiting when the terminal says so (FIONREAD), not merely when poll reports the
// descriptor readable: a hung-up line is "readable" for ever and gives nothing, and so is
// "/dev/null" named as a device.
static int serial_bytes_waiting(int fd) {
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) != 0) {
    return 0;
  }
  return queued;
}

// Says the count of the last warning once its second is over (see serial_warn_disabled).
static void serial_flush_past_repeats() {
  if (serial_repeat_count > 0 && serial_repeat_second != serial_monotonic_second()) {
    serial_flush_repeats();
  }
}

// Milliseconds of a wait of left milliseconds to spend in one go: while warnings are being
// counted, the wait stops at the next monotonic second to say their count then, as a wait
// in short slices used to.
static int serial_slice_milliseconds(int left) {
  if (serial_repeat_count == 0) {
    return left;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long to_next = (1000000000L - now.tv_nsec + 999999L) / 1000000L;
  return to_next < left ? static_cast<int>(to_next) : left;
}

// One poll of the watched descriptors for at most milliseconds. A channel that reports
// input but has no byte to read (a real device that hung up, a pseudo terminal whose peer
// has closed its side) is not pending input: it is left out for the rest of this wait, which
// then sleeps its whole time on the others. A hung-up line stays "readable" until somebody
// opens its other side, and nothing tells when that happens, so it is looked at again by
// the next wait: the main loop waits once a second, and a peer that opens its pseudo
// terminal again is heard at the next second's start instead of waking the station every
// few milliseconds to look.
static int serial_poll(struct pollfd* watched, int count, int milliseconds) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int timeout = milliseconds;
  for (;;) {
    int result = poll(watched, static_cast<nfds_t>(count), timeout);
    if (result <= 0) {
      return result;
    }
    int pending = 0;
    for (int i = 0; i < count; i++) {
      if ((watched[i].revents & POLLIN) && serial_bytes_waiting(watched[i].fd) > 0) {
        pending++;
      } else if (watched[i].revents != 0) {
        watched[i].fd = -1;  // nothing to read: poll skips negative descriptors
      }
    }
    if (pending > 0) {
      return pending;
    }
    timeout = milliseconds - serial_elapsed_milliseconds(&start);
    if (timeout <= 0) {
      return 0;
    }
  }
}

int serial_wait_input(int milliseconds) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    serial_flush_past_repeats();
    // Channels holding bytes already read have input pending: the others are only looked
    // at then, without waiting.
    struct pollfd watched[SERIAL_CHANNEL_COUNT];
    int count = 0;
    int already = 0;
    for (int i = 0; i < SERIAL_CHANNEL_COUNT; i++) {
      const UartChannel& uart = serial_channels[i];
      if (!uart.is_open || !uart.rx_enabled) {
        continue;
      }
      // A real device that is down holds a dead descriptor until serial_getc opens it
      // again: nothing can come from it before that.
      if (uart.is_real && serial_lines[i] == SerialLine::Down) {
        continue;
      }
      if (serial_received_waiting(static_cast<uint8_t>(i)) > 0) {
        already++;
        continue;
      }
      watched[count].fd = uart.fd;
      watched[count].events = POLLIN;
      watched[count].revents = 0;
      count++;
    }
    int left = milliseconds - serial_elapsed_milliseconds(&start);
    int slice = already > 0 ? 0 : serial_slice_milliseconds(left > 0 ? left : 0);
    int result = serial_poll(watched, count, slice);
    if (already > 0) {
      return already + (result > 0 ? result : 0);
    }
    if (result != 0 || serial_elapsed_milliseconds(&start) >= milliseconds) {
      return result;
    }
  }
}

int serial_wait_readable(uint8_t channel, int milliseconds) {
  UartChannel* uart = serial_lookup(channel);
  if (uart == nullptr || !uart->is_open || uart->fd < 0) {
    return 0;
  }
  if (serial_received_waiting(channel) > 0) {
    return 1;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct pollfd watched = {uart->fd, POLLIN, 0};
  int result = poll(&watched, 1, milliseconds);
  if (result <= 0) {
    return result;
  }
  if ((watched.revents & POLLIN) && serial_bytes_waiting(uart->fd) > 0) {
    return 1;
  }
  // Hung up or failed: sleep the rest of the time instead of returning at once.
  int left = milliseconds - serial_elapsed_milliseconds(&start);
  if (left > 0) {
    struct timespec rest = {left / 1000, static_cast<long>(left % 1000) * 1000000L};
    if (nanosleep(&rest, nullptr) != 0) {
      return -1;
    }
  }
  return 0;
}

void serial_init() {
  memset(serial_channels, 0, sizeof serial_channels);
  for (int i = 0; i < SERIAL_CHANNEL_COUNT; i++) {
    serial_lines[i] = SerialLine::Up;
    serial_speeds[i] = 0;
    serial_reopen_at[i] = {};
    serial_sync_refused[i] = 0;
    serial_received_clear(static_cast<uint8_t>(i));
  }
  serial_repeat_channel = -1;
  serial_repeat_second = 0;
  serial_repeat_count = 0;
  serial_configured = 0;
}
