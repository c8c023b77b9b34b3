// The station protocol's request forms as the server reads them: what is taken, what is
// refused, and the reply texts the stations parse.
#include "tools/data_server/request.hpp"

#include <gtest/gtest.h>

namespace data_server {
namespace {

// Gives the tests below a well-formed ending; the refusal cases write theirs out, since some of
// them are about the ending itself.
std::string with_ending(const std::string& text) {
  return text + "\r\r";
}

TEST(Request, LastTimeRequestIsReadFromTheEnd) {
  std::string error;
  // The first slash belongs to "GET /"; the second stays with the location, which is why
  // "/etc/pen1" keeps its leading slash.
  auto request = parse_request(with_ending("GET //etc/pen1/oxygen/7/0/last"), &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->kind, RequestKind::kLast);
  EXPECT_EQ(request->key, (StationKey{"/etc/pen1", 7, 0}));
  EXPECT_EQ(request->type, "oxygen");

  // A slash within the location and a negative logger number are both taken.
  request = parse_request(with_ending("GET /pen_a/x/oxygen/-3/12/last"), &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->key, (StationKey{"pen_a/x", -3, 12}));
}

TEST(Request, ConfigurationRequest) {
  std::string error;
  auto request = parse_request(with_ending("GET /pen1/configuration/7/0"), &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->kind, RequestKind::kConfiguration);
  EXPECT_EQ(request->key, (StationKey{"pen1", 7, 0}));
}

TEST(Request, OxygenRecordTakesTheSixFieldsAndAbsentValues) {
  std::string error;
  auto request = parse_request(
      with_ending(
          "PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1"),
      &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->kind, RequestKind::kOxygen);
  const OxygenRecord& record = request->record;
  EXPECT_EQ(record.key, (StationKey{"pen1", 7, 0}));
  EXPECT_EQ(record.time, 1001);
  // Exact comparison is right here: the parser and the compiler both round "7.9" to the nearest
  // double.
  EXPECT_EQ(record.oxygen, 7.9);
  EXPECT_EQ(record.temperature, 14.5);
  EXPECT_EQ(record.depth, 2.0);
  EXPECT_EQ(record.salinity, 33.0);
  EXPECT_EQ(record.status, 1);

  // "-nan" and "inf" leave their fields empty without refusing the record, while -100.0 is an
  // ordinary number and is kept.
  request = parse_request(
      with_ending(
          "PUT /pen1/oxygen/7/0/?oxy=-nan&temp=-100.0&time=5&depth=0&salinity=inf&status=0"),
      &error);
  ASSERT_TRUE(request) << error;
  EXPECT_FALSE(request->record.oxygen.has_value());
  EXPECT_EQ(request->record.temperature, -100.0);
  EXPECT_FALSE(request->record.salinity.has_value());
}

TEST(Request, StateRequestTakesOnlyTheStateNames) {
  for (const char* name :
       {"disabled", "inactive", "not_injecting", "injecting", "injection_manual_on"}) {
    std::string error;
    auto request =
        parse_request(with_ending(std::string("PUT /pen1/state/7/0/?state=") + name), &error);
    ASSERT_TRUE(request) << name << ": " << error;
    EXPECT_EQ(request->kind, RequestKind::kState);
    EXPECT_EQ(request->state, name);
  }
}

// Each text is meant to break one rule, so that a refusal points to one check. "GET /7/0/last" has
// no '/' left before the logger; the query with oxy twice still has six fields, so it passes the
// count and fails as a repetition; "1e3" is not a whole number to parse_integer, which stops at
// the 'e'.
TEST(Request, MalformedRequestsAreRefused) {
  // Above the 255 of kNameMax, yet the whole request stays below kRequestMax, so it is the
  // location check that refuses it.
  const std::string long_location(300, 'p');
  const std::string refused[] = {
      "GET /pen1/oxygen/7/0/last",  // no ending
      "GET /pen1/oxygen/7/0/last\r",
      "get /pen1/oxygen/7/0/last\r\r",
      "POST /pen1/oxygen/7/0/last\r\r",
      "GET /pen1/oxygen/seven/0/last\r\r",
      "GET /pen1/oxygen/7/0x1/last\r\r",
      "GET /pen1/oxygen/7/99999999999/last\r\r",
      "GET /7/0/last\r\r",
      "GET /pen1/settings/7/0\r\r",
      "GET /" + long_location + "/configuration/7/0\r\r",
      "GET /pen\x01/configuration/7/0\r\r",
      "PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0\r\r",
      "PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1&x=1\r\r",
      "PUT /pen1/oxygen/7/0/?oxy=7.9&oxy=7.9&time=1001&depth=2&salinity=33.0&status=1\r\r",
      "PUT /pen1/oxygen/7/0/?oxy=7.9';DROP&temp=14.5&time=1001&depth=2&salinity=33.0&status=1\r\r",
      "PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=-5&depth=2&salinity=33.0&status=1\r\r",
      "PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1e3&depth=2&salinity=33.0&status=1\r\r",
      "PUT /pen1/oxygen/7/0/oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1\r\r",
      "PUT /pen1/state/7/0/?state=flooding\r\r",
      "PUT /pen1/state/7/0/?state=injecting&x=1\r\r",
      "PUT /pen1/valve/7/0/?state=injecting\r\r",
      std::string(kRequestMax + 1, 'G'),
      "",
  };
  for (const std::string& text : refused) {
    std::string error;
    EXPECT_FALSE(parse_request(text, &error)) << text;
    // Every way to a refusal must set the reason, so a new check that forgets it fails here.
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(Request, RepliesAreInTheFormsTheStationsRead) {
  EXPECT_EQ(reply_last(1000), "{\"timestamp\": 1000}");
  EXPECT_EQ(reply_thresholds({5.0, 9.0, 6.5, 7.5, "auto"}),
            "{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5, "
            "\"operationmode\": \"auto\"}");
  // A whole number gets its ".0" added. 6.55 and 0.1 have no exact binary form, so they show that
  // the shortest text is written and not a long run of digits.
  EXPECT_EQ(decimal_text(100.0), "100.0");
  EXPECT_EQ(decimal_text(6.55), "6.55");
  EXPECT_EQ(decimal_text(0.1), "0.1");
}

}  // namespace
}  // namespace data_server
