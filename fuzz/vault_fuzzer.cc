// Fuzz target of the vault and the configuration stored in it: the input's
// first byte chooses what the rest is. The bytes of the "config" key's file
// as the disk holds them (read back through the configuration store); the
// plaintext record of a key file ({"t": ..., "v": base64}), sealed with the
// vault's key as a write seals it and then read back; or a configuration
// text stored and read back. A file that does not authenticate is refused,
// a record is read only as far as it goes, and a stored text reads back as
// it was written.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "document/buffer.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "fuzz/fuzz_support.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using tkfuzz::Check;

// The vault of the run, its "config" key's file (a Linux path), and a key
// derived once from a fixed salt, so that an input is sealed as a write
// seals it without a key derivation of its own.
struct Store {
  std::shared_ptr<Vault> vault;
  std::string config_file;
  uint8_t salt[Vault::kSaltLength] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t key[Vault::kKeyLength] = {};
};

Store& TheStore() {
  static Store* store = [] {
    auto* made = new Store;  // never destroyed: the vault is the process's
    tkfuzz::ScratchSandbox();
    NimboStatus status = kStatusSuccess;
    made->vault = Vault::Open(&status);
    Check(made->vault != nullptr);
    WString path;
    Check(made->vault->KeyFilePath(VaultConfig::kConfigKey, sizeof VaultConfig::kConfigKey - 1,
                                   path) == kStatusSuccess);
    Check(winemu::DosPathToLinux(path, &made->config_file));
    Check(made->vault->DeriveKey(made->key, made->salt, false) == kStatusSuccess);
    return made;
  }();
  return *store;
}

void WriteConfigFile(const Store& store, const std::string& bytes) {
  std::ofstream(store.config_file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Store& store = TheStore();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // A key file as the disk holds it: it does not authenticate.
      WriteConfigFile(store, rest);
      VaultEntry entry;
      Check(store.vault->ReadKey(VaultConfig::kConfigKey, sizeof VaultConfig::kConfigKey - 1,
                                 entry) != kStatusSuccess);
      std::string text, timestamp;
      Check(VaultConfig::ReadConfigFromVault(text, timestamp) != kStatusSuccess);
      break;
    }
    case 1: {
      // The record of a key file, sealed as a write seals it.
      if (rest.empty()) break;
      Buffer sealed;
      Check(CryptoLib::GetInstance()->AesGcmEncrypt(store.key,
                                                    reinterpret_cast<const uint8_t*>(rest.data()),
                                                    rest.size(), sealed) == kStatusSuccess);
      std::string file(reinterpret_cast<const char*>(store.salt), sizeof store.salt);
      file.append(reinterpret_cast<const char*>(sealed.Data()), sealed.Size());
      WriteConfigFile(store, file);
      Quorvel::QuorvelMap document;
      std::string timestamp;
      (void)VaultConfig::LoadEndpointConfig(document, timestamp);
      break;
    }
    default: {
      // A configuration text stored and read back.
      if (VaultConfig::StoreConfig(rest.data(), rest.size()) != kStatusSuccess) break;
      std::string text;
      Check(VaultConfig::ReadConfig(text) == kStatusSuccess);
      Check(text == rest);
      break;
    }
  }
  return 0;
}
