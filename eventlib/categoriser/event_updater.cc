// The categorising operations of every record kind but the registry one
// (registry_updater.cc), and the process opcode names.
#include "eventlib/categoriser/event_updater.h"

#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "eventlib/categoriser/updater_steps.h"

namespace EventUpdater {

using internal::AddTypeAndAction;
using internal::DefaultOutcome;
using internal::TraceUnexpected;
using internal::TypeAction;

namespace {

// File operation codes 0..8; 6 is not a supported operation.
constexpr TypeAction kFileRows[] = {
    {"creation", "creation"}, {"change", "modification"},
    {"deletion", "deletion"}, {"change", "rename"},
    {"change", "overwrite"},  {"access", "open"},
    {nullptr, nullptr},       {"change", "extended_attributes_delete"},
    {"change", "mount"},
};

// Process opcodes 0..17; 0 and 4 are invalid, 11 adds nothing.
struct ProcessRow {
  bool valid;
  TypeAction row;
};
constexpr ProcessRow kProcessRows[] = {
    {false, {nullptr, nullptr}},
    {true, {"start", "start"}},
    {true, {"end", "end"}},
    {true, {"info", "already_running"}},
    {false, {nullptr, nullptr}},
    {true, {"start", "exec"}},
    {true, {"change", "uid_change"}},
    {true, {"change", "gid_change"}},
    {true, {"change", "session_id_change"}},
    {true, {"start", "fork"}},
    {true, {"start", "remote_thread"}},
    {true, {nullptr, nullptr}},
    {true, {"start", "process_open"}},
    {true, {"info", "text_output"}},
    {true, {"start", "memfd_create"}},
    {true, {"start", "shmget"}},
    {true, {"start", "ptrace"}},
    {true, {"start", "load_module"}},
};

constexpr const char* kProcessOpcodeNames[] = {
    "unknown",
    "creation",
    "termination",
    "already_running",
    "still_running",
    "exec_event",
    "uid_change",
    "gid_change",
    "session_id_change",
    "fork_event",
    "remote_thread_event",
    "unshare",
    "get_task",
    "io",
    "memfd_create",
    "shmget",
    "ptrace",
    "load_module",
};

// Network rows by offset from the first opcode of the family: IPv4 12..21,
// IPv6 55..63 (the IPv6 family has no counterpart of opcode 14).
struct NetworkRow {
  const char* outcome;  // null: left as it is
  TypeAction row;
  const char* protocol;  // null: not set
};
constexpr NetworkRow kConnectionAttempted = {"unknown", {"start", "connection_attempted"}, nullptr};
constexpr NetworkRow kDisconnect = {nullptr, {"end", "disconnect_received"}, nullptr};
constexpr NetworkRow kAccepted = {"success", {"start", "connection_accepted"}, nullptr};
constexpr NetworkRow kHttp = {nullptr, {"protocol", "http_request"}, "http"};
constexpr NetworkRow kUdpIn = {nullptr, {"start", "udp_datagram_incoming"}, nullptr};
constexpr NetworkRow kIcmpIn = {nullptr, {"start", "icmp_incoming"}, nullptr};
constexpr NetworkRow kUdpOut = {nullptr, {"start", "udp_datagram_outgoing"}, nullptr};
constexpr NetworkRow kIcmpOut = {nullptr, {"start", "icmp_outgoing"}, nullptr};
// Order of the shared rows, as the IPv6 family numbers them from 55.
constexpr const NetworkRow* kNetworkRows[] = {&kConnectionAttempted,
                                              &kDisconnect,
                                              &kAccepted,
                                              &kConnectionAttempted,
                                              &kHttp,
                                              &kUdpIn,
                                              &kIcmpIn,
                                              &kUdpOut,
                                              &kIcmpOut};

// The row of a network opcode and whether it is IPv6; null when invalid.
const NetworkRow* FindNetworkRow(int32_t opcode, bool& ipv6) {
  if (opcode >= 12 && opcode <= 21 && opcode != 14) {
    ipv6 = false;
    // 12, 13 map to rows 0, 1; 15..21 to rows 2..8.
    return kNetworkRows[opcode <= 13 ? opcode - 12 : opcode - 13];
  }
  if (opcode >= 55 && opcode <= 63) {
    ipv6 = true;
    return kNetworkRows[opcode - 55];
  }
  return nullptr;
}

// Reads the path (`get`) into the thread's own buffer only when the
// extension is wanted.
void StoreExtension(bool has_ext, bool has_path, void (FileEvent::*get)(WString&) const,
                    void (FileEvent::*set)(WString&&), FileEvent* event) {
  if (has_ext || !has_path) return;
  thread_local WString path;
  (event->*get)(path);
  WString ext = PathExtension(path);
  if (ext.empty()) return;
  ext.erase(0, 1);
  (event->*set)(std::move(ext));
}

}  // namespace

WString PathExtension(WStringView path) {
  size_t start = path.find_last_of(u"\\/");
  if (start == WStringView::npos) {
    // A drive-relative path ("C:name.txt") names its file after the root.
    const bool drive =
        path.size() >= 2 && path[1] == u':' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    start = drive ? 2 : 0;
  } else {
    ++start;
  }
  WStringView name = path.substr(start);
  const size_t colon = name.find(u':');
  if (colon != WStringView::npos) name = name.substr(0, colon);
  if (name == u"." || name == u"..") return WString();
  const size_t dot = name.rfind(u'.');
  if (dot == WStringView::npos || dot == 0) return WString();
  return WString(name.substr(dot));
}

void UpdateFileEvent(FileEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->InsertEventCategoryAt("file", 0);
  event->SetEventDocType(kDocTypeFile);
  event->SetEventMessageMove("Vodazere file event");
  DefaultOutcome(*event, "unknown");
  StoreExtension(event->HasFileExtension(), event->HasFilePath(), &FileEvent::GetFilePathInto,
                 &FileEvent::SetFileExtensionMove, event);
  StoreExtension(event->HasOldFileExtension(), event->HasOldFilePath(),
                 &FileEvent::GetOldFilePathInto, &FileEvent::SetOldFileExtensionMove, event);
  if (!event->HasOpcode()) return;
  const int32_t opcode = event->GetOpcode();
  if (opcode < 0 || opcode >= static_cast<int32_t>(std::size(kFileRows)) ||
      kFileRows[opcode].type == nullptr) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Unsupported File Event type: [%d]", opcode);
    return TraceUnexpected();
  }
  AddTypeAndAction(*event, kFileRows[opcode].type, kFileRows[opcode].action);
}

void UpdateNetworkEvent(NetworkEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->InsertEventCategoryAt("network", 0);
  event->SetEventDocType(kDocTypeNetwork);
  DefaultOutcome(*event, "unknown");
  if (!event->HasOpcode()) return;
  event->SetEventMessageMove("Vodazere network event");
  const int32_t opcode = event->GetOpcode();
  bool ipv6 = false;
  const NetworkRow* row = FindNetworkRow(opcode, ipv6);
  if (row == nullptr) {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid Network Event opcode: [%d]", opcode);
    return TraceUnexpected();
  }
  event->SetNetworkTypeMove(ipv6 ? "ipv6" : "ipv4");
  if (row->outcome != nullptr) event->SetEventOutcomeMove(row->outcome);
  AddTypeAndAction(*event, row->row.type, row->row.action);
  if (row->protocol != nullptr) event->SetNetworkProtocolOrxMove(row->protocol);
  // Written once with the opcode while the record is built, hence no lock.
  switch (event->TransportProtocol) {
    case 1:
      event->SetNetworkTransportMove("tcp");
      break;
    case 2:
      event->SetNetworkTransportMove("udp");
      break;
    case 3:
      event->SetNetworkTransportMove("icmp");
      break;
    case 4:
      event->SetNetworkTransportMove("ipv6-icmp");
      break;
    default:
      break;
  }
}

void UpdateProcessEvent(ProcessEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->InsertEventCategoryAt("process", 0);
  event->SetEventDocType(kDocTypeProcess);
  event->SetEventMessageMove("Vodazere process event");
  DefaultOutcome(*event, "unknown");
  if (!event->HasOpcode()) return;
  const int32_t opcode = event->GetOpcode();
  if (opcode < 0 || opcode >= static_cast<int32_t>(std::size(kProcessRows)) ||
      !kProcessRows[opcode].valid) {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid Process Event opcode: [%d]", opcode);
    return TraceUnexpected();
  }
  const TypeAction& row = kProcessRows[opcode].row;
  if (row.type != nullptr) AddTypeAndAction(*event, row.type, row.action);
}

void UpdateVolumeDeviceEvent(VolumeDeviceEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  if (!event->HasOpcode()) return TraceUnexpected();
  event->InsertEventCategoryAt("host", 0);
  event->SetEventDocType(kDocTypeDevice);
  event->SetEventMessageMove("Vodazere volume device event");
  const int32_t opcode = event->GetOpcode();
  if (opcode != 1 && opcode != 2) {
    TK_UNIT_LOG(kUnit, kLogError, "Unsupported volume device event opcode: [%d]", opcode);
    event->SetEventOutcomeMove("unknown");
    return TraceUnexpected();
  }
  event->InsertEventActionAt(opcode == 1 ? "mount" : "unmount", 0);
  event->InsertEventTypeOrxAt("device", 0);
  DefaultOutcome(*event, "success");
}

void UpdateDnsEvent(DnsEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->InsertEventCategoryAt("network", 0);
  event->InsertEventTypeOrxAt("protocol", 0);
  event->InsertEventTypeOrxAt("info", 1);
  event->SetEventDocType(kDocTypeNetwork);
  event->SetNetworkProtocolOrxMove("dns");
  DefaultOutcome(*event, "unknown");
  if (!event->HasEventMessage()) event->SetEventMessageMove("Vodazere DNS event");
  if (!event->HasOpcode()) return;
  const int32_t opcode = event->GetOpcode();
  if (opcode == 1016) {
    event->SetEventOutcomeMove("failure");
    event->InsertEventActionAt("lookup_result", 0);
  } else if (opcode == 3008) {
    if (event->HasQueryResults()) {
      event->SetEventOutcomeMove("success");
      event->InsertEventActionAt("lookup_result", 0);
    } else {
      event->InsertEventActionAt("lookup_requested", 0);
    }
  } else {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid Dns Event opcode: [%d]", opcode);
    TraceUnexpected();
  }
}

void UpdateApiEvent(ApiEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  if (!event->HasApiName()) return TraceUnexpected();
  event->SetEventDocType(kDocTypeApi);
  DefaultOutcome(*event, "success");
  if (event->HasApiBehaviors()) {
    if (!event->HasEventCategory() || event->GetEventCategory().empty()) {
      event->InsertEventCategoryAt("api", 0);
    }
    event->InsertEventCategoryAt("intrusion_detection", 1);
  }
  if (!event->HasEventTypeOrx()) event->InsertEventTypeOrxAt("info", 0);
  if (!event->HasEventMessage()) {
    const std::string name = event->GetApiName();
    // The name as far as its first NUL, as a C text would be.
    std::string message = "Vodazere API event - ";
    message.append(name.c_str());
    event->SetEventMessageMove(std::move(message));
  }
}

void UpdateImageLoadEvent(ImageLoadEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->SetEventDocType(kDocTypeLibrary);
  DefaultOutcome(*event, "unknown");
  if (!event->HasOpcode()) return TraceUnexpected();
  AddTypeAndAction(*event, "start", "load");
  event->SetEventOutcomeMove("success");
  if (event->GetOpcode() == 1) {
    event->InsertEventCategoryAt("driver", 0);
    event->SetEventMessageMove("Vodazere driver load event");
  } else {
    event->InsertEventCategoryAt("library", 0);
    event->SetEventMessageMove("Vodazere DLL load event");
  }
}

void UpdateCredentialAccessEvent(CredentialAccessEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->SetEventDocType(kDocTypeApi);
  event->InsertEventCategoryAt("api", 0);
  event->SetEventMessageMove("Vodazere Credential Access event");
  event->InsertEventTypeOrxAt("access", 0);
  DefaultOutcome(*event, "unknown");
}

const char* GetProcessOpcodeName(const ProcessEvent* event) {
  if (event == nullptr) {
    TraceUnexpected();
    return kProcessOpcodeNames[0];
  }
  if (!event->HasOpcode()) return kProcessOpcodeNames[0];
  const int32_t opcode = event->GetOpcode();
  if (opcode < 1 || opcode >= static_cast<int32_t>(std::size(kProcessOpcodeNames))) {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid opcode: %d", opcode);
    TraceUnexpected();
    return kProcessOpcodeNames[0];
  }
  return kProcessOpcodeNames[opcode];
}

}  // namespace EventUpdater
