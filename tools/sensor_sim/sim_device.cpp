#include "tools/sensor_sim/sim_device.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int sim_device_open(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  auto fail = [&](const std::string& why) {
    if (error != nullptr) {
      *error = why;
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  };
  if (fd < 0) {
    return fail(path + ": " + std::strerror(errno));
  }
  termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    return fail(path + ": not a terminal: " + std::strerror(errno));
  }
  // Raw both ways: no echo (the station would read its own commands back), no CR/LF
  // translation (the CR ends a command, the LF a reply line), 8N1 at the sensors' 9600.
  cfmakeraw(&tio);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // At least one byte per read: with VMIN 0 a read of an empty terminal returns 0 even
  // when non-blocking, which would look like the end of the channel; with VMIN 1 it fails
  // with EAGAIN, and 0 is left to a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail(path + ": cannot set raw mode: " + std::strerror(errno));
  }
  return fd;
}

void sim_device_adopt(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}
