/*
 * Resolves an event filter against the schema and compiles its condition into a VM program paired
 * with an event mask. Resolve must run first: it sets eventMask and may replace the condition, and
 * CompileFilter reads both. Compile allocates a tracked filter of its own, while CompileFilter
 * fills one that the caller already has.
 */
#include "tyq/ast/query.h"

#include "core/logging/unit_trace.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Query";
constexpr const char* kAny = "any";

}  // namespace

void EventFilter::MakeResolveContext(const Types::TypeSchema& schema, ResolveContext& out) const {
  out = ResolveContext();
  out.schema = &schema;
  out.eventType = eventType;
  auto it = schema.eventTypes.find(eventType);
  // An unknown type falls back to the merged document. Resolve refuses such a type before it gets
  // here, so only direct callers can see this.
  out.document =
      (eventType == kAny || it == schema.eventTypes.end()) ? schema.anyEventType : it->second.type;
}

NimboStatus EventFilter::Resolve(const Types::TypeSchema& schema) {
  if (!condition) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // "any" is the filter over every event type, never a type of its own.
  if (schema.eventTypes.count(kAny) != 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (eventType == kAny) {
    eventMask = ~uint64_t{0};
  } else {
    auto it = schema.eventTypes.find(eventType);
    if (it == schema.eventTypes.end()) {
      LogError(kUnit, "Event type not found: " + eventType);
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
    eventMask = it->second.mask;
  }
  ResolveContext context;
  MakeResolveContext(schema, context);
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->Resolve(context));
  ExprPtr replacement;
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->RewriteArrayAccess(replacement));
  // A null replacement means that the root stays. The type check comes afterwards so that it
  // judges the root that will be compiled.
  if (replacement) condition = std::move(replacement);
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->ExpectType(Types::TypeInfo(Types::Boolean), true));
  return kStatusSuccess;
}

NimboStatus EventFilter::CompileFilter(Mem::MemoryTracker* tracker, VM::CompiledFilter& out) {
  if (!condition) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  VM::Program program(tracker);
  Types::TypeInfo condition_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->GetType(condition_type));
  if (!condition_type.IsPrimitive()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  uint64_t emitted = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->Compile(program, emitted, true));
  program.Finish(condition_type.primitive);
  // out is written only from here on, after the last step that can fail, so an error leaves it as
  // it was.
  out.eventMask = eventMask;
  out.startTicks = out.totalTicks = out.minTicks = out.maxTicks = out.evaluations = 0;
  out.program = std::move(program);
  return kStatusSuccess;
}

NimboStatus EventFilter::Compile(Mem::MemoryTracker* tracker, std::shared_ptr<CompiledQuery>& out) {
  auto filter = std::allocate_shared<VM::CompiledFilter>(
      Mem::TrackedAllocator<VM::CompiledFilter>(tracker), tracker);
  TK_UNIT_RETURN_IF_ERROR(kUnit, CompileFilter(tracker, *filter));
  out = std::move(filter);
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
