// The "logging" section reader: the level of each log handler, from the
// agent's own log level and the advanced per-handler keys.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/logging_settings.h"

namespace {

constexpr const char* kAgentLevelKey = "maristo.agent.logging.level";
constexpr const char* kHandlerKeyPrefix = "advanced.logging.";

struct HandlerRow {
  const char* name;
  const char16_t* wideName;
};

// In reading order; "file" last so that its own key wins over the agent level.
constexpr HandlerRow kHandlers[] = {
    {"stdout", u"stdout"},
    {"stderr", u"stderr"},
    {"debugview", u"debugview"},
    {"file", u"file"},
};

bool EqualsIgnoringAsciiCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

namespace PolicyLogging {

NimboStatus GetLevel(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key, std::string& level, bool windows_root) {
  const std::string full_key = windows_root ? PolicyMetadata::WindowsKey(key) : key;
  std::string text;
  if (PolicyMetadata::GetString(policy, response, full_key, text) != kStatusSuccess) {
    return kStatusInvalidConfiguration;
  }
  if (EqualsIgnoringAsciiCase(text, "false") || EqualsIgnoringAsciiCase(text, "off")) {
    return kStatusFeatureIsDisabled;
  }
  level = std::move(text);
  return kStatusSuccess;
}

}  // namespace PolicyLogging

std::string PolicyConfig::LoggingSection::Name() const { return "logging"; }

NimboStatus PolicyConfig::LoggingSection::Read(const Quorvel::QuorvelMap& policy,
                                               Quorvel::QuorvelMap& response, PolicyState&,
                                               ArtifactMap&) {
  handlerLevels.clear();

  std::string level;
  if (PolicyLogging::GetLevel(policy, response, kAgentLevelKey, level, false) == kStatusSuccess) {
    handlerLevels[u"file"] = level;
  }
  for (const HandlerRow& handler : kHandlers) {
    if (PolicyLogging::GetLevel(policy, response, std::string(kHandlerKeyPrefix) + handler.name,
                                level, true) == kStatusSuccess) {
      handlerLevels[handler.wideName] = level;
    }
  }

  TK_LOG(kLogInfo, "Read Logging config:");
  for (const auto& [name, handler_level] : handlerLevels) {
    TK_LOG(kLogInfo, "    %S: %s", name.c_str(), handler_level.c_str());
  }

  Response::SetActionResult(response, Response::kConfigureLogging,
                            "Successfully read logging configuration", Response::kActionSuccess);
  return kStatusSuccess;
}
