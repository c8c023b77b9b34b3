// The API's JSON texts: what a location, a user name or a detail may hold comes out as a
// valid JSON string that a page can show only as text.
#include "tools/data_server/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace data_server {
namespace {

TEST(Json, StringsAreEscapedForJsonAndForAPage) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"/etc/pen1", "\"/etc/pen1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\x01", "\"line\\nnext\\ttab\\u0001\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"Peñíscola", "\"Peñíscola\""},
      {std::string("pen\xE9\xFF", 5), "\"pen\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // an overlong '/'
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
  }
}

TEST(Json, NumbersReadBackAndWhatIsNotFiniteIsNull) {
  EXPECT_EQ(json_number(6.5), "6.5");
  EXPECT_EQ(json_number(0.1), "0.1");
  EXPECT_EQ(json_number(7.123456789012345), "7.123456789012345");
  EXPECT_EQ(json_number(NAN), "null");
  EXPECT_EQ(json_number(INFINITY), "null");
  EXPECT_EQ(json_number(std::optional<double>()), "null");
}

TEST(Json, WriterPutsCommasBetweenMembersOnly) {
  JsonWriter json;
  json.begin_object().key("a").value(int64_t{1}).key("b").begin_array();
  json.value("x").value(true).null().begin_object().end_object();
  json.end_array().key("c").value(std::optional<int64_t>()).end_object();
  EXPECT_EQ(json.text(), "{\"a\":1,\"b\":[\"x\",true,null,{}],\"c\":null}");
}

TEST(Json, CleanTextKeepsUtf8AndDropsControlCharacters) {
  EXPECT_EQ(utf8_clean("ana\r\n"), "ana");
  EXPECT_EQ(utf8_clean("Núria"), "Núria");
  EXPECT_EQ(utf8_clean(std::string("a\xFF"
                                   "b",
                                   3)),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace data_server
