#include "platform/system/system_uuid.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "platform/system/registry/registry_lib.h"
#include "platform/system/wmi.h"

namespace System {
namespace {

// SHA-256 of the given parts as lower-case hexadecimal text.
NimboStatus Sha256Hex(const std::string& first, const std::string& second, std::string& hex) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return kStatusExternalFailure;
  }
  if ((!first.empty() && EVP_DigestUpdate(context.get(), first.data(), first.size()) != 1) ||
      EVP_DigestUpdate(context.get(), second.data(), second.size()) != 1) {
    return kStatusExternalFailure;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return kStatusExternalFailure;
  return StringLib::BytesToHex(digest, length, hex);
}

// Keeps the SMBIOS UUID read now, when it differs from the one kept.
void KeepSmbiosUuid(const std::string& uuid) {
  std::string kept;
  if (RegistryLib::GetStringValue(kHostIdentityKey, kSmbiosUuidValue, kept) == kStatusSuccess &&
      kept == uuid) {
    return;
  }
  RegistryLib::ScopedKey key;
  uint32_t disposition = 0;
  NimboStatus status =
      RegistryLib::CreateKey(winemu::HKEY_LOCAL_MACHINE, kHostIdentityKeyWide, key, disposition);
  if (status == kStatusSuccess) {
    WString wide;
    status = StringLib::Utf8ToWide(uuid, wide);
    if (status == kStatusSuccess) {
      wide.push_back(u'\0');
      status = RegistryLib::SetValue(key.get(), u"SmbiosUuid", winemu::REG_SZ, wide.data(),
                                     static_cast<uint32_t>(wide.size() * 2));
    }
  }
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

}  // namespace

NimboStatus GenerateSystemUuid(StringLib::Unicode& out) {
  std::string machine_guid;
  NimboStatus status =
      RegistryLib::GetStringValue("Software\\Microsoft\\Cryptography", "MachineGuid", machine_guid);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::string smbios;
  status = GetSmbiosUuid(smbios);
  if (status == kStatusSuccess) {
    KeepSmbiosUuid(smbios);
  } else {
    TK_TRACE_SET(status);
    smbios.clear();
    if (RegistryLib::GetStringValue(kHostIdentityKey, kSmbiosUuidValue, smbios) == kStatusSuccess &&
        !smbios.empty()) {
      TK_LOG(kLogInfo, "Using the SMBIOS UUID read earlier: %s", smbios.c_str());
    } else {
      smbios.clear();
    }
  }
  std::string hex;
  status = Sha256Hex(smbios, machine_guid.substr(0, machine_guid.find('\0')), hex);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (hex.size() < 32) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  WString wide;
  if (StringLib::Utf8ToWide(hex, wide) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const char16_t* digits = wide.c_str();
  status = out.FormatWide(u"%.*s-%.*s-%.*s-%.*s-%.*s", 8, digits, 4, digits + 8, 4, digits + 12, 4,
                          digits + 16, 12, digits + 20);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_LOG(kLogInfo, "Generated system UUID %s", out.GetUtf8());
  return kStatusSuccess;
}

}  // namespace System
