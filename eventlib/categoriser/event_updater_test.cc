// The categoriser's tables: one row per record and opcode case, giving the
// lists, outcome, message and document kind the record ends with and the
// log line it leaves; then the derived fields of the file, network and DNS
// records and the process opcode names.
#include "eventlib/categoriser/event_updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

using Strings = std::vector<std::string>;

struct Outcome {
  Strings categories;
  Strings types;
  Strings actions;
  std::optional<std::string> outcome;
  std::optional<std::string> message;
  std::optional<int32_t> doc_type;
};

Outcome Read(const Event& event) {
  Outcome o;
  if (event.HasEventCategory()) o.categories = event.GetEventCategory();
  if (event.HasEventTypeOrx()) o.types = event.GetEventTypeOrx();
  if (event.HasEventAction()) o.actions = event.GetEventAction();
  if (event.HasEventOutcome()) o.outcome = event.GetEventOutcome();
  if (event.HasEventMessage()) o.message = event.GetEventMessage();
  if (event.HasEventDocType()) o.doc_type = event.GetEventDocType();
  return o;
}

struct Row {
  const char* name;
  std::function<std::shared_ptr<Event>()> run;  // builds and categorises
  Outcome want;
  unsigned log_level = 0;  // 0: no error/debug line expected
  const char* log_text = nullptr;
};

std::shared_ptr<Event> File(std::optional<int32_t> opcode) {
  auto e = std::make_shared<FileEvent>();
  if (opcode) e->SetOpcode(*opcode);
  EventUpdater::UpdateFileEvent(e.get());
  return e;
}

std::shared_ptr<Event> Network(std::optional<int32_t> opcode,
                               std::optional<std::string> outcome = std::nullopt) {
  auto e = std::make_shared<NetworkEvent>(false);
  if (opcode) e->SetOpcode(*opcode);
  if (outcome) e->SetEventOutcome(*outcome);
  e->TransportProtocol = 1;
  EventUpdater::UpdateNetworkEvent(e.get());
  return e;
}

std::shared_ptr<Event> Process(std::optional<int32_t> opcode) {
  auto e = std::make_shared<ProcessEvent>(true);
  if (opcode) e->SetOpcode(*opcode);
  EventUpdater::UpdateProcessEvent(e.get());
  return e;
}

std::shared_ptr<Event> Volume(std::optional<int32_t> opcode) {
  auto e = std::make_shared<VolumeDeviceEvent>();
  if (opcode) e->SetOpcode(*opcode);
  EventUpdater::UpdateVolumeDeviceEvent(e.get());
  return e;
}

std::shared_ptr<Event> Dns(std::optional<int32_t> opcode, bool results,
                           std::optional<std::string> message = std::nullopt) {
  auto e = std::make_shared<DnsEvent>();
  if (opcode) e->SetOpcode(*opcode);
  if (results) e->SetQueryResults({u"192.0.2.1"});
  if (message) e->SetEventMessage(*message);
  e->SetEventTypeOrx({"earlier"});
  EventUpdater::UpdateDnsEvent(e.get());
  return e;
}

std::shared_ptr<Event> Image(std::optional<int32_t> opcode) {
  auto e = std::make_shared<ImageLoadEvent>();
  if (opcode) e->SetOpcode(*opcode);
  EventUpdater::UpdateImageLoadEvent(e.get());
  return e;
}

std::vector<Row> Rows() {
  const std::string file_msg = "Vodazere file event";
  const std::string net_msg = "Vodazere network event";
  const std::string proc_msg = "Vodazere process event";
  const std::string vol_msg = "Vodazere volume device event";
  std::vector<Row> rows = {
      // File records.
      {"file 0",
       [] { return File(0); },
       {{"file"}, {"creation"}, {"creation"}, "unknown", file_msg, 2}},
      {"file 1",
       [] { return File(1); },
       {{"file"}, {"change"}, {"modification"}, "unknown", file_msg, 2}},
      {"file 2",
       [] { return File(2); },
       {{"file"}, {"deletion"}, {"deletion"}, "unknown", file_msg, 2}},
      {"file 3",
       [] { return File(3); },
       {{"file"}, {"change"}, {"rename"}, "unknown", file_msg, 2}},
      {"file 4",
       [] { return File(4); },
       {{"file"}, {"change"}, {"overwrite"}, "unknown", file_msg, 2}},
      {"file 5", [] { return File(5); }, {{"file"}, {"access"}, {"open"}, "unknown", file_msg, 2}},
      {"file 7",
       [] { return File(7); },
       {{"file"}, {"change"}, {"extended_attributes_delete"}, "unknown", file_msg, 2}},
      {"file 8", [] { return File(8); }, {{"file"}, {"change"}, {"mount"}, "unknown", file_msg, 2}},
      {"file 6 unsupported",
       [] { return File(6); },
       {{"file"}, {}, {}, "unknown", file_msg, 2},
       kLogTrace,
       "Unsupported File Event type: [6]"},
      {"file 9 unsupported",
       [] { return File(9); },
       {{"file"}, {}, {}, "unknown", file_msg, 2},
       kLogTrace,
       "Unsupported File Event type: [9]"},
      {"file no opcode",
       [] { return File(std::nullopt); },
       {{"file"}, {}, {}, "unknown", file_msg, 2}},
      // Network records: outcome overwrites and the IPv6 twins.
      {"net no opcode",
       [] { return Network(std::nullopt); },
       {{"network"}, {}, {}, "unknown", std::nullopt, 4}},
      {"net 12 overwrites success",
       [] { return Network(12, "success"); },
       {{"network"}, {"start"}, {"connection_attempted"}, "unknown", net_msg, 4}},
      {"net 13 keeps outcome",
       [] { return Network(13, "failure"); },
       {{"network"}, {"end"}, {"disconnect_received"}, "failure", net_msg, 4}},
      {"net 15 overwrites unknown",
       [] { return Network(15); },
       {{"network"}, {"start"}, {"connection_accepted"}, "success", net_msg, 4}},
      {"net 16",
       [] { return Network(16); },
       {{"network"}, {"start"}, {"connection_attempted"}, "unknown", net_msg, 4}},
      {"net 17",
       [] { return Network(17); },
       {{"network"}, {"protocol"}, {"http_request"}, "unknown", net_msg, 4}},
      {"net 18",
       [] { return Network(18); },
       {{"network"}, {"start"}, {"udp_datagram_incoming"}, "unknown", net_msg, 4}},
      {"net 19",
       [] { return Network(19); },
       {{"network"}, {"start"}, {"icmp_incoming"}, "unknown", net_msg, 4}},
      {"net 20",
       [] { return Network(20); },
       {{"network"}, {"start"}, {"udp_datagram_outgoing"}, "unknown", net_msg, 4}},
      {"net 21",
       [] { return Network(21); },
       {{"network"}, {"start"}, {"icmp_outgoing"}, "unknown", net_msg, 4}},
      {"net 55",
       [] { return Network(55, "success"); },
       {{"network"}, {"start"}, {"connection_attempted"}, "unknown", net_msg, 4}},
      {"net 56",
       [] { return Network(56); },
       {{"network"}, {"end"}, {"disconnect_received"}, "unknown", net_msg, 4}},
      {"net 57",
       [] { return Network(57); },
       {{"network"}, {"start"}, {"connection_accepted"}, "success", net_msg, 4}},
      {"net 58",
       [] { return Network(58); },
       {{"network"}, {"start"}, {"connection_attempted"}, "unknown", net_msg, 4}},
      {"net 59",
       [] { return Network(59); },
       {{"network"}, {"protocol"}, {"http_request"}, "unknown", net_msg, 4}},
      {"net 60",
       [] { return Network(60); },
       {{"network"}, {"start"}, {"udp_datagram_incoming"}, "unknown", net_msg, 4}},
      {"net 61",
       [] { return Network(61); },
       {{"network"}, {"start"}, {"icmp_incoming"}, "unknown", net_msg, 4}},
      {"net 62",
       [] { return Network(62); },
       {{"network"}, {"start"}, {"udp_datagram_outgoing"}, "unknown", net_msg, 4}},
      {"net 63",
       [] { return Network(63); },
       {{"network"}, {"start"}, {"icmp_outgoing"}, "unknown", net_msg, 4}},
      {"net 14 invalid",
       [] { return Network(14); },
       {{"network"}, {}, {}, "unknown", net_msg, 4},
       kLogError,
       "Invalid Network Event opcode: [14]"},
      {"net 54 invalid",
       [] { return Network(54); },
       {{"network"}, {}, {}, "unknown", net_msg, 4},
       kLogError,
       "Invalid Network Event opcode: [54]"},
      {"net 64 invalid",
       [] { return Network(64); },
       {{"network"}, {}, {}, "unknown", net_msg, 4},
       kLogError,
       "Invalid Network Event opcode: [64]"},
      {"net 11 invalid",
       [] { return Network(11); },
       {{"network"}, {}, {}, "unknown", net_msg, 4},
       kLogError,
       "Invalid Network Event opcode: [11]"},
      // Process records.
      {"proc no opcode",
       [] { return Process(std::nullopt); },
       {{"process"}, {}, {}, "unknown", proc_msg, 5}},
      {"proc 0 invalid",
       [] { return Process(0); },
       {{"process"}, {}, {}, "unknown", proc_msg, 5},
       kLogError,
       "Invalid Process Event opcode: [0]"},
      {"proc 4 invalid",
       [] { return Process(4); },
       {{"process"}, {}, {}, "unknown", proc_msg, 5},
       kLogError,
       "Invalid Process Event opcode: [4]"},
      {"proc 18 invalid",
       [] { return Process(18); },
       {{"process"}, {}, {}, "unknown", proc_msg, 5},
       kLogError,
       "Invalid Process Event opcode: [18]"},
      {"proc 11 nothing",
       [] { return Process(11); },
       {{"process"}, {}, {}, "unknown", proc_msg, 5}},
      // Volume-device records.
      {"volume no opcode",
       [] { return Volume(std::nullopt); },
       {{}, {}, {}, "unknown", std::nullopt, std::nullopt}},
      {"volume mount",
       [] { return Volume(1); },
       {{"host"}, {"device"}, {"mount"}, "unknown", vol_msg, 16}},
      {"volume unmount",
       [] { return Volume(2); },
       {{"host"}, {"device"}, {"unmount"}, "unknown", vol_msg, 16}},
      {"volume 3",
       [] { return Volume(3); },
       {{"host"}, {}, {}, "unknown", vol_msg, 16},
       kLogError,
       "Unsupported volume device event opcode: [3]"},
      // DNS records: "protocol", "info" ahead of what was there.
      {"dns no opcode",
       [] { return Dns(std::nullopt, false); },
       {{"network"}, {"protocol", "info", "earlier"}, {}, "unknown", "Vodazere DNS event", 4}},
      {"dns 1016",
       [] { return Dns(1016, false); },
       {{"network"},
        {"protocol", "info", "earlier"},
        {"lookup_result"},
        "failure",
        "Vodazere DNS event",
        4}},
      {"dns 3008 with results",
       [] { return Dns(3008, true); },
       {{"network"},
        {"protocol", "info", "earlier"},
        {"lookup_result"},
        "success",
        "Vodazere DNS event",
        4}},
      {"dns 3008 without results",
       [] { return Dns(3008, false, "own message"); },
       {{"network"},
        {"protocol", "info", "earlier"},
        {"lookup_requested"},
        "unknown",
        "own message",
        4}},
      {"dns 7",
       [] { return Dns(7, false); },
       {{"network"}, {"protocol", "info", "earlier"}, {}, "unknown", "Vodazere DNS event", 4},
       kLogError,
       "Invalid Dns Event opcode: [7]"},
      // Image loads.
      {"image no opcode",
       [] { return Image(std::nullopt); },
       {{}, {}, {}, "unknown", std::nullopt, 3}},
      {"image dll",
       [] { return Image(0); },
       {{"library"}, {"start"}, {"load"}, "success", "Vodazere DLL load event", 3}},
      {"image driver",
       [] { return Image(1); },
       {{"driver"}, {"start"}, {"load"}, "success", "Vodazere driver load event", 3}},
      // Credential access.
      {"credential access",
       [] {
         auto e = CredentialAccessEvent::Create();
         EventUpdater::UpdateCredentialAccessEvent(e.get());
         return std::shared_ptr<Event>(e);
       },
       {{"api"}, {"access"}, {}, "unknown", "Vodazere Credential Access event", 9}},
      // API records.
      {"api without name",
       [] {
         auto e = std::make_shared<ApiEvent>();
         e->InsertEventCategoryAt("api", 0);
         EventUpdater::UpdateApiEvent(e.get());
         return std::shared_ptr<Event>(e);
       },
       {{"api"}, {}, {}, "unknown", std::nullopt, std::nullopt}},
      {"api with behaviors",
       [] {
         auto e = std::make_shared<ApiEvent>();
         e->InsertEventCategoryAt("api", 0);
         e->InsertEventCategoryAt("later", 1);
         e->SetApiName("VirtualAlloc");
         e->SetApiBehaviors({"shellcode"});
         EventUpdater::UpdateApiEvent(e.get());
         return std::shared_ptr<Event>(e);
       },
       {{"api", "intrusion_detection", "later"},
        {"info"},
        {},
        "unknown",
        "Vodazere API event - VirtualAlloc",
        9}},
      {"api keeps message and types",
       [] {
         auto e = std::make_shared<ApiEvent>();
         e->InsertEventCategoryAt("api", 0);
         e->SetApiName("VirtualAlloc");
         e->SetEventMessage("own");
         e->SetEventTypeOrx({"change"});
         EventUpdater::UpdateApiEvent(e.get());
         return std::shared_ptr<Event>(e);
       },
       {{"api"}, {"change"}, {}, "unknown", "own", 9}},
      {"api with behaviors and no category",
       [] {
         auto e = std::make_shared<ApiEvent>();
         e->SetApiName("NtOpenProcess");
         e->SetApiBehaviors({"x"});
         EventUpdater::UpdateApiEvent(e.get());
         return std::shared_ptr<Event>(e);
       },
       {{"api", "intrusion_detection"},
        {"info"},
        {},
        "unknown",
        "Vodazere API event - NtOpenProcess",
        9}},
  };
  const std::vector<std::pair<int32_t, std::pair<const char*, const char*>>> process = {
      {1, {"start", "start"}},
      {2, {"end", "end"}},
      {3, {"info", "already_running"}},
      {5, {"start", "exec"}},
      {6, {"change", "uid_change"}},
      {7, {"change", "gid_change"}},
      {8, {"change", "session_id_change"}},
      {9, {"start", "fork"}},
      {10, {"start", "remote_thread"}},
      {12, {"start", "process_open"}},
      {13, {"info", "text_output"}},
      {14, {"start", "memfd_create"}},
      {15, {"start", "shmget"}},
      {16, {"start", "ptrace"}},
      {17, {"start", "load_module"}},
  };
  static std::vector<std::string> names;
  names.reserve(process.size());
  for (const auto& [opcode, row] : process) {
    names.push_back("proc " + std::to_string(opcode));
    const int32_t op = opcode;
    rows.push_back({names.back().c_str(),
                    [op] { return Process(op); },
                    {{"process"}, {row.first}, {row.second}, "unknown", proc_msg, 5}});
  }
  return rows;
}

TEST(EventUpdater, TableOfRecordsAndOpcodes) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    tktest::LogCapture log(kLogTrace);
    const std::shared_ptr<Event> event = row.run();
    const Outcome got = Read(*event);
    EXPECT_EQ(got.categories, row.want.categories);
    EXPECT_EQ(got.types, row.want.types);
    EXPECT_EQ(got.actions, row.want.actions);
    EXPECT_EQ(got.outcome, row.want.outcome);
    EXPECT_EQ(got.message, row.want.message);
    EXPECT_EQ(got.doc_type, row.want.doc_type);
    if (row.log_text != nullptr) {
      EXPECT_EQ(log.Count(row.log_level, row.log_text), 1u);
      EXPECT_EQ(log.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
    } else {
      EXPECT_EQ(log.Count(kLogError, ""), 0u);
    }
  }
}

TEST(EventUpdater, NullRecordsAreTracedAndLeftAlone) {
  tktest::LogCapture log(kLogTrace);
  EventUpdater::UpdateFileEvent(nullptr);
  EventUpdater::UpdateNetworkEvent(nullptr);
  EventUpdater::UpdateProcessEvent(nullptr);
  EventUpdater::UpdateVolumeDeviceEvent(nullptr);
  EventUpdater::UpdateDnsEvent(nullptr);
  EventUpdater::UpdateApiEvent(nullptr);
  EventUpdater::UpdateImageLoadEvent(nullptr);
  EventUpdater::UpdateCredentialAccessEvent(nullptr);
  EventUpdater::UpdateRegistryEvent(nullptr);
  EXPECT_STREQ(EventUpdater::GetProcessOpcodeName(nullptr), "unknown");
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 10u);
}

TEST(EventUpdater, CategorisingTwiceGrowsTheLists) {
  auto e = std::make_shared<ProcessEvent>(true);
  e->SetOpcode(1);
  e->SetEventCategory({"producer"});
  EventUpdater::UpdateProcessEvent(e.get());
  EventUpdater::UpdateProcessEvent(e.get());
  EXPECT_EQ(e->GetEventCategory(), (Strings{"process", "process", "producer"}));
  EXPECT_EQ(e->GetEventAction(), (Strings{"start", "start"}));
  EXPECT_EQ(e->GetEventTypeOrx(), (Strings{"start", "start"}));
}

TEST(EventUpdater, FileExtensionsFromPaths) {
  struct Case {
    std::u16string path;
    std::optional<std::u16string> extension;
  };
  const Case cases[] = {
      {u"C:\\dir\\report.final.PDF", u"PDF"},
      {u"C:\\dir\\.profile", std::nullopt},
      {u"C:\\dir\\name.", u""},
      {u"C:\\dir\\file.txt:stream", u"txt"},
      {u"C:\\dir\\noext", std::nullopt},
      {u"C:\\dir.d\\noext", std::nullopt},
      {u"C:\\dir\\..", std::nullopt},
      {u"C:\\dir\\.", std::nullopt},
      {u"/unix/style.tar.gz", u"gz"},
      {u"C:file.log", u"log"},
      {u"C:", std::nullopt},
      {u"..hidden", u"hidden"},
      {u"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    auto e = std::make_shared<FileEvent>();
    e->SetFilePath(c.path);
    e->SetOldFilePath(c.path);
    EventUpdater::UpdateFileEvent(e.get());
    ASSERT_EQ(e->HasFileExtension(), c.extension.has_value());
    ASSERT_EQ(e->HasOldFileExtension(), c.extension.has_value());
    if (c.extension) {
      EXPECT_EQ(e->GetFileExtension(), *c.extension);
      EXPECT_EQ(e->GetOldFileExtension(), *c.extension);
    }
  }
}

TEST(EventUpdater, PresentFileExtensionIsNeverReplaced) {
  auto e = std::make_shared<FileEvent>();
  e->SetFilePath(u"C:\\a\\b.exe");
  e->SetFileExtension(u"given");
  e->SetOldFilePath(u"C:\\a\\old.dll");
  EventUpdater::UpdateFileEvent(e.get());
  EXPECT_EQ(e->GetFileExtension(), u"given");
  EXPECT_EQ(e->GetOldFileExtension(), u"dll");
}

TEST(EventUpdater, NetworkTypeProtocolAndTransport) {
  struct Case {
    int32_t opcode;
    int32_t transport;
    std::optional<std::string> type, protocol, transport_text;
  };
  const Case cases[] = {
      {12, 1, "ipv4", std::nullopt, "tcp"},
      {55, 1, "ipv6", std::nullopt, "tcp"},
      {17, 1, "ipv4", "http", "tcp"},
      {59, 1, "ipv6", "http", "tcp"},
      {18, 2, "ipv4", std::nullopt, "udp"},
      {19, 3, "ipv4", std::nullopt, "icmp"},
      {63, 4, "ipv6", std::nullopt, "ipv6-icmp"},
      {12, 0, "ipv4", std::nullopt, std::nullopt},
      {12, 9, "ipv4", std::nullopt, std::nullopt},
      {14, 1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    auto e = std::make_shared<NetworkEvent>(true);
    e->SetOpcode(c.opcode);
    e->TransportProtocol = c.transport;
    EventUpdater::UpdateNetworkEvent(e.get());
    EXPECT_EQ(e->HasNetworkType() ? std::optional(e->GetNetworkType()) : std::nullopt, c.type);
    EXPECT_EQ(e->HasNetworkProtocolOrx() ? std::optional(e->GetNetworkProtocolOrx()) : std::nullopt,
              c.protocol);
    EXPECT_EQ(e->HasNetworkTransport() ? std::optional(e->GetNetworkTransport()) : std::nullopt,
              c.transport_text);
  }
}

TEST(EventUpdater, DnsGetsItsProtocol) {
  auto e = std::make_shared<DnsEvent>();
  EventUpdater::UpdateDnsEvent(e.get());
  EXPECT_EQ(e->GetNetworkProtocolOrx(), "dns");
}

TEST(EventUpdater, ProcessOpcodeNames) {
  struct Case {
    std::optional<int32_t> opcode;
    const char* name;
    size_t error_lines;
  };
  const Case cases[] = {
      {1, "creation", 0},           {2, "termination", 0},
      {3, "already_running", 0},    {4, "still_running", 0},
      {9, "fork_event", 0},         {11, "unshare", 0},
      {17, "load_module", 0},       {0, "unknown", 1},
      {18, "unknown", 1},           {-1, "unknown", 1},
      {std::nullopt, "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture log(kLogTrace);
    ProcessEvent e(false);
    if (c.opcode) e.SetOpcode(*c.opcode);
    EXPECT_STREQ(EventUpdater::GetProcessOpcodeName(&e), c.name);
    EXPECT_EQ(log.Count(kLogError, "Invalid opcode: "), c.error_lines);
  }
}

}  // namespace
