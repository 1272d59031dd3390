// The page as the program carries it: index.html at the root, and every file it refers to embedded
// under the name the shell will be asked for.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "frontend/page_files.h"

namespace {

std::string_view Text(const movra::frontend::EmbeddedFile& file) {
  return {reinterpret_cast<const char*>(file.data.data()), file.data.size()};
}

TEST(PageFiles, IndexHasTheMountPoint) {
  const auto* index = movra::frontend::Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(Text(*index).find("<div id=\"app\"></div>"), std::string_view::npos);
}

TEST(PageFiles, EveryFileTheIndexNamesIsEmbedded) {
  const auto* index = movra::frontend::Find("index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(Text(*index));
  const std::regex ref(R"re((?:src|href)="\./([^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    ++refs;
    const auto* file = movra::frontend::Find(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_GT(file->data.size(), 0u) << name;
  }
  // The script, the style sheet and the brand image.
  EXPECT_GE(refs, 3);
  EXPECT_NE(movra::frontend::Find("assets/index.js"), nullptr);
  EXPECT_NE(movra::frontend::Find("assets/index.css"), nullptr);
  EXPECT_NE(movra::frontend::Find("assets/brand.png"), nullptr);
}

}  // namespace
