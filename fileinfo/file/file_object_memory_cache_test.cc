/*
 * Exercises the process-wide cache through its free functions, on real files in a new temporary
 * directory per test. The cache outlives a test, so the fixture replaces it first, and the cases
 * can then assert exact hit and miss counts. File names are turned into drive paths before use,
 * because those are the keys. Shared and newly made objects are told apart by comparing raw
 * addresses.
 */
#include "fileinfo/file/file_object_memory_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fileinfo/file/file_object_cache.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;
namespace Cache = FileObjectInMemoryCache;

class FileObjectMemoryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tk-fomc-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the X characters in `tmpl` in place, so the name is valid only from here
    // on.
    dir_ = tmpl;
    // A capacity of its own empties the process-wide cache for this test.
    Cache::SetCapacity(7);
    // SetCapacity returns early when the capacity is unchanged. After an earlier test left 5000,
    // this call alone would keep that test's entries and counters; going through 7 first forces a
    // new cache.
    Cache::SetCapacity(5000);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  WString Make(const std::string& name, const std::string& bytes = "hello") {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written out
    // before the path is handed to a caller.
    std::ofstream(path, std::ios::binary) << bytes;
    return winemu::DrivePathOfLinuxPath(path);
  }
  std::string dir_;
};

TEST_F(FileObjectMemoryCacheTest, SamePathIsOneObjectAndCaseMakesTwo) {
  const WString a = Make("a.txt");
  std::shared_ptr<FileObject> first;
  std::shared_ptr<FileObject> second;
  ASSERT_EQ(Cache::GetFileObject(a, first, 0), 0);
  ASSERT_EQ(Cache::GetFileObject(a, second, 0), 0);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(dynamic_cast<FileObjectCache*>(first.get()), nullptr);
  // The first lookup missed and inserted the object, the second found it: one of each.
  EXPECT_EQ(Cache::Hits(), 1);
  EXPECT_EQ(Cache::Misses(), 1);

  // Flag 1 skips the existence test, so the other spelling is cached even
  // though this file system tells letter case apart.
  WString upper = a;
  upper.back() = u'T';
  std::shared_ptr<FileObject> other;
  ASSERT_EQ(Cache::GetFileObject(upper, other, Cache::kSkipExistenceTest), 0);
  EXPECT_NE(other.get(), first.get());
}

TEST_F(FileObjectMemoryCacheTest, MissingPathsAndDirectories) {
  std::shared_ptr<FileObject> object;
  const WString missing = winemu::DrivePathOfLinuxPath(dir_ + "/none");
  EXPECT_EQ(Cache::GetFileObject(missing, object, 0), kStatusInvalidFile);
  // The existence test runs before the cache is consulted, so a refused path neither counts as a
  // miss nor takes up an entry.
  EXPECT_EQ(Cache::Misses(), 0);
  ASSERT_EQ(Cache::GetFileObject(missing, object, Cache::kSkipExistenceTest), 0);
  EXPECT_FALSE(object->AttributesKnown());
  EXPECT_EQ(Cache::GetFileObject(winemu::DrivePathOfLinuxPath(dir_), object, 0), 0);
}

TEST_F(FileObjectMemoryCacheTest, CapacityOneEvictsAndHeldObjectsStayUsable) {
  Cache::SetCapacity(1);
  const WString a = Make("a.txt");
  const WString b = Make("b.txt");
  std::shared_ptr<FileObject> first_a;
  std::shared_ptr<FileObject> object_b;
  std::shared_ptr<FileObject> second_a;
  ASSERT_EQ(Cache::GetFileObject(a, first_a, 0), 0);
  ASSERT_EQ(Cache::GetFileObject(b, object_b, 0), 0);
  ASSERT_EQ(Cache::GetFileObject(a, second_a, 0), 0);
  // Capacity 1: `a` misses, `b` misses and evicts `a`, then `a` misses again, which makes three.
  // `first_a` still owns the evicted object, so its address cannot be reused and the comparison is
  // reliable.
  EXPECT_NE(first_a.get(), second_a.get());
  EXPECT_EQ(Cache::Misses(), 3);
  FileHashes hashes;
  ASSERT_EQ(first_a->GetHashes(hashes), 0);
  EXPECT_EQ(hashes.sha256.size(), 64u);

  // The same capacity keeps entries and counters; another one starts empty.
  Cache::SetCapacity(1);
  EXPECT_EQ(Cache::Misses(), 3);
  Cache::SetCapacity(2);
  EXPECT_EQ(Cache::Misses(), 0);
  std::shared_ptr<FileObject> third_a;
  ASSERT_EQ(Cache::GetFileObject(a, third_a, 0), 0);
  EXPECT_NE(third_a.get(), second_a.get());
}

TEST_F(FileObjectMemoryCacheTest, ForgetPeInfo) {
  const WString a = Make("a.txt");
  EXPECT_EQ(Cache::ForgetPeInfo(a), kStatusNotFound);
  // ForgetPeInfo looks the path up through the same counted Get, so its failed lookup is the one
  // miss.
  EXPECT_EQ(Cache::Misses(), 1);
  std::shared_ptr<FileObject> object;
  ASSERT_EQ(Cache::GetFileObject(a, object, 0), 0);
  EXPECT_EQ(Cache::ForgetPeInfo(a), 0);
  EXPECT_FALSE(object->AvailableKinds().peInfo);
}

TEST_F(FileObjectMemoryCacheTest, ManyThreadsShareOneObjectAndOneAnswer) {
  const WString a = Make("a.txt");
  constexpr int kThreads = 8;
  // Both vectors have their full size before any thread starts, and thread i writes element i
  // only, so no lock is needed.
  std::vector<std::string> digests(kThreads);
  std::vector<FileObject*> objects(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::shared_ptr<FileObject> object;
      if (Cache::GetFileObject(a, object, 0) != kStatusSuccess) return;
      // The raw pointer stays valid after the local shared_ptr is gone, because the cache keeps
      // its own reference.
      objects[i] = object.get();
      FileInformation out;
      if (object->GetInformation(FileInfoKinds::Sha256, out, false) == kStatusSuccess &&
          out.hashes) {
        digests[i] = out.hashes->sha256;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(objects[i], objects[0]);
    EXPECT_EQ(digests[i], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  }
  // Lookup and insertion happen under one lock, so one thread creates the object and the other
  // seven find it.
  EXPECT_EQ(Cache::Misses(), 1);
}

TEST_F(FileObjectMemoryCacheTest, CacheBackedObjectRefusesLikeThePlainOne) {
  std::shared_ptr<FileObject> object;
  ASSERT_EQ(Cache::GetFileObject(u"C:\\SYSTEM VOLUME INFORMATION\\tracking.log", object,
                                 Cache::kSkipExistenceTest),
            0);
  EXPECT_EQ(object->Load(FileInfoKinds::Sha256, nullptr, nullptr, nullptr), kStatusInvalidFile);
  const winemu::FILETIME time = winemu::FILETIME::From(1);
  // A time without a buffer is a parameter error even for this refused path, so that check takes
  // precedence over the path check.
  EXPECT_EQ(object->Load(FileInfoKinds::Sha256, nullptr, nullptr, &time), kStatusInvalidParameter);
  EXPECT_EQ(object->SetHashes(FileHashes{}), kStatusInvalidInput);
}

}  // namespace
