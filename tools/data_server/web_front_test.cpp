// Where a request ends in the bytes received so far: the front hands nothing to a worker
// before this says the request is whole, and refuses what it cannot read to its end.
#include "tools/data_server/web_front.hpp"

#include <gtest/gtest.h>

namespace data_server {
namespace {

TEST(WebRequestExtent, HeaderAndBodyMustBothBeThereBeforeARequestIsWhole) {
  using State = WebRequestExtent::State;
  // The header announces 5 body bytes, the length of "low=5". With "low" the request is 2 bytes
  // short and stays incomplete; with "low=5GET ..." it ends at post.size() + 5, and the bytes
  // behind it are not counted in.
  const std::string post = "POST /api/thresholds HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    const char* label;
    std::string bytes;
    State state;
    // Compared only for kComplete; the other rows hold 0 as a filler. The sizes count each CR and
    // LF: 14 + 2 + 7 + 2 + 2 = 27 for "no body", but 24 with bare line feeds.
    size_t size;
  };
  const Case cases[] = {
      {"header unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", State::kIncomplete, 0},
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", State::kComplete, 27},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", State::kComplete, 24},
      {"body in part", post + "low", State::kIncomplete, 0},
      {"body whole", post + "low=5", State::kComplete, post.size() + 5},
      {"a second request behind", post + "low=5GET / HTTP/1.1\r\n", State::kComplete,
       post.size() + 5},
      {"name in other case, blanks around the value",
       "POST / HTTP/1.1\r\ncontent-length:  2 \r\n\r\nab", State::kComplete, 42},
      {"body beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
       State::kBodyTooLong, 0},
      {"length beyond any number",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", State::kBodyTooLong,
       0},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", State::kBad, 0},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       State::kBad, 0},
      {"body in chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::kNoLength,
       0},
      {"header without end beyond the limit", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'),
       State::kHeaderTooLong, 0},
  };
  for (const Case& c : cases) {
    // The limits equal the defaults of WebFrontOptions, 16384 and 65536 bytes. The row of 17000
    // letters passes the first without an empty line; the length 70000 passes the second although
    // no body byte has come.
    WebRequestExtent extent = web_request_extent(c.bytes, 16 * 1024, 64 * 1024);
    EXPECT_EQ(extent.state, c.state) << c.label;
    if (c.state == State::kComplete) {
      EXPECT_EQ(extent.size, c.size) << c.label;
    }
  }
}

}  // namespace
}  // namespace data_server
