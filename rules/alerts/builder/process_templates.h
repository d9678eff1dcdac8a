// Fixed document shapes around a process that several features share: the
// process template of a document (its kind's base, the process map of a pid
// with its parent, the token user copied to the document's user fields) and
// the thread alert (a source process and thread acting on a "Target"
// process and thread). The module list of a process map lives beside them
// in rules/alerts/builder/module_cache.h.
//
// Callers: the kernel-message feature (AddProcessTemplate, and the
// driver link's trust documents once InstallTrustDocumentTemplate has run),
// the thread-monitoring feature (BuildThreadAlert).
//
// Thread-safety: the functions keep no state and run on the caller's
// thread; the document belongs to the caller. They may block where the
// process lookup and the thread populator do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/interfaces/document_builders.h"

namespace TemplateEvents {

// Gives `document` (made a new map when null) the base of `kind` without
// time fields or id, the map "process" of `pid` with its parent (cache and
// live facts and the executable's file facts, no wait), and the token user
// as user.name / user.domain. 0, or the status of getting "process".
[[nodiscard]] NimboStatus AddProcessTemplate(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                             uint64_t pid, Orx::EventDocType kind);

// Makes AddProcessTemplate the process template of the driver link's trust
// documents (the program does this once at start-up; a test for its scope,
// undoing it with KernelComms::SetProcessTemplateBuilder(nullptr)).
void InstallTrustDocumentTemplate();

// Copies process.Ext.token's "user" (and "domain", empty when absent) to
// the document's user.name / user.domain. Nothing is written when the
// token or its user is missing or of another kind (traced).
void AddTokenUser(Quorvel::QuorvelMap& document);

// Builds an alert of one thread acting on another into `document`: the
// source process with its user and the source thread (with its captured
// stack and the optional value the producer attaches), and under "Target"
// the target process and thread. Kind 13 builds a diagnostic alert, any
// other kind a production alert. 0 or the build's status (traced).
[[nodiscard]] NimboStatus BuildThreadAlert(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                           uint64_t source_pid, uint32_t source_tid,
                                           uint64_t target_pid, uint32_t target_tid,
                                           Orx::EventDocType kind,
                                           std::shared_ptr<const void> source_stack,
                                           std::shared_ptr<const void> target_stack,
                                           std::optional<uint8_t> source_value = std::nullopt);

}  // namespace TemplateEvents
