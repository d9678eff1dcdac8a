// Stands in for the system audit policy (AuditQuerySystemPolicy,
// AuditSetSystemPolicy, AuditFree): the auditing setting of each audit
// subcategory the agent knows, kept in one file under the sandbox root
// ("<C:>/Windows/System32/config/audit-policy"), so that what one process
// set is what the next one (or a process started after a crash) finds. A
// set request is checked whole before anything changes and written in one
// step; as on Windows, success and failure bits add to what a subcategory
// already audits and only POLICY_AUDIT_EVENT_NONE takes bits away. Query
// results come from a counted allocator (AuditFree releases them), so a
// test sees a leaked result; failures are injected per call.
// Thread-safety: every call may come from any thread or process; the file
// is read and written under an exclusive file lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/wmi/com.h"

namespace winemu {

inline constexpr ULONG POLICY_AUDIT_EVENT_UNCHANGED = 0x0;
inline constexpr ULONG POLICY_AUDIT_EVENT_SUCCESS = 0x1;
inline constexpr ULONG POLICY_AUDIT_EVENT_FAILURE = 0x2;
inline constexpr ULONG POLICY_AUDIT_EVENT_NONE = 0x4;

struct AUDIT_POLICY_INFORMATION {
  GUID AuditSubCategoryGuid;
  ULONG AuditingInformation;
  GUID AuditCategoryGuid;
};

// One record per requested subcategory, in request order, into *policy
// (release with AuditFree). false with ERROR_INVALID_PARAMETER for a null
// argument, no subcategory or one the policy does not know.
bool AuditQuerySystemPolicy(const GUID* subcategories, ULONG count,
                            AUDIT_POLICY_INFORMATION** policy);
// Applies every record (the category GUID is not read): false with
// ERROR_INVALID_PARAMETER, and nothing changed, when any record names an
// unknown subcategory or a value above 7.
bool AuditSetSystemPolicy(const AUDIT_POLICY_INFORMATION* policy, ULONG count);
void AuditFree(void* buffer);

enum class AuditCall { kQuery, kSet };
// The `nth` next call (1 = the next one) of that kind fails with `code`
// as its last error; 0 clears the kind's failure.
void FailAuditCallForTesting(AuditCall call, int nth, DWORD code);
// Query results not yet released.
size_t AuditOutstandingAllocationsForTesting();
// Calls of a kind made so far (failed ones included).
uint64_t AuditCallCountForTesting(AuditCall call);
// Whether a subcategory audits successes (or failures): what the event
// log consults before it writes a security event.
bool AuditSubcategoryAudits(const GUID& subcategory, bool success);

}  // namespace winemu
