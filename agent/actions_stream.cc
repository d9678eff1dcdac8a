// "actionsAPIThread": the Actions call, its "init" announcement, the
// diagnostics answers and the writing of acknowledgements.
#include "agent/internal/actions_stream.h"

#include <algorithm>
#include <utility>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "document/json/json_append.h"
#include "document/values/quorvel_map.h"

namespace AgentComms {
namespace {

// Pause between two Actions calls, used both when the stub hands out no stream and after a stream
// has ended, so an agent that drops each stream at once is asked about once a second instead of in
// a tight loop.
constexpr uint32_t kRetryMs = 1000;

// The holder is created on first use and never destroyed, so an actions thread that outlives
// static destruction still finds it.
Mutex::Installed<DiagnosticsCollector>& Collector() {
  static auto* const installed = new Mutex::Installed<DiagnosticsCollector>();
  return *installed;
}

}  // namespace

ActionsStream::~ActionsStream() {
  // The stream goes before the client context it runs on.
  stream.reset();
}

std::shared_ptr<DiagnosticsCollector> SetDiagnosticsCollector(
    std::shared_ptr<DiagnosticsCollector> collector) {
  return Collector().Use(std::move(collector));
}

// AppendJsonString adds the surrounding quotes as well as the escapes, so none stand in the
// literals here. An error of get"file gives {"ack": true, "error": "get\"file"}.
std::string MakeErrorAck(const std::string& error) {
  std::string body = "{\"ack\": true, \"error\": ";
  StringLib::AppendJsonString(body, error);
  body += "}";
  return body;
}

void WriteActionResponse(const std::string& token, const std::string& id, const std::string& result,
                         int status, ActionsStream* stream) {
  proto::ActionResponse response;
  response.set_token(token);
  response.set_id(id);
  response.set_status(static_cast<proto::ActionResponse::Status>(status));
  response.set_result(result);
  if (stream == nullptr || stream->stream == nullptr || !stream->stream->Write(response)) {
    TK_LOG(kLogWarning, "Failed to write ActionResponse.");
  }
}

void HandleDiagnosticsAction(const std::string& token, const std::string& request_id,
                             ActionsStream* stream, bool include_cpu) {
  // Holds the reason for the furthest step reached; each path that does not return early ends in
  // the one FAILED answer at the bottom, which carries it.
  std::string error = "Failed to gather diagnostics";
  if (stream != nullptr && stream->stream != nullptr) {
    proto::ActionResponse response;
    response.set_token(token);
    response.set_id(request_id);
    response.set_status(proto::ActionResponse::SUCCESS);
    std::vector<DiagnosticFile> files;
    const std::shared_ptr<DiagnosticsCollector> collector = Collector().Get();
    // Without a collector the outcome counts as success with no files, so the request is answered
    // by the check for zero appended files, not with the gathering error.
    const NimboStatus collected =
        collector != nullptr ? collector->Collect(files, include_cpu) : kStatusSuccess;
    if (collected == kStatusSuccess) {
      int appended = 0;
      for (const DiagnosticFile& file : files) {
        proto::ActionDiagnosticUnitResult* entry = response.add_diagnostic();
        if (entry == nullptr) {
          TK_LOG(kLogError, "Failed to append diagnostics file %s, already appended %d",
                 file.name.c_str(), appended);
          continue;
        }
        entry->set_name(file.name);
        entry->set_filename(file.name);
        entry->set_description(file.description);
        entry->set_content_type(file.contentType);
        entry->set_content(file.content);
        ++appended;
      }
      if (appended == 0) {
        error = "Failed to append any diagnostic file";
      } else if (stream->stream->Write(response)) {
        return;
      } else {
        error = "Failed to write diagnostics response";
      }
    }
  }
  WriteActionResponse(token, request_id, MakeErrorAck(error), proto::ActionResponse::FAILED,
                      stream);
}

NimboStatus ActionsThreadMain(WorkerContext* worker) {
  if (worker == nullptr || worker->stub == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const std::string token = GetConnectionState().GetToken();
  while (!IsStopping() && !worker->connectionClosed.load(std::memory_order_acquire)) {
    // Each turn needs a new object: a gRPC client context serves a single call, and Stop marks the
    // stream closed for good.
    auto context = std::make_shared<ActionsStream>();
    TK_LOG(kLogDebug, "Invoking Actions API.");
    context->stream = worker->stub->Actions(&context->client_context());
    if (context->stream == nullptr) {
      (void)LinkWait().WaitMilliseconds(kRetryMs);
      continue;
    }
    // Registered before the first write so that AgentComms::Stop can cancel a Write or Read that
    // blocks. When the link is stopping already, RegisterStream stops the context and keeps no
    // entry for it.
    RegisterStream(kActionsStreamKind, context);
    proto::ActionResponse init;
    init.set_token(token);
    init.set_id("init");
    init.set_status(proto::ActionResponse::SUCCESS);
    if (!context->stream->Write(init)) {
      TK_LOG(kLogDebug, "Failed to write initial ActionResponse.");
    } else {
      while (!context->IsClosed()) {
        proto::ActionRequest request;
        // Blocks until a request arrives, the agent ends the stream or Stop cancels the call; the
        // last two return false.
        if (!context->stream->Read(&request)) {
          TK_LOG(kLogDebug, "Failed to read ActionRequest.");
          break;
        }
        TK_LOG(kLogDebug, "Action Request: action.id: %s, name: %s, level: %d",
               request.id().c_str(), request.name().c_str(), static_cast<int>(request.level()));
        if (request.type() == proto::ActionRequest::DIAGNOSTICS &&
            request.level() == proto::ActionRequest::COMPONENT) {
          Quorvel::QuorvelMap params;
          // Unreadable parameters are treated as none: metrics stays empty, cpu is false and the
          // diagnostics are still gathered.
          if (params.FromJson(request.params(), 0) != kStatusSuccess) (void)params.Clear();
          std::vector<std::string> metrics;
          (void)params.GetStringList("additional_metrics", metrics);
          const bool cpu = std::find(metrics.begin(), metrics.end(), "CPU") != metrics.end();
          HandleDiagnosticsAction(token, request.id(), context.get(), cpu);
        } else if (request.type() == proto::ActionRequest::DIAGNOSTICS) {
          WriteActionResponse(token, request.id(), kSuccessAck, proto::ActionResponse::SUCCESS,
                              context.get());
        } else {
          DispatchAction(token, request, context.get());
        }
        if (worker->connectionClosed.load(std::memory_order_acquire)) break;
      }
    }
    // Cancels before Finish, which could otherwise wait for the agent to end its side of the call.
    // Passing this context to UnregisterStream leaves a newer stream of the same kind registered.
    context->Stop();
    UnregisterStream(kActionsStreamKind, context.get());
    (void)context->stream->Finish();
    (void)LinkWait().WaitMilliseconds(kRetryMs);
    if (!IsStopping() && !worker->connectionClosed.load(std::memory_order_acquire)) {
      TK_LOG(kLogDebug, "Attempting to reestablish Agent actions stream.");
    }
  }
  return kStatusSuccess;
}

}  // namespace AgentComms
