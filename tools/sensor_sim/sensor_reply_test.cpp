// The station's view of an answer, on which the sensor attribution rests, and the fault
// texts of the settings lines. Frames here are built with the CRC-16 library directly, not
// with the simulator's own framing.
#include "tools/sensor_sim/sensor_reply.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sensing/crc16.hpp"

namespace {

// The result includes CR and LF. The station drops only the LF, which is why most kept sizes below
// are written as size() - 1.
std::string frame_of(const std::string& payload, bool lower_case = false) {
  uint16_t crc = CRC16_START;
  for (char c : payload) {
    crc = crc16_update(crc, static_cast<uint8_t>(c));
  }
  char digits[5];
  std::snprintf(digits, sizeof digits, lower_case ? "%04x" : "%04X", static_cast<unsigned>(crc));
  return ":" + payload + " " + digits + "\r\n";
}

// A single chunk without delay, so the verdict depends on the bytes alone and not on pacing.
ReplyPlan at_once(const std::string& bytes) {
  return ReplyPlan{{ReplyChunk{0, bytes}}};
}

struct ViewCase {
  const char* name;
  SensorRequest kind;
  ReplyPlan plan;
  StationVerdict verdict;
  // Checked besides the verdict because different cuts can lead to the same one: a bad frame is
  // expected below with 5, 10 and 78 kept bytes.
  size_t kept;  // bytes the station keeps
};

// googletest finds this function through the namespace of ViewCase, so it has to stay beside the
// type. Failure messages then show the case's name instead of its raw bytes.
void PrintTo(const ViewCase& c, std::ostream* out) {
  *out << c.name;
}

class StationViewOf : public testing::TestWithParam<ViewCase> {};

TEST_P(StationViewOf, FollowsTheStationsReadingRules) {
  const ViewCase& c = GetParam();
  // Leaves silence_ms at its default of 2000, which the cases with pauses of 1900 and 2000 ms
  // enclose from both sides.
  StationView view = station_view(c.kind, c.plan);
  // Names make a failure readable. The std::string on one side forces a comparison of text; two
  // const char* would be compared as pointers.
  EXPECT_EQ(station_verdict_name(view.verdict), std::string(station_verdict_name(c.verdict)));
  EXPECT_EQ(view.line.size(), c.kept) << view.line;
}

// Six fields, the fewest the station accepts. The payload has 26 bytes and the frame 34, of which
// 33 are kept.
const std::string kGood = frame_of("2.50 14.80 7.91 3 12.0 500");
// The CRC is right for the whole line, but the cut at 78 falls inside the payload, so the check
// takes characters of the fields for the CRC digits.
const std::string kLong = frame_of(
    "2.50 14.80 7.91 3 12.0 500 33.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 "
    "0.00");
// Properly framed, so only the number of fields can make the station refuse it. The two frames
// after it do the same for a "nan" at index 1 and at index 2.
const std::string kFive = frame_of("2.50 14.80 7.91 3 12.0");
const std::string kNanTemperature = frame_of("2.50 nan 7.91 3 12.0 500");
const std::string kNanOxygen = frame_of("2.50 14.80 nan 3 12.0 500");
// Expected to pass, since the field rules look for "nan" in temperature and oxygen but not in
// depth.
const std::string kNanDepth = frame_of("nan 14.80 7.91 3 12.0 500");

// The limits are tested from both sides: 4 and 5 bytes for a measurement, 2 and 3 for a detection.
// ChangedDigit replaces the third CRC digit with "0", or with "1" if it is "0" already, so it
// differs whatever the CRC is. NoColon loses its first byte as well as the line feed, hence size()
// - 2. The lambda at the end makes each name part of a test name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, StationViewOf,
    testing::Values(ViewCase{"GoodFrame", SensorRequest::kMeasure, at_once(kGood),
                             StationVerdict::kGoodReading, kGood.size() - 1},
                    ViewCase{"LowerCaseDigits", SensorRequest::kMeasure,
                             at_once(frame_of("2.50 14.80 7.91 3 12.0 500", true)),
                             StationVerdict::kGoodReading, kGood.size() - 1},
                    ViewCase{"ChangedDigit", SensorRequest::kMeasure,
                             at_once(kGood.substr(0, kGood.size() - 4) +
                                     (kGood[kGood.size() - 4] == '0' ? "1" : "0") +
                                     kGood.substr(kGood.size() - 3)),
                             StationVerdict::kBadFrame, kGood.size() - 1},
                    ViewCase{"NoColon", SensorRequest::kMeasure, at_once(kGood.substr(1)),
                             StationVerdict::kBadFrame, kGood.size() - 2},
                    ViewCase{"FiveBytesAreAFramingError", SensorRequest::kMeasure,
                             at_once(":1234\n"), StationVerdict::kBadFrame, 5},
                    ViewCase{"FourBytesAreAReadError", SensorRequest::kMeasure, at_once(":123\n"),
                             StationVerdict::kReadError, 4},
                    ViewCase{"Silence", SensorRequest::kMeasure, ReplyPlan{},
                             StationVerdict::kReadError, 0},
                    ViewCase{"FiveFields", SensorRequest::kMeasure, at_once(kFive),
                             StationVerdict::kBadFields, kFive.size() - 1},
                    ViewCase{"NanTemperature", SensorRequest::kMeasure, at_once(kNanTemperature),
                             StationVerdict::kBadFields, kNanTemperature.size() - 1},
                    ViewCase{"NanOxygen", SensorRequest::kMeasure, at_once(kNanOxygen),
                             StationVerdict::kBadFields, kNanOxygen.size() - 1},
                    ViewCase{"NanDepthIsReadAsANumber", SensorRequest::kMeasure, at_once(kNanDepth),
                             StationVerdict::kGoodReading, kNanDepth.size() - 1},
                    ViewCase{"OverlongLineIsCutAt78", SensorRequest::kMeasure, at_once(kLong),
                             StationVerdict::kBadFrame, 78},
                    ViewCase{"PiecesWithinTheTimeOut", SensorRequest::kMeasure,
                             ReplyPlan{{{0, kGood.substr(0, 10)}, {1900, kGood.substr(10)}}},
                             StationVerdict::kGoodReading, kGood.size() - 1},
                    ViewCase{"PauseOfTheTimeOutEndsTheRead", SensorRequest::kMeasure,
                             ReplyPlan{{{0, kGood.substr(0, 10)}, {2000, kGood.substr(10)}}},
                             StationVerdict::kBadFrame, 10},
                    ViewCase{"LateFirstByteIsSilence", SensorRequest::kMeasure,
                             ReplyPlan{{{2500, kGood}}}, StationVerdict::kReadError, 0},
                    ViewCase{"DetectTwoBytes", SensorRequest::kDetect, at_once("OX\n"),
                             StationVerdict::kNotDetected, 2},
                    ViewCase{"DetectThreeBytes", SensorRequest::kDetect, at_once("OXY\n"),
                             StationVerdict::kDetected, 3},
                    ViewCase{"DetectKeepsThirtyBytes", SensorRequest::kDetect,
                             at_once(std::string(40, 'x') + "\n"), StationVerdict::kDetected, 30},
                    ViewCase{"CaloxyOk", SensorRequest::kCalibrate, at_once("OK\r\n"),
                             StationVerdict::kCalibOk, 3},
                    ViewCase{"CaloxyOther", SensorRequest::kCalibrate, at_once("ERR\r\n"),
                             StationVerdict::kCalibInvalid, 4},
                    ViewCase{"CaloxyHalfOk", SensorRequest::kCalibrate, at_once("O\r\n"),
                             StationVerdict::kCalibInvalid, 2},
                    ViewCase{"CaloxySilent", SensorRequest::kCalibrate, ReplyPlan{},
                             StationVerdict::kCalibTimeout, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The second half compares two results with each other instead of with a fixed code. Both lines
// have the same payload and digits that read as 0, so they must be judged alike whether or not 0
// is the right CRC.
TEST(StationCheckFrame, CutsTheLineBehindThePayload) {
  std::string line = kGood.substr(0, kGood.size() - 1);  // the station drops the line feed
  std::string payload;
  EXPECT_EQ(station_check_frame(line, &payload), 0);
  EXPECT_EQ(payload, "2.50 14.80 7.91 3 12.0 500");
  // Digits that are no hexadecimal digits count 0: "00G0" reads as 0x0000.
  EXPECT_EQ(station_check_frame(":1.0 2.0 00G0\r", &payload),
            station_check_frame(":1.0 2.0 0000\r", &payload));
}

// round_trip differs from text where fault_text writes its own form: names in table order, and
// short with its length.
struct FaultTextCase {
  const char* text;
  uint32_t flags;
  int short_length;
  const char* round_trip;
};

TEST(FaultParse, ReadsNamesAndCombinations) {
  const FaultTextCase cases[] = {
      {"none", 0, 2, "none"},
      {"silence", kFaultSilence, 2, "silence"},
      {"slow+bad_checksum", kFaultBadChecksum | kFaultSlow, 2, "bad_checksum+slow"},
      {"short", kFaultShort, 2, "short:2"},
      {"short:5", kFaultShort, 5, "short:5"},
      {"nan_oxygen+pieces", kFaultNanOxygen | kFaultPieces, 2, "nan_oxygen+pieces"},
  };
  for (const FaultTextCase& c : cases) {
    Fault fault;
    std::string error;
    // Stops the test on a refusal, because the checks after it would otherwise look at a fault
    // that was never filled in.
    ASSERT_TRUE(fault_parse(c.text, &fault, &error)) << c.text << ": " << error;
    EXPECT_EQ(fault.flags, c.flags) << c.text;
    EXPECT_EQ(fault.short_length, c.short_length) << c.text;
    EXPECT_EQ(fault_text(fault), c.round_trip);
  }
}

TEST(FaultParse, RefusesWhatItDoesNotKnow) {
  // The texts reach different refusals: an unknown name, an empty word (alone or after '+'), an
  // argument that is no number, one on each side of 0 to 60, an argument on a fault that takes
  // none, and a capital letter.
  for (const char* text :
       {"bogus", "", "bad_checksum+", "short:x", "short:61", "short:-1", "slow:3", "Silence"}) {
    Fault fault;
    // A flag that none of the texts names, so a write to *fault before the refusal would show.
    fault.flags = kFaultOverlong;
    std::string error;
    EXPECT_FALSE(fault_parse(text, &fault, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(fault.flags, kFaultOverlong) << "a refused text changed the fault: " << text;
  }
}

TEST(FaultParse, ScriptsAreFaultsSeparatedByCommas) {
  std::vector<Fault> script;
  std::string error;
  ASSERT_TRUE(fault_parse_script("bad_checksum,bad_checksum,none", &script, &error)) << error;
  // Must hold before script[0] and script[2] are read.
  ASSERT_EQ(script.size(), 3u);
  EXPECT_EQ(script[0].flags, kFaultBadChecksum);
  EXPECT_EQ(script[2].flags, 0u);
  EXPECT_EQ(fault_script_text(script), "bad_checksum,bad_checksum,none");
  // The first entry is accepted before the empty one fails, so a size that is still 3 shows that a
  // partly read script does not replace the old one.
  EXPECT_FALSE(fault_parse_script("bad_checksum,,none", &script, &error));
  EXPECT_EQ(script.size(), 3u);
}

}  // namespace
