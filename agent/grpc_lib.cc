#include "agent/internal/grpc_lib.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/logging/logging.h"

namespace GrpcLib {
namespace {

using google::protobuf::Value;

// Whole numbers become unsigned, saturated at both ends.
bool IsWhole(double number) { return number == std::floor(number); }

uint64_t SaturatedU64(double number) {
  if (!(number > 0)) return 0;
  // 2^64 as a double; everything at or above it saturates.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (number >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(number);
}

NimboStatus AppendElement(const Value& element, const std::string& key, Quorvel::QuorvelMap& out) {
  switch (element.kind_case()) {
    case Value::kNullValue:
      return out.AppendNull(key);
    case Value::kNumberValue: {
      const double number = element.number_value();
      if (IsWhole(number)) return out.AppendU64(key, SaturatedU64(number));
      return out.AppendDouble(key, number);
    }
    case Value::kStringValue:
      return out.AppendString(key, element.string_value());
    case Value::kBoolValue:
      return out.AppendBool(key, element.bool_value());
    case Value::kStructValue: {
      Quorvel::QuorvelMap nested;
      TK_RETURN_IF_ERROR(StructToMap(element.struct_value(), nested));
      return out.AppendMap(key, nested);
    }
    case Value::kListValue:
      TK_LOG(kLogTrace, "A list inside the list under '%s' cannot be converted", key.c_str());
      return TK_FAIL(kStatusUnexpectedFailure);
    case Value::KIND_NOT_SET:
      return kStatusSuccess;
  }
  return TK_FAIL(kStatusUnexpectedFailure);
}

NimboStatus StoreValue(const std::string& key, const Value& value, Quorvel::QuorvelMap& out) {
  switch (value.kind_case()) {
    case Value::kNullValue:
      return out.SetNull(key);
    case Value::kNumberValue: {
      const double number = value.number_value();
      if (IsWhole(number)) return out.SetU64(key, SaturatedU64(number));
      return out.SetDouble(key, number);
    }
    case Value::kStringValue:
      return out.SetString(key, value.string_value());
    case Value::kBoolValue:
      return out.SetBool(key, value.bool_value());
    case Value::kStructValue: {
      Quorvel::QuorvelMap nested;
      TK_RETURN_IF_ERROR(StructToMap(value.struct_value(), nested));
      return out.SetMap(key, nested);
    }
    case Value::kListValue:
      for (const Value& element : value.list_value().values()) {
        TK_RETURN_IF_ERROR(AppendElement(element, key, out));
      }
      return kStatusSuccess;
    case Value::KIND_NOT_SET:
      TK_LOG(kLogTrace, "The value under '%s' has no kind", key.c_str());
      return TK_FAIL(kStatusUnexpectedFailure);
  }
  return TK_FAIL(kStatusUnexpectedFailure);
}

}  // namespace

NimboStatus StructToMap(const google::protobuf::Struct& source, Quorvel::QuorvelMap& out) {
  for (const auto& [key, value] : source.fields()) {
    TK_RETURN_IF_ERROR(StoreValue(key, value, out));
  }
  return kStatusSuccess;
}

}  // namespace GrpcLib
