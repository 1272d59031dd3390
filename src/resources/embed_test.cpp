// The embedding helper, through a bundle of files embedded from testdata/bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "resources/embed_testdata.h"

namespace movra::resources {
namespace {

namespace data = embed_testdata;

// Reads in binary mode so that no newline is translated. A file that cannot be opened fails the
// test and yields an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies into a vector because std::span has no equality operator.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Embed, ListsEveryFileSortedByName) {
  std::vector<std::string> names;
  for (const auto& file : data::Files()) names.emplace_back(file.name);
  // The order is part of the check. It goes by byte value, so capitals precede small letters:
  // "Version.json" before "page/", and "page/Upper.txt" before "page/assets/app.js".
  const std::vector<std::string> want = {
      "Version.json",          "page/Upper.txt",  "page/assets/app.js",
      "page/assets/empty.txt", "page/index.html", "page/with space.txt",
  };
  EXPECT_EQ(names, want);
}

TEST(Embed, HoldsTheFilesBytes) {
  const std::string root = MOVRA_RESOURCES_DIR;
  for (const auto& file : data::Files()) {
    SCOPED_TRACE(file.name);
    // Names in the bundle differ from paths on disk. "Version.json" comes from version.json in the
    // resources directory; for the rest, substr(5) drops "page/", so "page/index.html" is read
    // from testdata/bundle/index.html.
    std::string path = file.name == "Version.json"
                           ? root + "/version.json"
                           : root + "/testdata/bundle/" + std::string(file.name.substr(5));
    EXPECT_EQ(Bytes(file.data), ReadFile(path));
  }
  // An empty file keeps its entry, with zero bytes.
  EXPECT_EQ(data::Find("page/assets/empty.txt")->data.size(), 0u);
}

// No case folding, trimming, leading slash or directory lookup: each near miss in the table has to
// give a null pointer.
TEST(Embed, FindsByExactName) {
  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"page/index.html", true},   {"page/with space.txt", true},
      {"Version.json", true},      {"page/Index.html", false},
      {"index.html", false},       {"/page/index.html", false},
      {"page/assets", false},      {"", false},
      {"page/index.html ", false},
  };
  for (const auto& c : cases) {
    const auto* file = data::Find(c.name);
    EXPECT_EQ(file != nullptr, c.found) << c.name;
    if (file != nullptr) {
      EXPECT_EQ(file->name, c.name);
    }
  }
}

TEST(Embed, NamedFileAccessor) {
  ASSERT_NE(data::Find("Version.json"), nullptr);
  // Compares addresses, not contents: the accessor has to return the same storage as Find.
  EXPECT_EQ(data::VersionJson().data(), data::Find("Version.json")->data.data());
  EXPECT_EQ(data::VersionJson().size(), data::Find("Version.json")->data.size());
}

}  // namespace
}  // namespace movra::resources
