#include "winemu/security/cert_stores.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEndCertificate[] = "-----END CERTIFICATE-----";

std::mutex g_bundle_lock;
std::optional<std::string> g_bundle_override;

std::string BundlePath() {
  std::lock_guard<std::mutex> hold(g_bundle_lock);
  return g_bundle_override.value_or(kDefaultBundle);
}

const char* LocationFolder(DWORD location) {
  switch (location & CERT_SYSTEM_STORE_LOCATION_MASK) {
    case CERT_SYSTEM_STORE_CURRENT_USER:
      return "CurrentUser";
    case CERT_SYSTEM_STORE_LOCAL_MACHINE:
      return "LocalMachine";
    case CERT_SYSTEM_STORE_CURRENT_SERVICE:
      return "CurrentService";
    case CERT_SYSTEM_STORE_SERVICES:
      return "Services";
    case CERT_SYSTEM_STORE_USERS:
      return "Users";
    case CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY:
      return "CurrentUserGroupPolicy";
    case CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY:
      return "LocalMachineGroupPolicy";
    case CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE:
      return "LocalMachineEnterprise";
  }
  return nullptr;
}

std::string UpperUtf8(WStringView name) {
  std::string text = Utf16ToUtf8(name);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// ---- Base64 ---------------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const uint8_t* data, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t chunk = (static_cast<uint32_t>(data[i]) << 16) |
                           (i + 1 < length ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                           (i + 2 < length ? static_cast<uint32_t>(data[i + 2]) : 0);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64 text that may hold line breaks and blanks; false for any
// other character, misplaced padding or a length that is not whole.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  uint32_t chunk = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;
    const int value = Base64Value(c);
    if (value < 0) return false;
    chunk = (chunk << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<uint8_t>(chunk >> 16));
      bytes.push_back(static_cast<uint8_t>(chunk >> 8));
      bytes.push_back(static_cast<uint8_t>(chunk));
      chunk = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return false;
  if (count == 2) {
    bytes.push_back(static_cast<uint8_t>(chunk >> 4));
  } else if (count == 3) {
    bytes.push_back(static_cast<uint8_t>(chunk >> 10));
    bytes.push_back(static_cast<uint8_t>(chunk >> 2));
  }
  if (count != 0 && padding != 4 - count) return false;
  if (bytes.empty()) return false;
  *out = std::move(bytes);
  return true;
}

// Every certificate block of a PEM text.
std::vector<std::vector<uint8_t>> PemCertificates(const std::string& text) {
  std::vector<std::vector<uint8_t>> certificates;
  size_t at = 0;
  for (;;) {
    const size_t begin = text.find(kBeginCertificate, at);
    if (begin == std::string::npos) break;
    const size_t body = begin + std::strlen(kBeginCertificate);
    const size_t end = text.find(kEndCertificate, body);
    if (end == std::string::npos) break;
    std::vector<uint8_t> der;
    if (DecodeBase64(std::string_view(text).substr(body, end - body), &der)) {
      certificates.push_back(std::move(der));
    }
    at = end + std::strlen(kEndCertificate);
  }
  return certificates;
}

std::string PemText(const std::vector<uint8_t>& der) {
  const std::string base64 = EncodeBase64(der.data(), der.size());
  std::string text = std::string(kBeginCertificate) + "\n";
  for (size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
  text += std::string(kEndCertificate) + "\n";
  return text;
}

bool ReadWhole(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Creates the machine ROOT store from the CA bundle. Called with the
// seeding lock held, for a store directory that does not exist.
void SeedMachineRoot(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  const std::string bundle = BundlePath();
  std::string text;
  if (bundle.empty() || !ReadWhole(bundle, &text)) return;
  const auto certificates = PemCertificates(text);
  for (size_t i = 0; i < certificates.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "seed-%04zu.pem", i + 1);
    std::ofstream(directory / name, std::ios::binary) << PemText(certificates[i]);
  }
}

std::mutex g_seed_lock;

struct OwnedContext {
  CERT_CONTEXT context;
  std::vector<uint8_t> bytes;
  size_t index;  // position in its store's enumeration
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> listing;
};

OwnedContext* Owner(const CERT_CONTEXT* context) {
  // The context is the first member of its owner.
  return reinterpret_cast<OwnedContext*>(const_cast<CERT_CONTEXT*>(context));
}

const CERT_CONTEXT* MakeContext(HCERTSTORE store,
                                std::shared_ptr<const std::vector<std::vector<uint8_t>>> listing,
                                size_t index) {
  auto* owned = new OwnedContext;
  owned->bytes = (*listing)[index];
  owned->index = index;
  owned->listing = std::move(listing);
  owned->context.dwCertEncodingType = X509_ASN_ENCODING;
  owned->context.pbCertEncoded = owned->bytes.data();
  owned->context.cbCertEncoded = static_cast<DWORD>(owned->bytes.size());
  owned->context.hCertStore = store;
  return &owned->context;
}

class StoreObject : public HandleObject {
 public:
  explicit StoreObject(fs::path directory) : directory_(std::move(directory)) {}

  // The certificates of the store's files as they are now.
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> Read() const {
    auto listing = std::make_shared<std::vector<std::vector<uint8_t>>>();
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::string text;
      if (!ReadWhole(file, &text)) continue;
      for (auto& der : PemCertificates(text)) listing->push_back(std::move(der));
    }
    return listing;
  }

 private:
  const fs::path directory_;
};

}  // namespace

std::string SystemStoreDirectory(DWORD location, WStringView store_name) {
  const char* folder = LocationFolder(location);
  if (folder == nullptr || store_name.empty()) return std::string();
  return SandboxRoot() + "/ProgramData/Microsoft/SystemCertificates/" + folder + "/" +
         UpperUtf8(store_name);
}

HCERTSTORE CertOpenStore(uintptr_t provider, DWORD /*encoding*/, uintptr_t /*crypt_provider*/,
                         DWORD flags, const void* store_name) {
  if (provider != CERT_STORE_PROV_SYSTEM_W || store_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const WStringView name(static_cast<const char16_t*>(store_name));
  const std::string directory = SystemStoreDirectory(flags, name);
  if (directory.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("CertOpenStore", Utf16ToUtf8(name), &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return nullptr;
  }
  std::error_code ec;
  {
    std::lock_guard<std::mutex> hold(g_seed_lock);
    if ((flags & CERT_SYSTEM_STORE_LOCATION_MASK) == CERT_SYSTEM_STORE_LOCAL_MACHINE &&
        UpperUtf8(name) == "ROOT" && !fs::exists(directory, ec)) {
      SeedMachineRoot(directory);
    }
  }
  if (!fs::is_directory(directory, ec)) {
    if (flags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG)) {
      SetLastError(kCryptErrorFileNotFound);
      return nullptr;
    }
    fs::create_directories(directory, ec);
    if (ec) {
      SetLastError(Win32ErrorFromErrno(ec.value()));
      return nullptr;
    }
  }
  return InsertHandle(std::make_shared<StoreObject>(directory));
}

bool CertCloseStore(HCERTSTORE store, DWORD /*flags*/) {
  if (!ReferenceHandle<StoreObject>(store)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("CertCloseStore", "", &fault)) {
    CloseHandle(store);
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  return CloseHandle(store);
}

const CERT_CONTEXT* CertEnumCertificatesInStore(HCERTSTORE store, const CERT_CONTEXT* previous) {
  auto object = ReferenceHandle<StoreObject>(store);
  if (!object) {
    if (previous != nullptr) CertFreeCertificateContext(previous);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> listing;
  size_t next = 0;
  if (previous == nullptr) {
    listing = object->Read();
  } else {
    listing = Owner(previous)->listing;
    next = Owner(previous)->index + 1;
    CertFreeCertificateContext(previous);
  }
  if (next >= listing->size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  return MakeContext(store, std::move(listing), next);
}

const CERT_CONTEXT* CertDuplicateCertificateContext(const CERT_CONTEXT* context) {
  if (context == nullptr) return nullptr;
  return MakeContext(context->hCertStore, Owner(context)->listing, Owner(context)->index);
}

bool CertFreeCertificateContext(const CERT_CONTEXT* context) {
  delete Owner(context);
  return true;
}

bool CryptBinaryToStringA(const uint8_t* binary, DWORD length, DWORD flags, char* text,
                          DWORD* chars) {
  if (chars == nullptr || (binary == nullptr && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD form = flags & 0xFFFF;
  if (form != CRYPT_STRING_BASE64HEADER && form != CRYPT_STRING_BASE64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const char* line_end = (flags & CRYPT_STRING_NOCRLF) ? ""
                         : (flags & CRYPT_STRING_NOCR) ? "\n"
                                                       : "\r\n";
  const std::string base64 = EncodeBase64(binary, length);
  std::string out;
  if (form == CRYPT_STRING_BASE64HEADER) out += std::string(kBeginCertificate) + line_end;
  for (size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + line_end;
  if (form == CRYPT_STRING_BASE64HEADER) out += std::string(kEndCertificate) + line_end;
  if (text == nullptr) {
    *chars = static_cast<DWORD>(out.size() + 1);
    return true;
  }
  if (*chars < out.size() + 1) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(text, out.c_str(), out.size() + 1);
  *chars = static_cast<DWORD>(out.size());
  return true;
}

bool CryptStringToBinaryA(const char* text, DWORD length, DWORD flags, uint8_t* binary,
                          DWORD* bytes, DWORD* skip, DWORD* used_flags) {
  if (text == nullptr || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string_view input(text, length == 0 ? std::strlen(text) : length);
  std::string_view body = input;
  size_t skipped = 0;
  if (flags == CRYPT_STRING_BASE64HEADER) {
    const size_t begin = input.find("-----BEGIN ");
    const size_t begin_end =
        begin == std::string_view::npos ? begin : input.find("-----", begin + 11);
    const size_t end =
        begin_end == std::string_view::npos ? begin_end : input.find("-----END ", begin_end + 5);
    if (end == std::string_view::npos) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    skipped = begin;
    body = input.substr(begin_end + 5, end - begin_end - 5);
  } else if (flags != CRYPT_STRING_BASE64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<uint8_t> decoded;
  if (!DecodeBase64(body, &decoded)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (skip != nullptr) *skip = static_cast<DWORD>(skipped);
  if (used_flags != nullptr) *used_flags = flags;
  if (binary == nullptr) {
    *bytes = static_cast<DWORD>(decoded.size());
    return true;
  }
  if (*bytes < decoded.size()) {
    *bytes = static_cast<DWORD>(decoded.size());
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(binary, decoded.data(), decoded.size());
  *bytes = static_cast<DWORD>(decoded.size());
  return true;
}

bool AddCertificateToSystemStore(DWORD location, WStringView store_name,
                                 const std::vector<uint8_t>& der, const std::string& file_name) {
  const std::string directory = SystemStoreDirectory(location, store_name);
  if (directory.empty() || der.empty() || file_name.empty() ||
      file_name.find('/') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::error_code ec;
  fs::create_directories(directory, ec);
  std::ofstream out(fs::path(directory) / file_name, std::ios::binary | std::ios::trunc);
  out << PemText(der);
  out.close();
  if (!out) {
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

void SetSystemCaBundleForTesting(std::optional<std::string> path) {
  std::lock_guard<std::mutex> hold(g_bundle_lock);
  g_bundle_override = std::move(path);
}

}  // namespace winemu
