// Fuzz target for the data server's request parser: every byte of a request comes from a
// station over the network, so no request may crash the parser, and an accepted one must
// hold only bounded, printable names and the fields of its kind.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/data_server/request.hpp"

namespace {

void check_name(const std::string& name) {
  if (name.size() > data_server::kNameMax) {
    abort();
  }
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<data_server::Request> request = data_server::parse_request(text, &error);
  if (!request) {
    if (error.empty()) {
      abort();
    }
    return 0;
  }
  check_name(request->key.location);
  check_name(request->type);
  if (request->kind == data_server::RequestKind::kState &&
      !data_server::is_state_name(request->state)) {
    abort();
  }
  if (request->kind == data_server::RequestKind::kOxygen &&
      (request->record.time < 0 || !(request->record.key == request->key))) {
    abort();
  }
  return 0;
}
