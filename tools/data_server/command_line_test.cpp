// The command line: every option that --help names is taken, and the serve command's
// options that are refused before anything starts.
#include "tools/data_server/command_line.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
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
      {{"--web-per-address", "-1"}, "--web-per-address needs a whole number from 0 to 4096"},
      {{"--failures", "0"}, "--failures needs a whole number from 1 to 1000"},
      {{"--hook-repeat", "soon"}, "--hook-repeat needs a whole number"},
      {{"--max-pause", "10"}, "--max-pause needs a whole number from 60"},
      {{"--default-interval", "5"}, "--default-interval needs a whole number from 15"},
      {{"--hold-off", "fire=10"}, "--hold-off needs KIND=SECONDS"},
      {{"--hold-off", "low_oxygen"}, "--hold-off needs KIND=SECONDS"},
      {{"--hold-off", "low_oxygen=-1"}, "--hold-off needs KIND=SECONDS"},
      {{"--hold-off", "forecast=60"},
       "a kind of injection_no_effect, low_oxygen, low_oxygen_forecast, reading_failure, silent"},
      {{"--forecast-window", "30"}, "--forecast-window needs a whole number from 60 to 10800"},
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

TEST(ServeCommandLine, ForecastAlarmTakesItsHoldOffAndWindow) {
  // Past the options, serve stops at the database that cannot be opened (1, not 2).
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(
      run_command_line({"--hold-off", "low_oxygen_forecast=600,low_oxygen=60", "--forecast-window",
                        "900", "--database", "sqlite:/nonexistent/never-opened.db"},
                       out, err),
      1)
      << err.str();
  EXPECT_EQ(err.str().find("needs"), std::string::npos) << err.str();
}

// Every option that --help names, read from its own text, and whether it takes a value: one
// that is followed by a placeholder in capitals somewhere ("--port N") does.
std::map<std::string, bool> options_in_help() {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_command_line({"--help"}, out, err), 0);
  std::map<std::string, bool> options;
  std::string help = out.str();
  std::regex option(R"((--[a-z][a-z0-9-]*)\]?( \[?([A-Za-z]))?)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    bool placeholder =
        (*it)[3].matched && std::isupper(static_cast<unsigned char>((*it)[3].str()[0]));
    options[(*it)[1].str()] |= placeholder;
  }
  return options;
}

TEST(CommandLine, EveryOptionThatHelpNamesIsTaken) {
  std::map<std::string, bool> options = options_in_help();
  // A handful of options would mean the help's text was not read as meant.
  ASSERT_GT(options.size(), 20u);
  ASSERT_TRUE(options.count("--web-host") != 0 && options["--web-host"]);
  for (const auto& [name, takes_value] : options) {
    std::vector<std::string> args = {name};
    if (takes_value) {
      args.push_back("1");
    }
    // A database that cannot be opened ends serve before it listens anywhere; given last, it
    // overrides the value given to --database itself.
    args.insert(args.end(), {"--database", "sqlite:/nonexistent/never-opened.db"});
    std::ostringstream out;
    std::ostringstream err;
    run_command_line(args, out, err);
    EXPECT_EQ(err.str().find("unknown option"), std::string::npos) << name << ": " << err.str();
    EXPECT_EQ(err.str().find("needs a value"), std::string::npos) << name << ": " << err.str();
    // A value taken as a command word: the option was read as a flag.
    EXPECT_EQ(err.str().find("unknown command"), std::string::npos) << name << ": " << err.str();
  }
}

}  // namespace
}  // namespace data_server
