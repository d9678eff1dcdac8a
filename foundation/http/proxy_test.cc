#include "foundation/http/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"

namespace {

constexpr const char* kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

// Gives each test a process environment without proxy variables and puts
// the runner's own back afterwards.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      const char* value = getenv(kVariables[i]);
      saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(kVariables[i]);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved_[i]) {
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
  }

  std::optional<std::string> saved_[std::size(kVariables)];
};

TEST_F(ProxyTest, AddDefaultPort) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"proxy.example", "http://proxy.example:80"},
      {"http://proxy.example", "http://proxy.example:80"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"socks5://proxy.example", "socks5://proxy.example:1080"},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"https://proxy.example:8443", "https://proxy.example:8443"},
      {"http://user:pw@proxy.example", "http://user:pw@proxy.example:80"},
      {"10.0.0.1", "http://10.0.0.1:80"},
      {"ftp://proxy.example", "http://ftp://proxy.example:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "stale";
    Proxy::AddDefaultPort(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ProxyTest, MaskCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://proxy.example:80", "http://proxy.example:80"},
      {"http://user:secret@proxy.example:80", "http://***@proxy.example:80"},
      {"http://user:p@ss@proxy.example:80", "http://***@proxy.example:80"},
      {"user:secret@proxy.example", "***@proxy.example"},
      {"socks5h://token@proxy.example:1080", "socks5h://***@proxy.example:1080"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Proxy::MaskCredentials(c.in), c.out);
  }
}

TEST_F(ProxyTest, ReadEnvironmentProxy) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> variables;
    const char* expected;
  } cases[] = {
      {"none set", {}, ""},
      {"bare host", {{"HTTPS_PROXY", "proxy.example"}}, "http://proxy.example:80"},
      {"https_proxy", {{"https_proxy", "https://proxy.example"}}, "https://proxy.example:443"},
      {"http_proxy only", {{"http_proxy", "proxy.example:3128"}}, "http://proxy.example:3128"},
      {"HTTPS_PROXY first",
       {{"http_proxy", "http://low:1"},
        {"HTTP_PROXY", "http://mid:2"},
        {"HTTPS_PROXY", "http://high:3"}},
       "http://high:3"},
      {"HTTP_PROXY before http_proxy",
       {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://mid:2"}},
       "http://mid:2"},
      {"set but empty", {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://ignored:2"}}, ""},
      {"localhost", {{"HTTPS_PROXY", "localhost"}}, ""},
      {"localhost with port", {{"HTTPS_PROXY", "localhost:3128"}}, ""},
      {"localhost with scheme", {{"HTTPS_PROXY", "socks5://localhost"}}, ""},
      {"localhost with credentials", {{"HTTPS_PROXY", "http://u:p@localhost:8080"}}, ""},
      {"localhost as a subdomain",
       {{"HTTPS_PROXY", "localhost.example"}},
       "http://localhost.example:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : c.variables) setenv(name, value, 1);
    EXPECT_EQ(Proxy::ReadEnvironmentProxy(), c.expected);
    // The object reads the environment when it is built.
    Proxy proxy;
    EXPECT_EQ(proxy.GetEntry(Proxy::kEntryEnvironment).url, c.expected);
    EXPECT_EQ(proxy.GetEntry(Proxy::kEntryEnvironment).valid, *c.expected != '\0');
  }
}

// One step of a transport's walk: read the current proxy, move on after a
// failure, or reset after the loop.
struct Step {
  enum Op { kGet, kNext, kReset } op;
  const char* proxy;  // kGet: the expected proxy
  bool more;          // kNext: the expected result
};
constexpr Step Get(const char* proxy) { return {Step::kGet, proxy, false}; }
constexpr Step Next(bool more) { return {Step::kNext, nullptr, more}; }
constexpr Step ResetKind() { return {Step::kReset, nullptr, false}; }

struct SourceSetting {
  int source;
  const char* url;
  bool disabled;
};

TEST_F(ProxyTest, SelectionWalksTheLookupRow) {
  constexpr const char* kEnv = "http://env.example:3128";
  constexpr const char* kOut = "http://out.example:8080";
  constexpr const char* kMgmt = "http://mgmt.example:80";
  struct Case {
    const char* label;
    const char* environment;  // HTTPS_PROXY, or null
    std::vector<SourceSetting> sources;
    std::vector<std::vector<std::string>> override_row;  // kind's row when not empty
    uint64_t kind;
    std::vector<Step> steps;
  } cases[] = {
      {"output set stays on the output",
       kEnv,
       {{Proxy::kSourceOutput, kOut, false}},
       {},
       kProxyKindOutput,
       {Get(kOut), Next(false), Get(kOut), Next(false), Get(kOut)}},
      {"environment, then direct, then used up",
       kEnv,
       {},
       {},
       kProxyKindOutput,
       {Get(kEnv), Next(true), Get(""), Next(false), Get(kEnv), Next(false), Get(kEnv), ResetKind(),
        Get(kEnv)}},
      {"disabled head means direct, environment never tried",
       kEnv,
       {{Proxy::kSourceMaristo, "", true}},
       {},
       kProxyKindMaristo,
       {Get(""), Next(false), Get(""), ResetKind(), Get("")}},
      {"row without a head skips the empty environment",
       nullptr,
       {{Proxy::kSourceMaristo, kMgmt, false}},
       {},
       kProxyKindQuillmark,
       {Get(kMgmt), Next(true), Get(""), Next(false), Get(kMgmt)}},
      {"disabled source is passed over after the head",
       kEnv,
       {{Proxy::kSourceMaristo, kMgmt, true}, {Proxy::kSourceOutput, kOut, false}},
       {},
       kProxyKindReputation,
       {Get(kEnv), Next(true), Get(kOut), Next(true), Get(""), Next(false), Get(kEnv)}},
      {"empty output url without disabled flag is not valid",
       kEnv,
       {{Proxy::kSourceOutput, "", false}},
       {},
       kProxyKindOutput,
       {Get(kEnv), Next(true), Get("")}},
      {"override none then output connects directly",
       kEnv,
       {{Proxy::kSourceOutput, kOut, false}},
       {{"none", "output"}},
       kProxyKindOutput,
       {Get(""), Next(false), Get("")}},
      {"override with an unknown name leaves its place empty",
       nullptr,
       {{Proxy::kSourceOutput, kOut, false}},
       {{"bogus", "output"}},
       kProxyKindOutput,
       {Get(kOut), Next(false), Get(kOut)}},
      {"kind 0 is always direct",
       kEnv,
       {{Proxy::kSourceOutput, kOut, false}},
       {},
       0,
       {Get(""), Next(false), Get("")}},
      {"unknown kind gives no proxy", kEnv, {}, {}, 9, {Get("")}},
      {"global artifacts fall through all sources",
       nullptr,
       {{Proxy::kSourceMaristo, kMgmt, false},
        {Proxy::kSourceOutput, kOut, false},
        {Proxy::kSourceUserOverride, "http://user.example:1", false}},
       {},
       kProxyKindGlobalArtifacts,
       {Get(kMgmt), Next(true), Get(kOut), Next(true), Get("http://user.example:1"), Next(true),
        Get(""), Next(false), Get(kMgmt)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unsetenv("HTTPS_PROXY");
    if (c.environment) setenv("HTTPS_PROXY", c.environment, 1);
    Proxy proxy;
    for (const SourceSetting& s : c.sources) proxy.SetSource(s.source, s.url, s.disabled);
    for (const auto& row : c.override_row) proxy.SetLookupTableOverride(c.kind, row);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Step::kGet:
          EXPECT_EQ(proxy.GetCurrentProxy(c.kind), step.proxy);
          break;
        case Step::kNext:
          EXPECT_EQ(proxy.SelectNext(c.kind), step.more);
          break;
        case Step::kReset:
          proxy.Reset(c.kind);
          break;
      }
    }
  }
}

TEST_F(ProxyTest, ChangesForgetTheChoicesOfAllKinds) {
  setenv("HTTPS_PROXY", "http://env.example:1", 1);
  Proxy proxy;
  ASSERT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "http://env.example:1");
  ASSERT_TRUE(proxy.SelectNext(kProxyKindOutput));
  ASSERT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "");
  ASSERT_EQ(proxy.GetCurrentProxy(kProxyKindMaristo), "http://env.example:1");

  // A new source: every kind starts at the head of its row again.
  proxy.SetSource(Proxy::kSourceOutput, "http://out.example:2", false);
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "http://out.example:2");

  // An unknown source number changes nothing, not even the choices.
  ASSERT_EQ(proxy.GetCurrentProxy(kProxyKindMaristo), "http://env.example:1");
  ASSERT_TRUE(proxy.SelectNext(kProxyKindMaristo));
  proxy.SetSource(5, "http://other.example:3", false);
  proxy.SetSource(0, "http://other.example:3", false);
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindMaristo), "");
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "http://out.example:2");

  // A restored table undoes an override.
  proxy.SetLookupTableOverride(kProxyKindOutput, {"none"});
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "");
  proxy.ResetLookupTable();
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "http://out.example:2");

  // An override for a kind of 7 or more is ignored.
  proxy.SetLookupTableOverride(7, {"none"});
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "http://out.example:2");
}

TEST_F(ProxyTest, DescriptionAndLogMaskCredentials) {
  setenv("HTTPS_PROXY", "http://envuser:envsecret@env.example", 1);
  tktest::LogCapture capture;
  Proxy proxy;
  proxy.SetSource(Proxy::kSourceMaristo, "http://mgmt.example:80", true);
  proxy.SetSource(Proxy::kSourceOutput, "http://outuser:outsecret@out.example:8080", false);
  EXPECT_EQ(proxy.DescribeSources(), (std::vector<std::string>{
                                         "Global manifest override: proxy not set",
                                         "User manifest override  : proxy not set",
                                         "Maristo                 : proxy disabled",
                                         "Output                  : http://***@out.example:8080",
                                         "Vodazere environment    : http://***@env.example:80",
                                     }));
  EXPECT_GE(capture.Count(kLogDebug, "Read proxy http://***@env.example via HTTPS_PROXY"), 1u);
  EXPECT_GE(capture.Count(kLogDebug, "No port set for proxy http://***@env.example"), 1u);
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
  }
  // The transport still gets the whole address.
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindOutput), "http://outuser:outsecret@out.example:8080");
}

TEST_F(ProxyTest, SerializedStateRoundTrip) {
  setenv("HTTPS_PROXY", "http://env.example:1", 1);
  Proxy source;
  source.SetSource(Proxy::kSourceMaristo, "http://mgmt.example:80", true);
  source.SetSource(Proxy::kSourceOutput, "http://u:p@out.example:8080", false);
  source.SetSource(Proxy::kSourceGlobalOverride, "socks5://global.example:1080", false);
  const std::string state = source.Serialize();

  unsetenv("HTTPS_PROXY");
  Proxy target;
  ASSERT_EQ(target.Deserialize(state), kStatusSuccess);
  for (int id = 0; id < static_cast<int>(Proxy::kEntryCount); ++id) {
    SCOPED_TRACE(id);
    const ProxyEntry a = source.GetEntry(static_cast<Proxy::EntryId>(id));
    const ProxyEntry b = target.GetEntry(static_cast<Proxy::EntryId>(id));
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.disabled, b.disabled);
    EXPECT_EQ(a.valid, b.valid);
  }
  EXPECT_EQ(target.GetCurrentProxy(kProxyKindOutput), "http://u:p@out.example:8080");

  // The outer text is Base64 of a JSON object whose members are Base64 too.
  std::string json;
  ASSERT_EQ(StringLib::Base64DecodeString(state, json), kStatusSuccess);
  Quorvel::QuorvelMap outer;
  ASSERT_EQ(outer.FromJson(json, 0), kStatusSuccess);
  std::vector<std::string> keys;
  ASSERT_EQ(outer.GetKeys(keys), kStatusSuccess);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"adv_global", "adv_user", "maristo", "output", "system"}));
}

TEST_F(ProxyTest, DeserializeKeepsWhatItCannotRead) {
  auto encode = [](const std::string& text) {
    std::string out;
    EXPECT_EQ(StringLib::Base64Encode(text.data(), text.size(), out), kStatusSuccess);
    return out;
  };
  Proxy proxy;
  proxy.SetSource(Proxy::kSourceOutput, "http://old.example:1", false);
  proxy.SetSource(Proxy::kSourceMaristo, "http://mgmt.example:2", false);

  struct Case {
    const char* label;
    std::string text;
    NimboStatus status;
  } cases[] = {
      {"not base64", "%%%%", kStatusInvalidInput},
      {"not json", encode("not json"), kStatusInvalidInput},
      {"a JSON list", encode("[1,2]"), kStatusInvalidInput},
      {"member not base64", encode(R"({"output":"%%%%"})"), kStatusSuccess},
      {"member of the wrong kind", encode(R"({"maristo":5})"), kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(proxy.Deserialize(c.text), c.status);
    EXPECT_EQ(proxy.GetEntry(Proxy::kEntryOutput).url, "http://old.example:1");
    EXPECT_EQ(proxy.GetEntry(Proxy::kEntryMaristo).url, "http://mgmt.example:2");
  }

  // A partial entry sets only the fields it carries.
  const std::string partial = encode(
      R"({"output":")" + encode(R"({"url":"http://new.example:3","disabled":true})") + R"("})");
  ASSERT_EQ(proxy.Deserialize(partial), kStatusSuccess);
  const ProxyEntry output = proxy.GetEntry(Proxy::kEntryOutput);
  EXPECT_EQ(output.url, "http://new.example:3");
  EXPECT_TRUE(output.disabled);
  EXPECT_TRUE(output.valid);  // kept from before
  EXPECT_EQ(proxy.GetEntry(Proxy::kEntryMaristo).url, "http://mgmt.example:2");
}

TEST_F(ProxyTest, TestOverrideHoldsTheWalkUntilItEnds) {
  Proxy& proxy = Proxy::Instance();
  const std::string original = proxy.Serialize();

  Proxy donor;
  donor.SetSource(Proxy::kSourceOutput, "http://out.example:8080", false);
  donor.SetSource(Proxy::kSourceMaristo, "http://mgmt.example:80", false);
  {
    tktest::LogCapture capture;
    Proxy::TestOverride scope(donor.Serialize());
    EXPECT_TRUE(proxy.IsTestMode());
    EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindGlobalArtifacts), "http://mgmt.example:80");
    ASSERT_TRUE(proxy.SelectNext(kProxyKindGlobalArtifacts));
    EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindGlobalArtifacts), "http://out.example:8080");
    // In test mode a reset forgets the choice without choosing again.
    proxy.Reset(kProxyKindGlobalArtifacts);
    EXPECT_EQ(capture.Count(kLogInfo, "Proxy enumeration for test output"), 1u);
    EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindGlobalArtifacts), "http://mgmt.example:80");
    ASSERT_TRUE(proxy.SelectNext(kProxyKindGlobalArtifacts));
  }
  EXPECT_FALSE(proxy.IsTestMode());
  // The end of the scope forgot the choices.
  EXPECT_EQ(proxy.GetCurrentProxy(kProxyKindGlobalArtifacts), "http://mgmt.example:80");

  ASSERT_EQ(proxy.Deserialize(original), kStatusSuccess);
  proxy.ClearSelections();
}

// Transports of several threads walk and reset kinds while the policy
// readers replace sources: every answer is one of the configured addresses.
TEST_F(ProxyTest, ConcurrentWalksSeeConsistentState) {
  Proxy proxy;
  const std::vector<std::string> allowed = {"", "http://a.example:1", "http://b.example:2"};
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t kind = static_cast<uint64_t>((t + i) % kProxyKindCount);
        const std::string current = proxy.GetCurrentProxy(kind);
        if (std::find(allowed.begin(), allowed.end(), current) == allowed.end()) ++bad;
        if (!proxy.SelectNext(kind)) proxy.Reset(kind);
        if (t == 0 && i % 50 == 0) {
          proxy.SetSource(Proxy::kSourceOutput, allowed[1 + (i / 50) % 2], false);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
