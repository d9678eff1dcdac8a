#include "platform/security/signature_info.h"

#include "winemu/base/wstring.h"

SignatureInfo::SignatureInfo() : statusText(kInitialStatusText) {}

SignatureInfo::SignatureInfo(const WString& path) : statusText(kInitialStatusText), path(path) {}

SignatureInfo::SignatureInfo(const SignatureInfo& other) = default;

SignatureInfo& SignatureInfo::operator=(const SignatureInfo& other) {
  if (this == &other) return *this;
  statusText = other.statusText;
  path = other.path;
  catalogPath = other.catalogPath;
  catalogSha256 = other.catalogSha256;
  catalogSha1 = other.catalogSha1;
  embeddedSignature = other.embeddedSignature;
  catalogSignature = other.catalogSignature;
  verified = other.verified;
  trusted = other.trusted;
  signers = other.signers;
  return *this;
}

WString SignatureInfo::FailureStatusText(NimboStatus status) {
  // Status messages are ASCII.
  return u"errorCode_endpoint: " + winemu::Utf8ToUtf16(NimboStatusToString(status));
}
