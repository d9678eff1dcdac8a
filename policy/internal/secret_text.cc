#include "policy/internal/secret_text.h"

#include <array>
#include <string>
#include <vector>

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
  // The key's words, folded. Keys are short; a few small strings.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    if (IsUpper(c) && i > 0 && IsLowerOrDigit(key[i - 1]) && !words.back().empty()) {
      words.emplace_back();
    }
    words.back() += Lower(c);
  }
  if (words.back().empty()) words.pop_back();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (IsSecretWord(word)) return true;
    if (word == "pass" && i + 1 < words.size() && words[i + 1] == "phrase") return true;
    if ((word == "credential" || word == "credentials") && i + 1 == words.size()) return true;
    if (word == "key" && (i == 0 || (words[i - 1] != "public" && words[i - 1] != "route"))) {
      return true;
    }
  }
  return false;
}

std::string RedactedJson(const Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap copy;
  if (copy.AssignRedacted(document, &IsSecretKey, kRedacted) != kStatusSuccess) return {};
  return copy.ToJsonString();
}

}  // namespace PolicySecrets
