#include "comms/intake/format_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Quorvel::QuorvelMap Doc(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

TEST(FormatString, ParsesAndFormatsTemplates) {
  struct Case {
    const char* text;
    NimboStatus parse;
    size_t parts;
    const char* document;
    NimboStatus format;
    const char* out;
  };
  const Case cases[] = {
      {"events", kStatusSuccess, 0, R"({"a":1})", kStatusSuccess, "events"},
      {"logs-%{[a.b]}-%{[c]}", kStatusSuccess, 2, R"({"a":{"b":"x"},"c":"y"})", kStatusSuccess,
       "logs-x-y"},
      // The getter's status; the text replaced so far stays.
      {"logs-%{[a.b]}-%{[c]}", kStatusSuccess, 2, R"({"a":{"b":"x"}})", kStatusNotFound,
       "logs-x-%{[c]}"},
      {"%{[a]}-%{[a]}", kStatusSuccess, 2, R"({"a":"v"})", kStatusSuccess, "v-v"},
      {"n-%{[n]}-%{[t]}", kStatusSuccess, 2, R"({"n":5,"t":true})", kStatusSuccess, "n-5-true"},
      {"x-%{[]}", kStatusSuccess, 0, R"({"a":1})", kStatusSuccess, "x-%{[]}"},
      {"", kStatusInvalidConfiguration, 0, R"({"a":1})", kStatusInvalidValue, ""},
      {"t-%{[host.name", kStatusInvalidPlimsetsFormatString, 0, R"({"a":1})", kStatusInvalidValue,
       ""},
      {"%{[a]}-%{[b", kStatusInvalidPlimsetsFormatString, 0, R"({"a":1})", kStatusInvalidValue, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Comms::FormatString format;
    EXPECT_EQ(format.Parse(c.text), c.parse);
    EXPECT_EQ(format.parts().size(), c.parts);
    EXPECT_EQ(format.valid(), c.parse == kStatusSuccess);
    std::string out;
    EXPECT_EQ(CommClientsLib::FormatTemplate(format, Doc(c.document), out), c.format);
    EXPECT_EQ(out, c.out);
  }
}

TEST(FormatString, PartsKeepTokenAndPathInTextOrder) {
  Comms::FormatString format;
  ASSERT_EQ(format.Parse("a%{[data_stream.dataset]}b%{[x[0].y]}"), kStatusSuccess);
  ASSERT_EQ(format.parts().size(), 2u);
  EXPECT_EQ(format.parts()[0].token, "%{[data_stream.dataset]}");
  EXPECT_EQ(format.parts()[0].fieldPath, "data_stream.dataset");
  EXPECT_EQ(format.parts()[1].fieldPath, "x[0].y");

  std::vector<std::string> found;
  EXPECT_EQ(Comms::RegexFindAll("none here", found), kStatusNotFound);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(Comms::RegexFindAll("%{[p]}%{[q.r]}", found), kStatusSuccess);
  EXPECT_EQ(found, (std::vector<std::string>{"%{[p]}", "p", "%{[q.r]}", "q.r"}));
}

}  // namespace
