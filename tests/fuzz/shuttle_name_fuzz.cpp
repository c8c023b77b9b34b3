// Fuzz target for shuttle's data file name: it comes from the command line, which a board's
// start-up script builds from the station's settings. No name may crash the parser, and an
// accepted one must come apart as the name says: location up to the third underscore from
// the end, type up to the second, logger and sensor the numbers after the last two (read as
// atoi reads them, held to int). A name that the fit check passes must give requests that fit
// whatever injection state is sent.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shuttle/server_protocol.hpp"
#include "shuttle/uploader.hpp"

// The uploader's records and helpers live in shuttle's namespace.
using namespace shuttle;

namespace {

// The numbers of the name as strtoll reads them (the same white space and sign rules as
// atoi), held to int.
int fuzz_number(const char* text) {
  long long value = strtoll(text, nullptr, 10);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

void fuzz_check_part(const char* part, const std::string& expected) {
  if (memchr(part, '\0', UPLOAD_TEXT_MAX + 1) == nullptr) {
    abort();
  }
  if (expected.substr(0, UPLOAD_TEXT_MAX) != part) {
    abort();
  }
}

void fuzz_check_parts(const std::string& name, const UploadFileName& parts) {
  size_t last = name.rfind('_');
  size_t second = name.rfind('_', last - 1);
  size_t third = name.rfind('_', second - 1);
  fuzz_check_part(parts.location, name.substr(0, third));
  fuzz_check_part(parts.type, name.substr(third + 1, second - third - 1));
  if (parts.logger != fuzz_number(name.c_str() + second + 1) ||
      parts.sensor != fuzz_number(name.c_str() + last + 1)) {
    abort();
  }
}

// Whether every request of the sensor fits, for every state name and empty record words.
bool fuzz_requests_fit(const UploadFileName& parts) {
  char request[SERVER_BUFFER_SIZE];
  const ServerRecordWords no_words = {"", "", "", "", "", ""};
  bool fit =
      server_format_last(request, parts.location, parts.type, parts.logger, parts.sensor) >= 0 &&
      server_format_configuration(request, parts.location, parts.logger, parts.sensor) >= 0 &&
      server_format_oxygen(request, parts.location, parts.logger, parts.sensor, &no_words) >= 0;
  for (int state = 0; state < SERVER_STATE_COUNT; state++) {
    fit = fit && server_format_state(request, parts.location, parts.logger, parts.sensor,
                                     server_state_name(state)) >= 0;
  }
  return fit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command-line word ends at its first NUL.
  std::string name(reinterpret_cast<const char*>(data),
                   strnlen(reinterpret_cast<const char*>(data), size));
  size_t underscores = 0;
  for (char c : name) {
    underscores += c == '_' ? 1 : 0;
  }
  bool valid = name.size() >= 6 && underscores >= 3;

  UploadFileName parts;
  memset(&parts, '#', sizeof parts);
  int result = uploader_parse_name(name.c_str(), &parts);
  if (result != (valid ? 0 : -1)) {
    abort();
  }
  if (result != 0) {
    return 0;
  }
  fuzz_check_parts(name, parts);
  if ((uploader_name_fits(&parts) == 0) != fuzz_requests_fit(parts)) {
    abort();
  }
  return 0;
}
