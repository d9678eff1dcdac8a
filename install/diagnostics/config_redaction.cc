// The configuration's redacted copies (see the header).
#include "install/diagnostics/config_redaction.h"

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/values/build_scope.h"
#include "document/yaml/yaml_lib.h"
#include "policy/internal/secret_text.h"

namespace EndpointDiagnostics {

bool IsSensitiveKey(std::string_view key) { return PolicySecrets::IsSecretKey(key); }

Quorvel::QuorvelMap EndpointConfigRedacted(const Quorvel::QuorvelMap& configuration) {
  Quorvel::QuorvelMap copy;
  // The copy is made in one burst and dropped once written out: its values
  // come from one arena rather than a heap allocation (and a free) each.
  Quorvel::BuildScope scope(configuration.DataSize());
  const NimboStatus status = copy.AssignRedacted(configuration, &IsSensitiveKey, kRedactedMarker);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    (void)copy.Clear();
  }
  return copy;
}

void RedactConfigYaml(std::string& out, const std::string& text) {
  out.clear();
  // Parsed, redacted and written out at once: one arena for all of it.
  Quorvel::BuildScope scope(text.size());
  Quorvel::QuorvelMap configuration;
  NimboStatus status = YamlLib::ParseToMap(Buffer(text), configuration);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  const Quorvel::QuorvelMap redacted = EndpointConfigRedacted(configuration);
  std::string json;
  status = redacted.ToJson(json);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    json.clear();
  }
  std::string yaml;
  status = json.empty() ? kStatusInvalidParameter
                        : YamlLib::JsonTextToYaml(json.data(), json.size(), yaml);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  out = std::move(yaml);
}

}  // namespace EndpointDiagnostics
