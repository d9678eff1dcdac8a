#include "platform/host/domain_membership.h"

#include <set>
#include <vector>

#include "core/logging.h"
#include "platform/host/registry_api.h"
#include "platform/host/registry_lib.h"
#include "core/unit_trace.h"
#include "document/string_lib.h"
#include "document/text_conversion.h"

namespace SystemLib {
namespace {

constexpr char kUnit[] = "SystemLib";
constexpr char kTcpipParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char kGroupPolicyMachine[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\State\\Machine";
constexpr char16_t kJoinInfo[] = u"SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";

NimboStatus Fail(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

}  // namespace

NimboStatus GetJoinedDomain(std::string& distinguished_name, std::string& domain) {
  std::string found_domain;
  NimboStatus status = RegistryLib::GetStringValue(kTcpipParameters, "Domain", found_domain);
  if (status != kStatusSuccess) return Fail(status);
  std::string found_name;
  status = RegistryLib::GetStringValue(kGroupPolicyMachine, "Distinguished-Name", found_name);
  if (status != kStatusSuccess) return Fail(status);
  if (found_domain.empty() || found_name.empty()) return Fail(kStatusNotConnected);
  distinguished_name = std::move(found_name);
  domain = std::move(found_domain);
  return kStatusSuccess;
}

NimboStatus GetEmailDomain(const WString& email, std::string& domain) {
  if (email.size() < 2) return Fail(kStatusInvalidInput);
  std::string text;
  NimboStatus status = StringLib::WideToUtf8(email, text);
  if (status != kStatusSuccess) return Fail(status);
  if (text.empty()) return Fail(kStatusInvalidInput);
  std::vector<std::string> parts;
  status = StringLib::Split(text, '@', parts);
  if (status != kStatusSuccess) return Fail(status);
  if (parts.size() != 2) return Fail(kStatusInvalidInput);
  domain = parts[1];
  return kStatusSuccess;
}

NimboStatus GetCloudJoinEmailDomain(std::string& domain) {
  RegistryApi::KeyWalker walker;
  NimboStatus status = walker.Begin(kJoinInfo);
  if (status != kStatusSuccess) return Fail(status);
  std::set<std::string> domains;
  while (walker.Next() >= 0) {
    const RegistryEntry& entry = walker.output();
    if (entry.kind != kRegistryKindKey || entry.depth != 1) continue;
    WString email;
    if (RegistryLib::GetWideStringValue(entry.path.c_str(), u"UserEmail", email) !=
        kStatusSuccess) {
      continue;
    }
    std::string email_domain;
    if (GetEmailDomain(email, email_domain) != kStatusSuccess) continue;
    domains.insert(std::move(email_domain));
  }
  walker.Reset();
  if (domains.size() == 1) domain = *domains.begin();
  return kStatusSuccess;
}

}  // namespace SystemLib
