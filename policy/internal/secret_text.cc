#include "policy/internal/secret_text.h"

#include <array>
#include <string>

#include "document/values/quorvel_map.h"

namespace PolicySecrets {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Words whose value is a secret wherever they stand in the key.
constexpr std::array<std::string_view, 12> kSecretWords = {
    "password",      "passwd", "passphrase", "secret",     "token",   "auth",
    "authorization", "cookie", "apikey",     "privatekey", "privkey", "cred",
};

// Texts whose value is a secret wherever they occur in the key, even inside
// a word.
constexpr std::array<std::string_view, 6> kSecretParts = {
    "certificate", "passphrase", "password", "token", "key", "ca_cert",
};

bool IsSecretWord(std::string_view word) {
  for (std::string_view secret : kSecretWords) {
    if (word == secret) return true;
    // The plural names a list of them.
    if (word.size() == secret.size() + 1 && word.back() == 's' &&
        word.substr(0, secret.size()) == secret) {
      return true;
    }
  }
  return false;
}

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
  for (std::string_view part : kSecretParts) {
    if (lower.find(part) != std::string_view::npos) return true;
  }
  // The words one after the other, each judged with the one before it; a
  // final "credential" is known to be last only at the end.
  std::string_view previous;
  bool credential_last = false;
  size_t start = 0;
  for (size_t i = 0; i <= key.size(); ++i) {
    const bool end = i == key.size();
    const bool separator =
        !end && (key[i] == '_' || key[i] == '-' || key[i] == '.' || key[i] == ' ');
    const bool camel = !end && !separator && IsUpper(key[i]) && i > 0 && IsLowerOrDigit(key[i - 1]);
    if (!end && !separator && !camel) continue;
    if (i > start) {
      const std::string_view word(text + start, i - start);
      if (IsSecretWord(word) || (word == "phrase" && previous == "pass") ||
          (word == "key" && previous != "public" && previous != "route")) {
        return true;
      }
      credential_last = word == "credential" || word == "credentials";
      previous = word;
    }
    start = separator ? i + 1 : i;
  }
  return credential_last;
}

std::string RedactedJson(const Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap copy;
  if (copy.AssignRedacted(document, &IsSecretKey, kRedacted) != kStatusSuccess) return {};
  return copy.ToJsonString();
}

}  // namespace PolicySecrets
