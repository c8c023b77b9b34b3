// The serve command's options that are refused before anything starts.
#include "tools/data_server/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace data_server {
namespace {

TEST(ServeCommandLine, BadOptionsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--web-port", "70000"}, "--web-port needs a whole number from 0 to 65535"},
      {{"--web-threads", "1"}, "--web-threads needs a whole number from 2 to 256"},
      {{"--failures", "0"}, "--failures needs a whole number from 1 to 1000"},
      {{"--hook-repeat", "soon"}, "--hook-repeat needs a whole number"},
      {{"--max-pause", "10"}, "--max-pause needs a whole number from 60"},
      {{"--default-interval", "5"}, "--default-interval needs a whole number from 15"},
      {{"--hold-off", "fire=10"}, "--hold-off needs KIND=SECONDS"},
      {{"--hold-off", "low_oxygen"}, "--hold-off needs KIND=SECONDS"},
      {{"--hold-off", "low_oxygen=-1"}, "--hold-off needs KIND=SECONDS"},
      {{"--connections-per-address", "0"},
       "--connections-per-address needs a whole number from 1 to 65536"},
      {{"--web-port"}, "--web-port needs a value"},
      {{"--web-listen", "x", "serve", "extra"}, "usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--database", "sqlite:/nonexistent/never-opened.db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_command_line(args, out, err), 2) << c.args[0];
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace data_server
