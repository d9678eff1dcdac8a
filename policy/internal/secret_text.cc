#include "policy/internal/secret_text.h"

#include <array>

#include "document/values/quorvel_map.h"

namespace PolicySecrets {
namespace {

constexpr std::array<std::string_view, 10> kSecretFragments = {
    "certificate", "passphrase", "pass_phrase", "password", "token",
    "secret",      "key",        "cred",        "auth",     "ca_cert",
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSecretKey(std::string_view key) {
  // Folded on the stack: this runs for every key of every redacted copy.
  char folded[64];
  std::string long_key;
  char* text = folded;
  if (key.size() > sizeof(folded)) {
    long_key.resize(key.size());
    text = long_key.data();
  }
  for (size_t i = 0; i < key.size(); ++i) text[i] = Lower(key[i]);
  const std::string_view lower(text, key.size());
  if (lower == "routekey") return false;
  for (std::string_view fragment : kSecretFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string RedactedJson(const Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap copy;
  if (copy.AssignRedacted(document, &IsSecretKey, kRedacted) != kStatusSuccess) return {};
  return copy.ToJsonString();
}

}  // namespace PolicySecrets
