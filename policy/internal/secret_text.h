// Helpers for texts that hold credentials read from the policy (API keys,
// passwords, pass phrases, private keys): their storage is overwritten
// before it is given up, so a secret does not linger in freed memory, and
// log lines show a fixed mark instead of the value.
// Used by the settings readers of policy/. Stateless; thread-compatible.
#pragma once

#include <string>
#include <string_view>

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

namespace PolicySecrets {

// What a log line or description shows in place of a credential that is set.
inline constexpr const char* kRedacted = "<REDACTED>";
// ... and in place of one that is not set.
inline constexpr const char* kNotSet = "(not set)";

// Overwrites the whole capacity of text with zeros, then empties it.
inline void Wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

// A temporary text that is wiped when it goes out of scope.
struct WipedText {
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { Wipe(text); }
  std::string text;
};

// The mark that stands for a credential in a log line.
inline const char* Mask(std::string_view secret) { return secret.empty() ? kNotSet : kRedacted; }

// True when a policy key (or dotted path) names a secret. The key is read
// as words (split at '_', '-', '.', spaces and lower-to-upper case changes,
// compared ignoring ASCII case): a word that is "password", "passwd",
// "passphrase", "secret", "token", "auth", "authorization", "cookie",
// "apikey", "privatekey", "privkey" or "cred" (or its plural), "pass" before "phrase",
// "credential" or "credentials" as the last word, or "key" itself unless
// "public" or "route" comes before it ("routekey" as one word is kept too).
// Public material and names of keys are not secrets: "certificate",
// "ca_cert", "public_key", "unread_keys" and "credential_access" are shown.
// It is the one test of every redacted copy of the configuration.
bool IsSecretKey(std::string_view key);

// The JSON text of `document` for a log line: every text value under a key
// that IsSecretKey accepts, at any depth, shows "<REDACTED>". Empty when the
// copy cannot be made.
std::string RedactedJson(const Quorvel::QuorvelMap& document);

}  // namespace PolicySecrets
