// CloudLookup::IsCloudException: before malware protection acts on a file
// its model convicted, it asks the cloud malware-score service whether the
// file is a known exception. The question is a GET of "<url>/<sha256>" with
// the alert's classification, rule and event facts as base64 "Tarnvik-*"
// headers and the identity headers; the answer {"status": "exception"}
// trusts the file. One connection is kept (the cached client of
// rules/alerts/feature/cloud_lookup_client.h, dropped by the alerts feature's cron
// job once idle), and only over verified HTTPS: a URL of another scheme is
// refused, so an unauthenticated answer can never trust a convicted file.
// Thread-safety: one lookup lock serialises lookups for the whole request.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/alerts/feature/cloud_lookup_client.h"

namespace CloudLookup {

struct Request {
  std::string path;
  std::map<std::string, std::string> headers;
};

inline constexpr uint32_t kTimeoutMs = 2000;

// The request of an alert; kStatusAnInvalidOrCorruptedEventWasFound without a
// "file.hash.sha256" text.
[[nodiscard]] NimboStatus BuildRequest(const Quorvel::QuorvelMap& alert, Request& out);
// A new cached connection to `url`; kStatusInvalidConfiguration for an empty or non-https URL.
[[nodiscard]] NimboStatus CreateConnection(const std::string& url, std::shared_ptr<Client>& out);
// One lookup on the connection (a second attempt after a certificate
// failure when the system roots changed).
[[nodiscard]] NimboStatus Lookup(Client& connection, const Request& request, bool& is_exception);
// True when the service lists the alert's file as an exception; false on
// every failure (the local verdict stands).
bool IsCloudException(const Quorvel::QuorvelMap& alert);

}  // namespace CloudLookup
