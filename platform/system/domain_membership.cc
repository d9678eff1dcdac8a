#include "platform/system/domain_membership.h"

#include <set>
#include <vector>

#include "core/status.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "platform/system/registry/registry_api.h"
#include "platform/system/registry/registry_lib.h"

namespace SystemLib {
namespace {

constexpr char kUnit[] = "SystemLib";
constexpr char kTcpipParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char kGroupPolicyMachine[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\State\\Machine";
constexpr char16_t kJoinInfo[] = u"SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";

}  // namespace

NimboStatus GetJoinedDomain(std::string& distinguished_name, std::string& domain) {
  std::string found_domain;
  NimboStatus status = RegistryLib::GetStringValue(kTcpipParameters, "Domain", found_domain);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  std::string found_name;
  status = RegistryLib::GetStringValue(kGroupPolicyMachine, "Distinguished-Name", found_name);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (found_domain.empty() || found_name.empty()) return TK_UNIT_FAIL(kUnit, kStatusNotConnected);
  distinguished_name = std::move(found_name);
  domain = std::move(found_domain);
  return kStatusSuccess;
}

NimboStatus GetEmailDomain(const WString& email, std::string& domain) {
  if (email.size() < 2) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  std::string text;
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::WideToUtf8(email, text));
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  std::vector<std::string> parts;
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Split(text, '@', parts));
  if (parts.size() != 2) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  domain = parts[1];
  return kStatusSuccess;
}

NimboStatus GetCloudJoinEmailDomain(std::string& domain) {
  RegistryApi::KeyWalker walker;
  TK_UNIT_RETURN_IF_ERROR(kUnit, walker.Begin(kJoinInfo));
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
