#include "install/installer/tamper_artifact.h"

#include <memory>
#include <string>
#include <vector>

#include "artifacts/manifest_entry.h"
#include "artifacts/signature.h"
#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "document/values/quorvel_map.h"
#include "document/yaml/yaml_lib.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/storage/vault_config.h"
#include "install/installer/installer_internals.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/hashing/platform_hash.h"
#include "platform/regex/regex.h"

namespace InstallLib {
namespace {

constexpr char kEntry[] = "artifacts.tamper-protection-config-v1.";
constexpr uint64_t kFileLimit = 0x40000000;
constexpr const char16_t* kMembers[] = {u"manifest.json", u"manifest.sig",
                                        u"tamper-protection-config-v1"};
constexpr const char* kMemberNames[] = {"manifest.json", "manifest.sig",
                                        "tamper-protection-config-v1"};

std::string Sha256Hex(const void* data, size_t size) {
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  std::string hex;
  if (context == nullptr ||
      PlatformHash::Update(*context, data, static_cast<uint32_t>(size)) != kStatusSuccess ||
      PlatformHash::FinishAsHex(*context, hex) != kStatusSuccess) {
    return std::string();
  }
  for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 0x20 : c);
  return hex;
}

// Decodes the artifact as its manifest entry says; false (logged) when it
// is not what the entry describes.
bool DecodeArtifact(const Quorvel::QuorvelMap& manifest, std::vector<uint8_t>& bytes) {
  const std::string prefix = kEntry;
  std::string digest;
  std::string encryption;
  std::string compression;
  uint32_t size = 0;
  if (manifest.GetStringByPath(prefix + "decoded_sha256", digest) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read tamper-protection-config decoded sha256 from manifest.json");
    return false;
  }
  if (manifest.GetStringByPath(prefix + "encryption_algorithm", encryption) != kStatusSuccess) {
    TK_LOG(kLogError,
           "Failed to read tamper-protection-config encryption algorithm from manifest.json");
    return false;
  }
  if (manifest.GetStringByPath(prefix + "compression_algorithm", compression) != kStatusSuccess) {
    TK_LOG(kLogError,
           "Failed to read tamper-protection-config compression algorithm from manifest.json");
    return false;
  }
  if (manifest.GetU32ByPath(prefix + "decoded_size", size) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read tamper-protection-config decoded size from manifest.json");
    return false;
  }
  if (encryption == Artifacts::kRc4Identifier) {
    std::vector<uint8_t> plain(bytes.size());
    if (!bytes.empty() &&
        CryptoLib::DecryptArtifactRc4(bytes.data(), plain.data(), bytes.size()) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to decode tamper-protection-config");
      return false;
    }
    bytes.swap(plain);
  } else if (encryption != "none") {
    TK_LOG(kLogError, "Unknown tamper-protection-config encryption algorithm: %s",
           encryption.c_str());
    return false;
  }
  if (compression == "zlib") {
    Buffer in;
    Buffer out;
    in.Assign(bytes.data(), bytes.size());
    if (CompressLib::DecompressBuffer(in, size, out) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to decode tamper-protection-config");
      return false;
    }
    bytes.assign(out.Data(), out.Data() + out.Size());
  } else if (compression != "none") {
    TK_LOG(kLogError, "Unknown tamper-protection-config compression algorithm: %s",
           compression.c_str());
    return false;
  }
  if (bytes.size() != size) {
    TK_LOG(kLogError, "Decompressed data is not the correct size (%zu != %zu)",
           static_cast<size_t>(size), bytes.size());
    return false;
  }
  const std::string actual = Sha256Hex(bytes.data(), bytes.size());
  if (actual.empty()) {
    TK_LOG(kLogError, "Failed to hash decoded tamper-protection-config");
    return false;
  }
  if (actual != digest) {
    TK_LOG(kLogError, "Invalid hash for tamper-protection-config");
    return false;
  }
  return true;
}

}  // namespace

std::string SaltedClusterDigest(const std::string& cluster_id) {
  std::string salted(reinterpret_cast<const char*>(kClusterIdSalt), sizeof kClusterIdSalt);
  salted += cluster_id;
  return Sha256Hex(salted.data(), salted.size());
}

bool CheckTamperProtectionConfig(const Buffer& manifest_bytes, const Buffer& signature,
                                 const Buffer& artifact) {
  std::vector<uint8_t> bytes(artifact.Data(), artifact.Data() + artifact.Size());
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { std::fill(bytes.begin(), bytes.end(), 0); }
  } wipe{bytes};

  std::string text;
  std::string timestamp;
  if (VaultConfig::ReadConfigFromVault(text, timestamp) != kStatusSuccess) return false;
  Quorvel::QuorvelMap configuration;
  if (configuration.FromJson(text, 1) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load Vodazere config");
    return false;
  }
  Quorvel::QuorvelMap input;
  std::string custom_key;
  std::string cluster;
  (void)configuration.GetMapAt("inputs", 0, input);
  if (input.GetStringByPath("policy.windows.advanced.artifacts.global.public_key", custom_key) !=
      kStatusSuccess) {
    TK_LOG(kLogInfo, "No custom public key detected in Vodazere config");
    custom_key.clear();
  }
  if (input.GetStringByPath("policy.meta.cluster_uuid", cluster) != kStatusSuccess) {
    TK_LOG(kLogInfo, "No cluster uuid detected in Vodazere config");
    cluster.clear();
  }
  bool verified = false;
  if (!custom_key.empty()) {
    verified =
        CryptoLib::VerifySignaturePem(custom_key, manifest_bytes, signature) == kStatusSuccess;
    if (!verified) TK_LOG(kLogInfo, "Failed to validate signature using custom public key");
  }
  if (!verified && CryptoLib::VerifySignaturePem(Artifacts::BuiltInPublicKey(), manifest_bytes,
                                                 signature) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to validate signature");
    return false;
  }
  Quorvel::QuorvelMap manifest;
  if (manifest.FromJson(std::string(manifest_bytes.View()), 1) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to parse manifest.json");
    return false;
  }
  if (!DecodeArtifact(manifest, bytes)) return false;
  Buffer yaml;
  Quorvel::QuorvelMap config;
  yaml.Assign(bytes.data(), bytes.size());
  if (YamlLib::ParseToMap(yaml, config) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to parse tamper-protection-config");
    return false;
  }
  bool allow = false;
  Quorvel::QuorvelMap windows;
  if (config.GetMap("windows", windows) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to read os section of tamper-protection-config, continuing");
  } else {
    uint64_t count = 0;
    (void)windows.GetVectorSize("disabled_versions", count);
    const char* version = Environment::GetVersion();
    for (uint64_t i = 0; i < count; ++i) {
      std::string pattern;
      if (windows.GetStringAt("disabled_versions", i, pattern) != kStatusSuccess) continue;
      if (Regex::IsFullMatch(version, ("^(?:" + pattern + ")$").c_str())) {
        TK_LOG(kLogInfo, "Disabling tamper protection based on version");
        allow = true;
      }
    }
  }
  const std::string digest = cluster.empty() ? std::string() : SaltedClusterDigest(cluster);
  if (digest.empty()) {
    TK_LOG(kLogInfo, "Failed to hash current cluster id");
  } else {
    uint64_t count = 0;
    (void)config.GetVectorSize("disabled_clusters", count);
    for (uint64_t i = 0; i < count; ++i) {
      std::string listed;
      if (config.GetStringAt("disabled_clusters", i, listed) != kStatusSuccess) continue;
      if (listed == digest) {
        TK_LOG(kLogInfo, "Disabling tamper protection based on cluster uuid");
        allow = true;
      }
    }
  }
  return allow;
}

bool CheckInstalledUninstallProtection() {
  const WString directory =
      PlatformDir::JoinPath(GetStateArtifactsDirectory(), u"global-artifacts");
  TK_LOG(kLogInfo, "Checking installed uninstall protection artifacts");
  Buffer buffers[3];
  bool allow = true;
  for (int i = 0; i < 3 && allow; ++i) {
    const WString path = PlatformDir::JoinPath(directory, kMembers[i]);
    if (Vantrell::File::ReadWholeFile(path, buffers[i], false, kFileLimit) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to read %ws", path.c_str());
      allow = false;
    }
  }
  if (allow) allow = CheckTamperProtectionConfig(buffers[0], buffers[1], buffers[2]);
  TK_LOG(kLogInfo, "Finished checking installed uninstall protection artifacts with result %s",
         allow ? "allow" : "deny");
  return allow;
}

bool CheckCommandLineUninstallResource(const std::string& zip_path) {
  bool allow = false;
  if (!zip_path.empty()) {
    TK_LOG(kLogInfo, "Checking command line provided uninstall resource");
    const WString zip = StringLib::ToWide(zip_path);
    if (!PathExists(zip)) {
      TK_LOG(kLogError, "Input file '%s' does not exist", zip_path.c_str());
    } else {
      std::shared_ptr<Buffer> members[3];
      bool found = true;
      for (int i = 0; i < 3 && found; ++i) {
        std::vector<std::shared_ptr<Buffer>> matches;
        const std::string name = kMemberNames[i];
        if (CompressLib::ExtractEntriesFromFile(zip, kMembers[i], matches) != kStatusSuccess ||
            matches.empty()) {
          TK_LOG(kLogError, "Failed to find %s in input zip file '%s'", name.c_str(),
                 zip_path.c_str());
          found = false;
        } else if (matches.size() > 1) {
          TK_LOG(kLogError, "Found multiple copies of %s in '%s', only one is allowed",
                 name.c_str(), zip_path.c_str());
          found = false;
        } else {
          members[i] = matches[0];
        }
      }
      if (found) allow = CheckTamperProtectionConfig(*members[0], *members[1], *members[2]);
    }
  }
  TK_LOG(kLogInfo, "Finished checking command line provided uninstall resource result %s",
         allow ? "allow" : "deny");
  return allow;
}

}  // namespace InstallLib
