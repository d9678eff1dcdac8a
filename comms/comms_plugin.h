// The "comms" feature: starts and stops the output pipeline's three threads
// over the process-wide output state, and applies the output part of the
// policy (Configure): it builds the client of the configured output type
// through the client factory, resizes the in-memory queue, configures the
// diagnostic-alert limit, cancels the connection back-off when the
// document-store connection settings change, and answers the
// configure_output action of the policy response.
//
// The client factory calls the creator installed for the output type
// (SetClientCreator); an output type whose client is not installed gives no
// client and a failed configure_output ("No valid output configuration
// found"), never a client that pretends to send.
//
// Thread-safety: Start and Stop run on the core run's thread; Configure
// runs on the policy-applying thread and takes the intake's lock and the
// client lock exclusively, so it never overlaps a document being built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "comms/comms_context.h"
#include "core/status.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/comms_settings.h"

namespace Comms {

inline constexpr const char* kConfigureSuccessText = "Successfully configured output connection";
inline constexpr const char* kNoValidOutputText = "No valid output configuration found";
inline constexpr const char* kStorageFullText = "Unable to relay documents, local storage is full";

// The output intake of the layers below (the policy manager, the response
// actions, the metadata feature), as the program's policy host hands their
// documents over: a copy of `document` is sent. Refused
// (kStatusInvalidOrUnpermittedStateEncountered) until the process-wide
// context is made.
NimboStatus SendPolicyDocument(const Quorvel::QuorvelMap& document, uint32_t flags);

// Installs the creator of one output type's client (1 document store, 2 log
// pipeline, 3 file, 4 Kafka) into `context`; null removes it.
void SetClientCreator(CommsContext& context, int32_t output_type, ClientCreator creator);
// Installs the clients built into the service: the document store, the log
// pipeline, the file output and Kafka. The plugin's start does it for the
// process-wide state.
void InstallClientCreators(CommsContext& context);

// Builds the client for `settings` (null: no record). 0 with `out` set;
// otherwise a failure with `out` empty (kStatusInvalidParameter no record,
// kStatusInvalidConfiguration type unknown or its hosts missing, kStatusNotImplemented the type's
// client is not installed, or the creator's failure). An existing output file is kept.
NimboStatus CreateClient(CommsContext& context, const PolicyComms::CommsSettings* settings,
                         std::shared_ptr<ClientIface>& out);

// "local-output.ndjson" in the state directory: the file output of a local
// run (PolicyComms::SetLocalRunOutput), which the feature also uses from
// its start on, before any policy.
WString DefaultLocalRunOutputPath();

// A local run's output before any policy (the plugin's load): the local
// run's file output stands in for the output no policy has named yet; the
// documents an earlier run left in the document log wait for the first
// policy (CommsContext::standInBeforePolicy). Nothing outside a local run.
void ConfigureLocalRunStandIn(CommsContext& context);

// Applies the output configuration; the outcome goes into `response`
// (configure_output). Without an output type (or a record) the local run's
// output is used when one is set. Always 0.
NimboStatus Configure(CommsContext& context, const PolicyComms::CommsSettings* settings,
                      Quorvel::QuorvelMap& response);

// Starts the three threads of `context` and, with `register_callback`,
// registers OnConfiguration for the "comms" section. A failure stops what
// was started and is returned (kStatusExternalFailure a thread not created, kStatusInvalidState a
// thread not in its created state, kStatusNotFound/kStatusAlreadyExists from the registration).
NimboStatus Start(CommsContext& context, bool register_callback);
// Stops the pipeline. First the feeder's stop runs (SetFeederStop), while
// the intake still takes what the feeder carries in. Then the intake
// refuses from now on, both consumers end (the bulk consumer's last pass
// sends the batch in hand and what the in-memory queue holds, within one
// batch's room; the rest stays in the document log), the client is
// released, and the documents of the direct road that were not delivered
// are written to the document log, so the next start sends them.
void Stop(CommsContext& context);

// A feature above the output that holds documents on their way to the
// intake in queues of its own (the events feature: its queue and
// aggregators) installs here the stop that carries them in, and removes it
// at its own stop; `owner` tells whose it is. The output's stop runs it
// once, before it closes the intake, so that nothing held there is refused
// at the end of the process whatever order the features stop in.
void SetFeederStop(CommsContext& context, const void* owner, std::function<void()> stop);
// Removes the feeder stop when `owner` installed it.
void ClearFeederStop(CommsContext& context, const void* owner);

// The policy manager's callback of the "comms" section.
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The plugin table's forms over the process-wide state.
const char* PluginName();
NimboStatus Load();
void Unload();

}  // namespace Comms
