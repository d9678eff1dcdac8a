// The builder of an outgoing document and the trust helpers of a client.
#include "comms/intake/data_stream_document.h"

#include "comms/client_iface.h"
#include "comms/comms_context.h"
#include "core/logging/logging.h"
#include "foundation/unique_id.h"
#include "winemu/base/clock.h"

namespace Comms {
namespace {

// Reads a text member of a sub-map; numbers and booleans are rendered.
std::string TextOf(const Quorvel::QuorvelMap& map, const char* key) {
  std::string text;
  if (map.GetString(key, text) != kStatusSuccess) text.clear();
  return text;
}

void LogRejected(const Quorvel::QuorvelMap& map) {
  if (::Logging::IsLevelEnabled(kLogDebug)) {
    const std::string json = map.ToJsonString();
    TK_LOG(kLogDebug, "Rejected document %s", json.c_str());
  }
}

}  // namespace

DocumentHandle MakeDataStreamDocument(CommsContext& context, const Quorvel::QuorvelMap& map) {
  return MakeDataStreamDocument(context, map, nullptr);
}

DocumentHandle MakeDataStreamDocument(CommsContext& context, const Quorvel::QuorvelMap& map,
                                      std::string* json) {
  auto document = std::make_shared<DataStreamDocument>();
  std::string type;
  std::string dataset;
  std::string name_space;
  std::string kind;
  Quorvel::QuorvelMap part;
  if (map.GetMap("data_stream", part) == kStatusSuccess) {
    type = TextOf(part, "type");
    dataset = TextOf(part, "dataset");
    name_space = TextOf(part, "namespace");
  }
  Quorvel::QuorvelMap event;
  if (map.GetMap("event", event) == kStatusSuccess) kind = TextOf(event, "kind");

  if (type.empty() || dataset.empty() || name_space.empty()) {
    TK_LOG(kLogError, "Rejecting document without proper data_stream information");
    LogRejected(map);
    return document;
  }
  std::string index = type + "-" + dataset + "-" + name_space;

  {
    Mutex::SrwSharedGuard hold(context.clientLock);
    if (context.client && context.client->OutputType() == kClientKafka) {
      (void)context.client->PrepareDocument(map, *document);
    }
  }

  std::string body;
  if (json != nullptr && !json->empty()) {
    body = std::move(*json);
  } else if (map.SerializeJson(body) != kStatusSuccess) {
    TK_LOG(kLogError, "Rejecting document, can't be turned into JSON");
    LogRejected(map);
    return document;
  }
  document->body = std::move(body);
  document->index = std::move(index);
  document->rejected = false;
  document->isLogs = type == "logs" || type == ".logs";
  document->isAlert = kind == "alert";
  document->id = UniqueId::Generate();
  return document;
}

DocumentHandle MakeDataStreamDocument(const Quorvel::QuorvelMap& map) {
  return MakeDataStreamDocument(Context(), map);
}

int64_t SteadyNowNs() {
  const int64_t counter = winemu::QueryPerformanceCounter();
  const int64_t frequency = winemu::QueryPerformanceFrequency();
  if (frequency <= 0) return 0;
  const int64_t seconds = counter / frequency;
  const int64_t rest = counter % frequency;
  return seconds * 1000000000LL + rest * 1000000000LL / frequency;
}

std::string DisplayAddress(const std::string& address) {
  const size_t scheme = address.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = address.find_first_of("/?#", host);
  const size_t at = address.rfind('@', end == std::string::npos ? address.size() : end);
  if (at == std::string::npos || at < host) return address;
  return address.substr(0, host) + address.substr(at + 1);
}

bool ClientIface::IsTrusted(int64_t now_ns) {
  Mutex::SrwSharedGuard hold(lock);
  return confirmedAtNs != 0 && now_ns - confirmedAtNs < trustWindowNs;
}

void ClientIface::SetConfirmedAt(int64_t now_ns) {
  Mutex::SrwLockGuard hold(lock, Mutex::SrwMode::kExclusive);
  confirmedAtNs = now_ns;
}

bool ClientIface::RetryPending() {
  Mutex::SrwSharedGuard hold(lock);
  return retryPending;
}

void ClientIface::SetRetryPending(bool pending) {
  Mutex::SrwLockGuard hold(lock, Mutex::SrwMode::kExclusive);
  retryPending = pending;
}

}  // namespace Comms
