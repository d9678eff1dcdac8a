#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/operation/response_actions_settings.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::PolicyJson;
using tktest::ReadSection;

using Section = PolicyConfig::ResponseActionsSection;

// The management server, so the section reads as usable.
std::vector<KeyValue> WithServer(std::vector<KeyValue> keys) {
  keys.push_back({"maristo.hosts", R"(["fleet.lan"])"});
  return keys;
}

TEST(ResponseActionsSection, DefaultsWithoutKeys) {
  const auto out = ReadSection<Section>(PolicyJson(WithServer({})));
  EXPECT_EQ(out.status, kStatusSuccess);
  const Section& s = *out.section;
  EXPECT_EQ(s.actionTimeoutSeconds, 1814400u);
  for (uint32_t value : {s.getFileMaxParallelUploads, s.uploadMaxParallelDownloads,
                         s.runscriptMaxParallelDownloads, s.getFileUploadStreamsCount,
                         s.uploadDownloadStreamsCount, s.runscriptDownloadStreamsCount}) {
    EXPECT_EQ(value, 1u);
  }
  for (uint32_t value :
       {s.getFileMaxPendingActions, s.executeMaxPendingActions, s.memorydumpMaxPendingActions,
        s.uploadMaxPendingActions, s.runscriptMaxPendingActions, s.scanMaxPendingActions}) {
    EXPECT_EQ(value, 10u);
  }
  EXPECT_FALSE(s.uploadDoNotUseHttpRangesV1);
  EXPECT_FALSE(s.runscriptDoNotUseHttpRangesV1);
  EXPECT_EQ(s.getFileFileCountLimit, 10000u);
  EXPECT_EQ(s.getFileTotalBytesLimit, 21474836480ull);
  EXPECT_EQ(s.getFileDepthLimit, 32u);
  EXPECT_EQ(s.maristo.hosts, std::vector<std::string>{"https://fleet.lan"});
  EXPECT_EQ(tktest::Answer(out.response, Response::kLoadConfig), "");
}

TEST(ResponseActionsSection, StrictModeReportsMissingGlobalKeys) {
  const auto out =
      ReadSection<Section>(PolicyJson(WithServer({{"inputs[0].policy.strict", R"("normal")"}})));
  const std::string answer = tktest::Answer(out.response, Response::kLoadConfig);
  EXPECT_EQ(answer.rfind("warning: ", 0), 0u) << answer;
}

TEST(ResponseActionsSection, ReadsConcurrencyAndLimits) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    uint32_t getFileUploads;
    uint32_t getFileStreams;
    uint32_t uploadStreams;
    uint32_t runscriptDownloads;
    uint64_t fileCount;
    uint64_t totalBytes;
    uint32_t depth;
    const char* info;     // an info line expected, "" for none
    const char* warning;  // the load_config answer, "" when not answered
  };
  const char* kDepthKey = "inputs[0].policy.windows.advanced.response_actions.get_file.depth_limit";
  auto depth_warning = [&](const std::string& text) {
    return std::string("warning: ") + kDepthKey + ": " + text +
           " is not a positive number, using 32";
  };
  const std::string w0 = depth_warning("0");
  const std::string w012 = depth_warning("012");
  const std::string wneg = depth_warning("-3");
  const std::string wdot = depth_warning("3.5");
  const std::vector<Case> cases = {
      {"override capped",
       {{"W:advanced.response_actions.get_file.max_parallel_uploads", "20"}},
       10,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "response_actions.get_file.max_parallel_uploads 20 exceeds 10, limiting to 10",
       ""},
      {"zero override becomes 1",
       {{"W:advanced.response_actions.get_file.max_parallel_uploads", "0"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "",
       ""},
      {"global maximum 0",
       {{"G:response_actions.get_file.default_upload_streams_count", "4"},
        {"G:response_actions.get_file.max_upload_streams_count", "0"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "response_actions.get_file.upload_streams_count 4 exceeds 0, limiting to 0",
       ""},
      {"default, override, maximum",
       {{"G:response_actions.upload.default_download_streams_count", "4"},
        {"G:response_actions.get_file.default_upload_streams_count", "3"},
        {"W:advanced.response_actions.get_file.upload_streams_count", "6"},
        {"G:response_actions.get_file.max_upload_streams_count", "5"},
        {"G:response_actions.runscript.default_parallel_downloads", "7"}},
       1,
       5,
       4,
       7,
       10000,
       21474836480ull,
       32,
       "response_actions.get_file.upload_streams_count 6 exceeds 5, limiting to 5",
       ""},
      {"stream count above the built-in maximum",
       {{"W:advanced.response_actions.upload.download_streams_count", "9"}},
       1,
       1,
       8,
       1,
       10000,
       21474836480ull,
       32,
       "response_actions.upload.download_streams_count 9 exceeds 8, limiting to 8",
       ""},
      {"file count capped",
       {{"G:response_actions.get_file.default_file_count_limit", "5000"},
        {"W:advanced.response_actions.get_file.file_count_limit", "70000"}},
       1,
       1,
       1,
       1,
       65000,
       21474836480ull,
       32,
       "response_actions.get_file.file_count_limit 70000 exceeds 65000, limiting to 65000",
       ""},
      {"global default file count",
       {{"G:response_actions.get_file.default_file_count_limit", R"("5000")"}},
       1,
       1,
       1,
       1,
       5000,
       21474836480ull,
       32,
       "",
       ""},
      {"raised maximum",
       {{"G:response_actions.get_file.max_depth_limit", "128"},
        {"W:advanced.response_actions.get_file.depth_limit", "100"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       100,
       "",
       ""},
      {"total bytes beyond 64 bits",
       {{"W:advanced.response_actions.get_file.total_bytes_limit", R"("99999999999999999999999")"}},
       1,
       1,
       1,
       1,
       10000,
       34359738368ull,
       32,
       "response_actions.get_file.total_bytes_limit 18446744073709551615 exceeds 34359738368, "
       "limiting to 34359738368",
       ""},
      {"depth 0",
       {{"W:advanced.response_actions.get_file.depth_limit", "0"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "",
       w0.c_str()},
      {"depth with leading zero",
       {{"W:advanced.response_actions.get_file.depth_limit", R"("012")"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "",
       w012.c_str()},
      {"negative depth",
       {{"W:advanced.response_actions.get_file.depth_limit", "-3"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "",
       wneg.c_str()},
      {"fractional depth",
       {{"W:advanced.response_actions.get_file.depth_limit", R"("3.5")"}},
       1,
       1,
       1,
       1,
       10000,
       21474836480ull,
       32,
       "",
       wdot.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<Section>(PolicyJson(WithServer(c.keys)));
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.section->getFileMaxParallelUploads, c.getFileUploads);
    EXPECT_EQ(out.section->getFileUploadStreamsCount, c.getFileStreams);
    EXPECT_EQ(out.section->uploadDownloadStreamsCount, c.uploadStreams);
    EXPECT_EQ(out.section->runscriptMaxParallelDownloads, c.runscriptDownloads);
    EXPECT_EQ(out.section->getFileFileCountLimit, c.fileCount);
    EXPECT_EQ(out.section->getFileTotalBytesLimit, c.totalBytes);
    EXPECT_EQ(out.section->getFileDepthLimit, c.depth);
    if (*c.info) {
      EXPECT_TRUE(out.Logged(kLogInfo, c.info)) << out.Log();
    }
    EXPECT_EQ(tktest::Answer(out.response, Response::kLoadConfig), c.warning);
    if (*c.warning) {
      EXPECT_TRUE(out.Logged(kLogWarning, c.warning + 9));
    }
  }
}

TEST(ResponseActionsSection, ReadsSwitchesPendingCountsAndTimeout) {
  const auto out = ReadSection<Section>(PolicyJson(WithServer({
      {"G:response_actions.action_timeout_seconds", "60"},
      {"G:response_actions.upload.do_not_use_http_ranges_v1", "true"},
      {"G:response_actions.runscript.do_not_use_http_ranges_v1", "true"},
      {"G:response_actions.scan.max_pending_actions", "0"},
      {"G:response_actions.execute.max_pending_actions", "500"},
  })));
  EXPECT_EQ(out.section->actionTimeoutSeconds, 60u);
  EXPECT_TRUE(out.section->uploadDoNotUseHttpRangesV1);
  EXPECT_TRUE(out.section->runscriptDoNotUseHttpRangesV1);
  EXPECT_EQ(out.section->scanMaxPendingActions, 0u);
  EXPECT_EQ(out.section->executeMaxPendingActions, 500u);
  EXPECT_EQ(out.section->uploadMaxPendingActions, 10u);
}

TEST(ResponseActionsSection, UnusableServerFailsButFillsTheRest) {
  const auto out = ReadSection<Section>(
      PolicyJson({{"W:advanced.response_actions.get_file.max_parallel_uploads", "3"}}));
  EXPECT_NE(out.status, kStatusSuccess);
  EXPECT_EQ(out.section->getFileMaxParallelUploads, 3u);
  EXPECT_EQ(out.section->getFileDepthLimit, 32u);
  EXPECT_EQ(out.section->scanMaxPendingActions, 10u);
}

TEST(ResponseActionsSection, InfoBlockNeverShowsTheApiKey) {
  const auto out =
      ReadSection<Section>(PolicyJson({{"maristo.hosts", R"(["fleet.lan","backup.lan"])"},
                                       {"maristo.access_api_key", R"("Zm9vYmFyc2VjcmV0a2V5")"}}));
  EXPECT_EQ(out.status, kStatusSuccess);
  EXPECT_EQ(out.section->maristo.accessApiKey, "Zm9vYmFyc2VjcmV0a2V5");
  EXPECT_TRUE(out.Logged(kLogInfo, "Read maristo Upload API config:"));
  EXPECT_TRUE(out.Logged(kLogInfo, "    Base URL[1] : https://backup.lan"));
  EXPECT_TRUE(out.Logged(kLogInfo, "    API Key Set   : true"));
  EXPECT_TRUE(out.Logged(kLogInfo, "       Verify TLS Peer"));
  EXPECT_EQ(out.Log().find("Zm9vYmFyc2VjcmV0a2V5"), std::string::npos);
}

}  // namespace
