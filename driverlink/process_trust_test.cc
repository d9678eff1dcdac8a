// The creation trust flags against the flags each row's own document gets
// from the trust lists, for lists reading the process's facts, the row's
// category or code, the skeletons' sections and the enrichment fields.
#include "driverlink/process_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_test_util.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/common_schema/test_host_test_util.h"
#include "winemu/files/volumes/volumes.h"

namespace {

std::string Entry(const std::string& type, const std::string& field, const std::string& value,
                  const std::string& op = "included") {
  return R"({"type":")" + type + R"(","field":")" + field + R"(","operator":")" + op +
         R"(","value":")" + value + R"("})";
}

std::string Filter(const std::string& id, const std::vector<std::string>& entries) {
  std::string out = R"({"type":"simple","id":")" + id + R"(","entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "" : ",") + entries[i];
  return out + "]}";
}

std::string List(const std::vector<std::string>& filters) {
  std::string out = R"({"entries":[)";
  for (size_t i = 0; i < filters.size(); ++i) out += (i == 0 ? "" : ",") + filters[i];
  return out + "]}";
}

// The flags as each row's document, built on its own and whole, is trusted
// by the lists (`path`: the image path the creation names, in drive form,
// or null when it is not known).
uint32_t FlagsOfWholeDocuments(uint32_t pid, const WString* path) {
  uint32_t flags = 0;
  for (const KernelComms::ProcessTrustRule& rule : KernelComms::ProcessTrustRules()) {
    Quorvel::QuorvelMap document;
    Quorvel::QuorvelMap event;
    if (!rule.eventCategory.empty()) {
      EXPECT_EQ(event.SetString("category", rule.eventCategory), 0);
    }
    if (!rule.eventCode.empty()) {
      EXPECT_EQ(event.SetString("code", rule.eventCode), 0);
    }
    if (!event.IsEmpty()) {
      EXPECT_EQ(document.SetMap("event", event), 0);
    }
    EXPECT_EQ(document.SetBool("kernel_trust_check", true), 0);
    Quorvel::QuorvelMap process;
    if (path != nullptr) {
      EXPECT_EQ(process.SetWideString("executable", *path), 0);
      const size_t slash = path->find_last_of(u'\\');
      EXPECT_EQ(process.SetWideString("name", path->substr(slash + 1)), 0);
    }
    EXPECT_EQ(process.SetU64("pid", pid), 0);
    EXPECT_EQ(document.SetMap("process", process), 0);
    (void)Orx::InitUnsentDocument(document, rule.documentKind);
    if (Trust::IsTrusted(document)) flags |= rule.flag;
  }
  return flags;
}

constexpr uint32_t kAllRows = wire::kReplyNoFileReports | wire::kReplyNoRegistryReports |
                              wire::kReplyNoNetworkReports | wire::kReplyNoImageReports |
                              wire::kReplyNoThreadReports | wire::kReplyHandleExempt;

// How the documents are made: bare, with the service's skeletons, with the
// skeletons and an enrichment label, and with the skeletons and enrichment
// fields one of which is below "process".
enum class Documents { kBare, kSkeletons, kLabelled, kEnriched };

class ProcessTrustTest : public ::testing::TestWithParam<Documents> {
 protected:
  void SetUp() override {
    if (GetParam() == Documents::kBare) {
      previous_ = Orx::UseDocumentBuilder(nullptr);
      return;
    }
    ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
    tktest::SetTestHost();
    PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
    previous_ = Orx::UseDocumentBuilder(std::make_shared<Orx::SkeletonDocumentBuilder>());
    if (GetParam() == Documents::kLabelled || GetParam() == Documents::kEnriched) {
      Quorvel::QuorvelMap fields;
      ASSERT_EQ(fields.FromJson(GetParam() == Documents::kEnriched
                                    ? R"({"labels":{"team":"red"},"process":{"group":"build"}})"
                                    : R"({"labels":{"team":"red"}})",
                                0),
                0);
      Orx::SetCustomFields(fields);
    }
  }
  void TearDown() override {
    Orx::SetCustomFields(Quorvel::QuorvelMap());
    (void)Orx::UseDocumentBuilder(previous_);
    PolicyLists::TEST_ResetAll();
  }

  std::shared_ptr<Orx::DocumentBuilder> previous_;
};

// For every pair of lists and every creation, the flags are those the rows'
// whole documents get; the sleeping child's expected flags are also stated,
// so that a table the documents never trust cannot pass unnoticed.
TEST_P(ProcessTrustTest, CreationFlagsAreThoseOfTheRowsWholeDocuments) {
  tktest::SleepingChild sleeper;
  const std::string sleep_path = tktest::ListJsonText(tktest::SleepImagePath());
  const std::string other_path = "C:\\\\Tools\\\\other.exe";
  const bool skeletons = GetParam() != Documents::kBare;
  const bool labelled = GetParam() == Documents::kLabelled || GetParam() == Documents::kEnriched;
  const bool enriched = GetParam() == Documents::kEnriched;
  const struct {
    const char* what;
    std::string user;
    std::string global;  // empty: none loaded
    uint32_t sleeper_flags;
  } lists[] = {
      {"the image alone", List({Filter("a", {Entry("exact", "process.executable", sleep_path)})}),
       "", kAllRows},
      {"the image for files",
       List({Filter("a", {Entry("exact", "process.executable", sleep_path),
                          Entry("exact", "event.category", "file")})}),
       "", wire::kReplyNoFileReports},
      {"another image for files",
       List({Filter("a", {Entry("exact", "process.executable", other_path),
                          Entry("exact", "event.category", "file")})}),
       "", 0},
      {"network events of any process",
       List({Filter("a", {Entry("exact", "event.category", "network")})}), "",
       wire::kReplyNoNetworkReports},
      {"the name for thread reports",
       List({Filter("a", {Entry("exact_caseless", "process.name", "SLEEP"),
                          Entry("exact", "event.code", "shellcode_thread")})}),
       "", wire::kReplyNoThreadReports},
      {"the alerts' category of the skeleton",
       List({Filter("a", {Entry("exact", "process.name", "sleep"),
                          Entry("exact", "event.category", "malware")})}),
       "", skeletons ? wire::kReplyNoThreadReports : 0u},
      {"the host of the skeleton",
       List({Filter("a", {Entry("exact", "host.os.type", "windows"),
                          Entry("exact", "process.name", "sleep")})}),
       "", skeletons ? kAllRows : 0u},
      {"every name but the child's",
       List({Filter("a", {Entry("exact", "process.name", "sleep", "excluded")})}), "", 0},
      {"the marker and a wildcard path",
       List({Filter("a", {R"({"type":"exists","field":"kernel_trust_check"})",
                          Entry("wildcard_caseless", "process.executable", "*SLEEP")})}),
       "", kAllRows},
      {"another image, or the name for registry",
       List({Filter("a", {Entry("exact", "process.executable", other_path)}),
             Filter("b", {Entry("exact", "process.name", "sleep"),
                          Entry("exact", "event.category", "registry")})}),
       "", wire::kReplyNoRegistryReports},
      {"other images for files, the name for network, registry events of any process",
       List({Filter("a", {Entry("exact", "process.executable", other_path),
                          Entry("exact", "event.category", "file")}),
             Filter("b", {Entry("exact", "process.name", "other.exe")}),
             Filter("c", {Entry("exact", "process.name", "sleep"),
                          Entry("exact", "event.category", "network")}),
             Filter("d", {Entry("exact", "event.category", "registry")}),
             Filter("e", {Entry("exact_caseless", "process.executable", "C:\\OTHER.EXE"),
                          Entry("exact", "event.code", "credential_hardening")})}),
       "", wire::kReplyNoNetworkReports | wire::kReplyNoRegistryReports},
      {"the user's library row and the global's image",
       List({Filter("a", {Entry("exact", "process.name", "sleep"),
                          Entry("exact", "event.category", "library")})}),
       List({Filter("g", {Entry("exact", "process.executable", other_path)})}),
       wire::kReplyNoImageReports},
      {"every pid but 0 beside a filter that does not load, and another image globally",
       List({R"({"type":"simple","id":"bad","entries":[{"type":"bogus","field":"process.name"}]})",
             Filter("a", {Entry("exact", "process.pid", "0", "excluded")})}),
       List({Filter("g", {Entry("exact", "process.executable", other_path),
                          Entry("exact", "event.code", "credential_hardening")})}),
       kAllRows},
      {"the name as its own reference",
       List({Filter("a", {Entry("ref_exact", "process.name", "process.name")})}), "", kAllRows},
      {"the name as the row's category",
       List({Filter("a", {Entry("ref_exact_caseless", "process.name", "event.category")})}), "", 0},
      {"an enrichment label",
       List({Filter(
           "a", {Entry("exact", "labels.team", "red"), Entry("exact", "process.name", "sleep")})}),
       "", labelled ? kAllRows : 0u},
      {"an enrichment field below the process",
       List({Filter("a", {Entry("exact", "process.group", "build")})}), "",
       enriched ? kAllRows : 0u},
  };
  WString sleep_native;
  ASSERT_TRUE(winemu::DosPathToDevicePath(tktest::SleepImagePath(), &sleep_native));
  const uint32_t self = static_cast<uint32_t>(getpid());
  const struct {
    const char* what;
    uint32_t pid;
    WString native;
  } creations[] = {
      {"the child named by its message", sleeper.pid(), sleep_native},
      {"this test named as the child", self, sleep_native},
      {"the child read from the process", sleeper.pid(), u""},
      {"this test read from the process", self, u""},
      {"the child named as an unknown device", sleeper.pid(), u"\\Device\\HarddiskVolume9\\x"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.what);
    ASSERT_EQ(Trust::LoadTrustLists(tktest::ListFromJson(list.user),
                                    list.global.empty() ? tktest::ListFromJson(List({}))
                                                        : tktest::ListFromJson(list.global)),
              0);
    for (const auto& creation : creations) {
      SCOPED_TRACE(creation.what);
      WString path = creation.native;
      bool have_path = !path.empty();
      if (have_path) {
        PlatformProcesses::ConvertDevicePathInPlace(path);
      } else {
        have_path = PlatformProcesses::GetProcessImagePathByPid(creation.pid, path) == 0;
      }
      const uint32_t expected = FlagsOfWholeDocuments(creation.pid, have_path ? &path : nullptr);
      EXPECT_EQ(KernelComms::ComputeCreationTrust(creation.pid, creation.native), expected);
      if (creation.native.empty()) {
        EXPECT_EQ(KernelComms::ComputeProcessTrust(creation.pid), expected);
      }
      if (creation.pid == sleeper.pid() && creation.native == sleep_native) {
        EXPECT_EQ(expected, list.sleeper_flags);
        // With user trust checks off, no list trusts anything.
        Trust::SetUserTrustChecksDisabled(true);
        EXPECT_EQ(KernelComms::ComputeCreationTrust(creation.pid, creation.native), 0u);
        Trust::SetUserTrustChecksDisabled(false);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, ProcessTrustTest,
                         ::testing::Values(Documents::kBare, Documents::kSkeletons,
                                           Documents::kLabelled, Documents::kEnriched));

}  // namespace
