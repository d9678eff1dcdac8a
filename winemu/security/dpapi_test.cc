/*
 * Tests data protection end to end, with the sandbox root playing the part of the machine. Most
 * tests go through Protect and Unprotect, which wrap the two calls in strings and free their
 * output; the argument test makes the calls directly to pass nulls. Keys are files under the root,
 * created by the first protect in a scope, so tests protect first and then inspect, damage or swap
 * the key file. For sharing between processes, the binary starts itself again with an environment
 * variable that turns the otherwise skipped DpapiChild test into a worker.
 */
#include "winemu/security/dpapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/errors.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace winemu {
namespace {

// The child side of the two-process tests: with TK_DPAPI_CHILD set to
// "<sandbox root>|<output file>", protects a fixed text in machine scope
// with a fixed entropy and writes the blob to the output file.
constexpr char kChildVariable[] = "TK_DPAPI_CHILD";
constexpr char kChildText[] = "shared between processes";
// Used by the child to protect and by the parent to unprotect; the tag covers the entropy, so both
// sides need the same bytes.
constexpr char kChildEntropy[] = "child entropy";

// Borrows the string's bytes without copying, so `text` must outlive the blob. The const_cast only
// fits the field's type: both calls just read their input.
DATA_BLOB BlobOf(const std::string& text) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(text.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
  return blob;
}

std::string TextOf(const DATA_BLOB& blob) {
  // The explicit length keeps zero bytes, which nonce, ciphertext and tag may all contain.
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so callers have to check for that where
  // it matters.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Protects and hands back the blob (empty on failure).
std::string Protect(const std::string& text, const std::string* entropy, DWORD flags) {
  DATA_BLOB in = BlobOf(text);
  DATA_BLOB extra;
  if (entropy != nullptr) extra = BlobOf(*entropy);
  DATA_BLOB out;
  if (!CryptProtectData(&in, u"description", entropy ? &extra : nullptr, nullptr, nullptr, flags,
                        &out)) {
    // Empty cannot be mistaken for a result, since even a blob of no data has 30 bytes.
    return std::string();
  }
  std::string blob = TextOf(out);
  EXPECT_EQ(LocalFree(out.pbData), nullptr);
  return blob;
}

// Unprotects; false with the last error on failure.
bool Unprotect(const std::string& blob, const std::string* entropy, std::string* text) {
  DATA_BLOB in = BlobOf(blob);
  DATA_BLOB extra;
  if (entropy != nullptr) extra = BlobOf(*entropy);
  DATA_BLOB out;
  // Starts as a non-null pointer that is not to be followed, so the null check after the call
  // proves that the call cleared it.
  char16_t* description = reinterpret_cast<char16_t*>(&out);
  if (!CryptUnprotectData(&in, &description, entropy ? &extra : nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    // On failure the call has released its own buffer and left `out` alone, so there is nothing to
    // free, and `*text` keeps its old value.
    return false;
  }
  EXPECT_EQ(description, nullptr);
  *text = TextOf(out);
  EXPECT_EQ(LocalFree(out.pbData), nullptr);
  return true;
}

TEST(DpapiChild, ProtectForParent) {
  const char* setting = std::getenv(kChildVariable);
  // An ordinary run of the whole suite ends here, without touching a sandbox.
  if (setting == nullptr) GTEST_SKIP() << "run by DpapiTest.MachineKeyIsSharedByProcesses";
  std::string value = setting;
  // The first bar splits the value, so the sandbox root itself must not contain one.
  size_t bar = value.find('|');
  ASSERT_NE(bar, std::string::npos);
  // This test has no fixture; it works in the parent's root, so that both children compete for the
  // same key file.
  SetSandboxRoot(value.substr(0, bar));
  std::string entropy = kChildEntropy;
  std::string blob = Protect(kChildText, &entropy, CRYPTPROTECT_LOCAL_MACHINE);
  // A failed assertion makes the process exit with a nonzero status, which is how the parent
  // learns of it.
  ASSERT_FALSE(blob.empty()) << GetLastError();
  std::ofstream(value.substr(bar + 1), std::ios::binary) << blob;
}

class DpapiTest : public tktest::SandboxFixture {};

TEST_F(DpapiTest, RoundTripInBothScopesWithSeparateKeys) {
  std::string entropy = "e";
  for (DWORD flags : {DWORD{0}, CRYPTPROTECT_UI_FORBIDDEN,
                      CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN}) {
    SCOPED_TRACE(flags);
    for (const std::string& text : {std::string(), std::string("x"), std::string(5000, 'y')}) {
      std::string blob = Protect(text, &entropy, flags);
      // The 30 bytes are 2 of header, 12 of nonce and 16 of tag. GCM adds no padding, so 0 bytes
      // of text give 30 and 5000 give 5030.
      ASSERT_EQ(blob.size(), text.size() + 30);
      EXPECT_EQ(blob[0], 1) << "version";
      EXPECT_EQ(blob[1], (flags & CRYPTPROTECT_LOCAL_MACHINE) ? 1 : 0) << "scope";
      std::string back;
      ASSERT_TRUE(Unprotect(blob, &entropy, &back)) << GetLastError();
      EXPECT_EQ(back, text);
    }
  }
  // Each scope has its own key: a blob relabelled to the other scope fails.
  std::string blob = Protect("data", nullptr, 0);
  // The loop above has already created the machine key, so this fails at the tag check and not for
  // want of a key. The scope byte is authenticated too, so the failure alone would not prove that
  // the keys differ; the file comparison below does.
  blob[1] = 1;
  std::string back;
  EXPECT_FALSE(Unprotect(blob, nullptr, &back));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_NE(ReadFile(DpapiKeyFilePath(true)), ReadFile(DpapiKeyFilePath(false)));
}

TEST_F(DpapiTest, KeyFilesArePrivateToTheOwner) {
  ASSERT_FALSE(Protect("a", nullptr, CRYPTPROTECT_LOCAL_MACHINE).empty());
  ASSERT_FALSE(Protect("a", nullptr, 0).empty());
  const std::string machine_key = DpapiKeyFilePath(true);
  EXPECT_EQ(machine_key, root_ + "/ProgramData/TarnvikKovagard/dpapi/machine.key");
  for (const std::string& path : {machine_key, DpapiKeyFilePath(false)}) {
    SCOPED_TRACE(path);
    struct stat st;
    // lstat does not follow links, so the regular-file check applies to the key path itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, 32);
  }
  struct stat dir;
  ASSERT_EQ(::stat(std::filesystem::path(machine_key).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // No temporary files are left beside the keys.
  size_t entries = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(machine_key).parent_path())) {
    (void)entry;
    ++entries;
  }
  // One machine key and one user key; a leftover temporary file would make it three.
  EXPECT_EQ(entries, 2u);
}

// A key that others could read, a damaged key or a link in its place is
// never used; neither is a missing key created by an unprotect.
TEST_F(DpapiTest, UnsafeOrDamagedKeysAreRefused) {
  // Made once with the good key and reused, so each refusal below comes from the state of the key
  // file and not from the blob.
  const std::string blob = Protect("secret", nullptr, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(blob.empty());
  const std::string key_path = DpapiKeyFilePath(true);
  const std::string key = ReadFile(key_path);
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers; path and good key
    // come in as arguments.
    void (*damage)(const std::string& path, const std::string& key);
    DWORD error;
  } cases[] = {
      {"group readable", [](const std::string& p, const std::string&) { ::chmod(p.c_str(), 0640); },
       ERROR_ACCESS_DENIED},
      {"world readable", [](const std::string& p, const std::string&) { ::chmod(p.c_str(), 0604); },
       ERROR_ACCESS_DENIED},
      {"short key",
       [](const std::string& p, const std::string& k) {
         // Truncating keeps mode 0600, so the permission check passes and the size check, 31
         // against 32 bytes, is what refuses it.
         std::ofstream(p, std::ios::binary | std::ios::trunc) << k.substr(0, 31);
       },
       ERROR_INVALID_DATA},
      {"symbolic link",
       [](const std::string& p, const std::string& k) {
         // The target holds the right key with the right mode, which leaves the link itself as the
         // only ground for refusal. Opening with O_NOFOLLOW fails with ELOOP, which is reported as
         // access denied.
         std::ofstream(p + ".elsewhere", std::ios::binary) << k;
         ::chmod((p + ".elsewhere").c_str(), 0600);
         ::unlink(p.c_str());
         (void)::symlink((p + ".elsewhere").c_str(), p.c_str());
       },
       ERROR_ACCESS_DENIED},
      {"missing", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); },
       ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(key_path, key);
    std::string back;
    // Cleared so that an error left by an earlier call cannot pass for the expected one.
    SetLastError(0);
    EXPECT_FALSE(Unprotect(blob, nullptr, &back));
    EXPECT_EQ(GetLastError(), c.error);
    // With no key file, a protect would create a new key and succeed. A file that exists but is
    // refused must make protect fail too, rather than be replaced.
    if (std::string(c.what) != "missing") {
      SetLastError(0);
      EXPECT_TRUE(Protect("more", nullptr, CRYPTPROTECT_LOCAL_MACHINE).empty());
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Put the good key back for the next case.
    ::unlink(key_path.c_str());
    ::unlink((key_path + ".elsewhere").c_str());
    // The unlinks come first because writing through the symbolic link would recreate its target.
    // A new file gets its mode from the umask, so it is narrowed afterwards or the key would be
    // refused.
    std::ofstream(key_path, std::ios::binary) << key;
    ::chmod(key_path.c_str(), 0600);
    // Shows that the good state is back, so the next case fails for its own reason.
    ASSERT_TRUE(Unprotect(blob, nullptr, &back));
  }
  // A missing key is not made by an unprotect.
  ::unlink(key_path.c_str());
  std::string back;
  EXPECT_FALSE(Unprotect(blob, nullptr, &back));
  EXPECT_FALSE(std::filesystem::exists(key_path));
}

TEST_F(DpapiTest, ArgumentsAndMalformedBlobs) {
  std::string text = "t";
  DATA_BLOB in = BlobOf(text);
  DATA_BLOB out;
  DATA_BLOB no_data;
  // The pointer stays null by default, giving a length of 4 with no data behind it.
  no_data.cbData = 4;
  // Flag 0x2 is neither of the accepted bits 0x1 and 0x4. The "too short" case passes the argument
  // checks, but its single byte is below the 30-byte minimum, so it counts as bad data and not as
  // a bad parameter.
  struct Case {
    const char* what;
    bool protect;
    const DATA_BLOB* in;
    const DATA_BLOB* entropy;
    DWORD flags;
    DATA_BLOB* out;
    DWORD error;
  } cases[] = {
      {"protect null in", true, nullptr, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
      {"protect null out", true, &in, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"protect length without data", true, &no_data, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
      {"protect entropy without data", true, &in, &no_data, 0, &out, ERROR_INVALID_PARAMETER},
      {"protect unknown flag", true, &in, nullptr, 0x2, &out, ERROR_INVALID_PARAMETER},
      {"unprotect null in", false, nullptr, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
      {"unprotect null out", false, &in, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"unprotect too short", false, &in, nullptr, 0, &out, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    BOOL ok = c.protect
                  ? CryptProtectData(c.in, nullptr, c.entropy, nullptr, nullptr, c.flags, c.out)
                  : CryptUnprotectData(c.in, nullptr, c.entropy, nullptr, nullptr, c.flags, c.out);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
  }
  std::string blob = Protect("payload", nullptr, 0);
  // Version 2 is unknown and scope 7 is neither 0 nor 1; both are refused before a key is loaded.
  for (auto [index, value] : {std::pair<size_t, char>{0, 2}, std::pair<size_t, char>{1, 7}}) {
    std::string changed = blob;
    changed[index] = value;
    std::string back;
    SetLastError(0);
    EXPECT_FALSE(Unprotect(changed, nullptr, &back));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

// Another sandbox root is another machine: its blobs do not open here.
TEST_F(DpapiTest, BlobsDoNotOpenOnAnotherMachine) {
  std::string blob = Protect("here", nullptr, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(blob.empty());
  // A sibling of the fixture's root, not a child of it, so this test removes it itself.
  std::string other_root = root_ + "-other";
  std::filesystem::create_directories(other_root);
  std::string saved = SandboxRoot();
  SetSandboxRoot(other_root);
  // Gives the other root a machine key of its own. Without one the unprotect would report the same
  // error merely because the key is absent, and a wrong key would go untested.
  ASSERT_FALSE(Protect("there", nullptr, CRYPTPROTECT_LOCAL_MACHINE).empty());
  std::string back;
  bool opened = Unprotect(blob, nullptr, &back);
  // Saved before the root is restored and the directory removed, as either may change the last
  // error.
  DWORD error = GetLastError();
  SetSandboxRoot(saved);
  std::filesystem::remove_all(other_root);
  EXPECT_FALSE(opened);
  EXPECT_EQ(error, ERROR_INVALID_DATA);
}

// Two child processes start on a fresh machine at once; both create or
// find the machine key, and this process opens both of their blobs, so all
// three agreed on one key.
TEST_F(DpapiTest, MachineKeyIsSharedByProcesses) {
  std::vector<pid_t> children;
  std::vector<std::string> outputs;
  // Both children are started before either is waited for, so that their key creation can overlap.
  // The one that loses the rename reads the winner's key.
  for (int i = 0; i < 2; ++i) {
    std::string output = root_ + "/child" + std::to_string(i) + ".blob";
    std::string variable = std::string(kChildVariable) + "=" + root_ + "|" + output;
    std::vector<std::string> args = {"/proc/self/exe",
                                     "--gtest_filter=DpapiChild.ProtectForParent"};
    // posix_spawn takes null-terminated arrays of char pointers. These point into `args`,
    // `variable` and the current environment, so the strings must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    // The child's own test report would only clutter this one's.
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    children.push_back(pid);
    outputs.push_back(output);
  }
  for (pid_t pid : children) {
    int status = 0;
    // The output files are read only after both children have exited, when they are complete.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string entropy = kChildEntropy;
  std::string wrong = "other entropy";
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    std::string blob = ReadFile(output);
    // A skipped child test also exits with 0, so the exit status alone does not show that a blob
    // was written.
    ASSERT_FALSE(blob.empty());
    std::string back;
    // Unprotecting does not create keys, so the key used here must have come from the children.
    ASSERT_TRUE(Unprotect(blob, &entropy, &back)) << GetLastError();
    EXPECT_EQ(back, kChildText);
    // The key is right and only the entropy differs, so this failure comes from the tag check.
    EXPECT_FALSE(Unprotect(blob, &wrong, &back));
  }
}

}  // namespace
}  // namespace winemu
