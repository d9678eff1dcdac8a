// The top command's sampler and report on sample documents. The command's
// console loop itself is not driven here: it needs a terminal.
#include "service/commands/top_command.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

// One metrics document: executables with their overall and feature counters.
std::string Document(const std::string& elements,
                     const std::string& cpu = "\"cpu\":{\"endpoint\":{\"latest\":3.0}},") {
  return R"({"Vodazere":{"metrics":{)" + cpu + R"("system_impact":[)" + elements + "]}}}";
}

Top::UsageSample Sample(Top::SamplerState& state, const std::string& first,
                        const std::string& second) {
  Top::UsageSample sample;
  Buffer a(first);
  EXPECT_EQ(Top::TakeSample(state, a, sample), 0);
  EXPECT_TRUE(sample.rows.empty());  // nothing to compare with yet
  Buffer b(second);
  EXPECT_EQ(Top::TakeSample(state, b, sample), 0);
  return sample;
}

TEST(TopSamplerTest, DifferencesSharedColumnsAndNewExecutables) {
  const std::string first = Document(
      R"({"process":{"executable":"C:\\Windows\\a.exe"},"overall":{"week_ms":1000},)"
      R"("tcpip_events":{"week_ms":10},"wmi_events":{"week_ms":20},"zz_new":{"week_ms":5}})");
  const std::string second = Document(
      R"({"process":{"executable":"C:\\Windows\\a.exe"},"overall":{"week_ms":3500},)"
      R"("tcpip_events":{"week_ms":110},"wmi_events":{"week_ms":120},"zz_new":{"week_ms":7},)"
      R"("amsi_events":{"week_ms":4}},)"
      R"({"process":{"executable":"\\\\srv\\share\\b.exe"},"overall":{"week_ms":9}})");
  Top::SamplerState abbreviated;
  Top::UsageSample sample = Sample(abbreviated, first, second);
  ASSERT_EQ(sample.rows.size(), 1u) << "b.exe is new and gets no row";
  const Top::ProcessUsage& row = sample.rows[0];
  EXPECT_EQ(row.name, u"a.exe");
  EXPECT_EQ(row.overallMs, 2500u);
  // tcpip and wmi (and the new amsi) add up in "API" before the difference.
  EXPECT_EQ(row.featureMs.at("API"), 204u);
  EXPECT_EQ(row.featureMs.at("OTHER"), 2u);
  EXPECT_DOUBLE_EQ(sample.endpointCpuPercent, 3.0);

  Top::SamplerState raw_headers;
  raw_headers.abbreviate = false;
  sample = Sample(raw_headers, first, second);
  EXPECT_EQ(sample.rows[0].featureMs.count("OTHER"), 0u);
  EXPECT_EQ(sample.rows[0].featureMs.at("amsi_events"), 4u);
  EXPECT_EQ(sample.rows[0].featureMs.at("tcpip_events"), 100u);
}

// A key without a counter (the executable's own facts under "process") is
// skipped with one info line that names its unit and line once.
TEST(TopSamplerTest, AKeyWithoutACounterIsOneInfoLine) {
  tktest::LogCapture capture(kLogInfo);
  const std::string document =
      Document(R"({"process":{"executable":"C:\\a.exe"},"overall":{"week_ms":1}})");
  Top::SamplerState state;
  Top::UsageSample sample;
  Buffer file(document);
  ASSERT_EQ(Top::TakeSample(state, file, sample), 0);
  std::vector<std::string> lines;
  for (const tktest::LogCapture::Line& line : capture.lines()) {
    if (line.text.find("Not Found") != std::string::npos) lines.push_back(line.text);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(top_command\.cc:\d+ Not Found: process\.week_ms)")))
      << lines[0];
}

TEST(TopSamplerTest, MalformedDocumentsFail) {
  for (const std::string& text :
       {std::string("not json"), std::string(R"({"Vodazere":{}})"),
        Document(R"({"process":{"executable":"C:\\a.exe"}})"),
        std::string(R"({"Vodazere":{"metrics":{"system_impact":{}}}})")}) {
    SCOPED_TRACE(text);
    Top::SamplerState state;
    Top::UsageSample sample;
    Buffer file(text);
    EXPECT_NE(Top::TakeSample(state, file, sample), 0);
  }
}

// The rows' events took 5 s of processing in a 5 s interval (they overlap
// on the agent's threads) while the service used 3% of the machine: the
// rows share those 6% of one CPU by their time, so that they add up to the
// service's line, which says their unit.
TEST(TopReportTest, ValuesCpuLineAndCuts) {
  Top::UsageSample sample;
  sample.endpointCpuPercent = 3.0;
  Top::ProcessUsage row;
  row.name = u"a.exe";
  row.overallMs = 2500;
  row.featureMs["API"] = 2500;
  row.featureMs["NET"] = 0;
  sample.rows.push_back(row);
  row.name = u"b.exe";
  row.featureMs["API"] = 1250;
  sample.rows.push_back(row);
  struct Case {
    const char* what;
    bool raw;
    bool normalized;
    const char* text;
  } cases[] = {
      {"percent", false, false,
       "| PROCESS | OVERALL | API  | NET |\n"
       "==================================\n"
       "| a.exe   |     3.0 |  3.0 | 0.0 |\n"
       "| b.exe   |     3.0 |  1.5 | 0.0 |\n"
       "\n"
       "Vodazere service (2 CPU): 6.00% out of 200%; rows: each executable's share of it (% of "
       "one CPU), by its events' processing time\n\n"},
      {"normalized", false, true,
       "| PROCESS | OVERALL | API  | NET |\n"
       "==================================\n"
       "| a.exe   |     1.5 |  1.5 | 0.0 |\n"
       "| b.exe   |     1.5 |  0.8 | 0.0 |\n"
       "\n"
       "Vodazere service (2 CPU): 3.00% out of 100%; rows: each executable's share of it (% of "
       "all CPUs), by its events' processing time\n\n"},
      {"raw", true, false,
       "| PROCESS | OVERALL | API  | NET |\n"
       "==================================\n"
       "| a.exe   |    2500 | 2500 |   - |\n"
       "| b.exe   |    2500 | 1250 |   - |\n"
       "\n"
       "Interval 5 s. Vodazere service (2 CPU): 6.00% out of 200%; rows: milliseconds of each "
       "executable's event processing\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Top::DisplayOptions options{false, c.raw, c.normalized, 5};
    EXPECT_EQ(Top::FormatReport(options, sample, 0, 0, 2), c.text);
  }
  // A 20-column console cuts every line to 19 bytes ending in ">>".
  const std::string cut = Top::FormatReport({true, false, false, 5}, sample, 20, 30, 2);
  EXPECT_EQ(cut.substr(0, cut.find('\n')), "| PROCESS | OVERA>>");
}

TEST(TopReportTest, EmptySampleLongNamesAndRowBudget) {
  Top::UsageSample sample;
  EXPECT_EQ(Top::FormatReport({false, false, false, 5}, sample, 0, 0, 4),
            "| PROCESS | OVERALL |\n=====================\n"
            "No new events recorded this period.\n\n\n");
  for (int i = 0; i < 30; ++i) {
    Top::ProcessUsage row;
    row.name = i == 29 ? std::u16string(60, u'n') : u"p" + std::u16string(1, u'a' + i % 26);
    row.overallMs = i == 0 ? 123456789 : 30 - i;
    sample.rows.push_back(row);
  }
  // 30 console rows leave 23 table rows; the name column comes from all rows
  // (capped at 50), the overall width only from the rows shown.
  const std::string text = Top::FormatReport({true, true, false, 5}, sample, 9999, 30, 1);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u + 23u + 1u);
  EXPECT_NE(text.find("| PROCESS" + std::string(43, ' ') + " | OVERALL   |"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("nnn..."), std::string::npos) << "the 30th row is not shown";
  EXPECT_EQ(Top::FileNamePart(u"C:a.exe"), u"a.exe");
  EXPECT_EQ(Top::FileNamePart(u"\\\\server\\share"), u"");
}

}  // namespace
