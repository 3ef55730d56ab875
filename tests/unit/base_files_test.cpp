// Files: atomic whole-file writes, line appends that mend a torn last line, paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"

namespace vantle::files {
namespace {

// Names are sorted so the comparison does not depend on the order the directory is listed in.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BaseFiles, AtomicWriteReplacesWholeAndLeavesNoTempFiles) {
  TempDir dir;
  std::string path = dir.path() + "/nested/deeper/state.json";
  // The missing parent folders are created by the write itself.
  writeFileAtomic(path, "first version, rather long\n");
  // The shorter second write must leave no tail of the longer first one.
  writeFileAtomic(path, "second\n");
  EXPECT_EQ(readFile(path).value_or(""), "second\n");
  // Only state.json remains, so no temporary file is left behind.
  EXPECT_EQ(entries(dir.path() + "/nested/deeper"), std::vector<std::string>{"state.json"});
  writeFileAtomic(path, "");
  // The fallback "x" would show if an empty write left no file at all.
  EXPECT_EQ(readFile(path).value_or("x"), "");
}

TEST(BaseFiles, AtomicWriteFailureThrowsAndKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.path() + "/data.txt";
  writeFileAtomic(path, "kept\n");
  ::chmod(dir.path().c_str(), 0500);
  // Root can still write there, so the throw is only checked for other users.
  bool root = ::access(dir.path().c_str(), W_OK) == 0;  // root ignores permissions
  if (!root) {
    EXPECT_THROW(writeFileAtomic(path, "new\n"), Error);
  }
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(readFile(path).value_or(""), "kept\n");
  writeFileAtomic(dir.path() + "/plain", "x");
  // A path below a regular file cannot be created and throws.
  EXPECT_THROW(writeFileAtomic(dir.path() + "/plain/child", "y"), Error);
}

TEST(BaseFiles, AppendLineMendsATornLastLine) {
  TempDir dir;
  std::string path = dir.path() + "/ledger.jsonl";
  appendLine(path, "{\"a\":1}");
  appendLine(path, "{\"b\":2}");
  EXPECT_EQ(readFile(path).value_or(""), "{\"a\":1}\n{\"b\":2}\n");
  // A crash left half a line behind.
  {
    std::FILE* f = std::fopen(path.c_str(), "a");
    std::fputs("{\"c\":", f);
    std::fclose(f);
  }
  // The last byte is not a newline, so appendLine adds one first and the fragment keeps a line of
  // its own.
  appendLine(path, "{\"d\":4}");
  EXPECT_EQ(readFile(path).value_or(""), "{\"a\":1}\n{\"b\":2}\n{\"c\":\n{\"d\":4}\n");
  // A line of megabytes after another torn one arrives whole, once, on a line of its own.
  {
    std::FILE* f = std::fopen(path.c_str(), "a");
    std::fputs("{\"e\":", f);
    std::fclose(f);
  }
  // 5 << 20 is 5 MiB, far more than a single small write.
  const std::string big = "{\"f\":\"" + std::string(5 << 20, 'y') + "\"}";
  appendLine(path, big);
  EXPECT_EQ(readFile(path).value_or(""), "{\"a\":1}\n{\"b\":2}\n{\"c\":\n{\"d\":4}\n{\"e\":\n" + big + "\n");
}

TEST(BaseFiles, ReadAndPathHelpers) {
  TempDir dir;
  EXPECT_FALSE(readFile(dir.path() + "/missing").has_value());
  EXPECT_TRUE(isDirectory(dir.path()));
  EXPECT_FALSE(isFile(dir.path()));
  // The relative path is joined to the base, "." and ".." are folded, and a trailing slash is
  // dropped.
  EXPECT_EQ(absolutePath("b/../c", "/a"), "/a/c");
  EXPECT_EQ(absolutePath("/x/./y/"), "/x/y");
  EXPECT_FALSE(executablePath().empty());
  std::string kept;
  {
    TempDir inner("vantle-inner-");
    kept = inner.path();
    writeFileAtomic(kept + "/f", "x");
  }
  // TempDir removes its folder with its content when it leaves scope.
  EXPECT_FALSE(exists(kept)) << "TempDir removes its folder";
}

}  // namespace
}  // namespace vantle::files
