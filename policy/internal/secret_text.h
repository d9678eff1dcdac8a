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

// True when a policy key (or dotted path) names a secret, its case ignored:
// when "certificate", "passphrase", "password", "token", "key" or "ca_cert"
// occurs anywhere in it ("routekey" alone excepted), or when it is read as
// words (split at '_', '-', '.', spaces and lower-to-upper case changes) and
// a word is "passwd", "secret", "auth", "authorization", "cookie",
// "privkey" or "cred" (or its plural), or the last word is "credential" or
// "credentials". So "authtoken", "secretkey", "public_key" and "monkey" are
// redacted; "credential_access", "host" and "routekey" are shown.
// It is the one test of every redacted copy of the configuration.
bool IsSecretKey(std::string_view key);

// The JSON text of `document` for a log line: every text value under a key
// that IsSecretKey accepts, at any depth, shows "<REDACTED>". Empty when the
// copy cannot be made.
std::string RedactedJson(const Quorvel::QuorvelMap& document);

}  // namespace PolicySecrets
