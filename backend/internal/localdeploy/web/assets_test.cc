/*
 * Checks the embedded page files against their sources under SKIFF_SOURCE_DIR, which must be
 * readable when the tests run. One test walks the whole table; the others go through FindAsset,
 * following the references in the page and its script or trying near-miss paths.
 */
#include "internal/localdeploy/web/assets.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string ReadSource(std::string_view path) {
  // The leading slash is dropped because joining an absolute path would discard the source
  // directory. A file that cannot be opened reads as empty.
  std::ifstream in(
      fs::path(SKIFF_SOURCE_DIR) / "backend/internal/localdeploy/web" / std::string(path.substr(1)),
      std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PageAssets, EachIsItsSourceFileByteForByteWithAHashOfItsOwn) {
  std::set<std::string_view> etags;
  std::size_t total = 0;
  for (const auto& asset : localdeploy::web::Assets()) {
    EXPECT_EQ(asset.body, ReadSource(asset.path)) << asset.path;
    EXPECT_TRUE(etags.insert(asset.etag).second) << asset.path;
    EXPECT_TRUE(asset.etag.starts_with('"') && asset.etag.ends_with('"')) << asset.etag;
    // The fallback type means no suffix matched, so a new kind of file needs its own case in
    // ContentType.
    EXPECT_NE(localdeploy::web::ContentType(asset.path), "application/octet-stream") << asset.path;
    total += asset.body.size();
  }
  // The page is small enough to read and to serve from the binary.
  EXPECT_LT(total, 100u * 1024);
}

TEST(PageAssets, ThePageNamesOnlyFilesThatAreServed) {
  const auto* page = localdeploy::web::FindAsset("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/index.html");
  const std::string html(page->body);
  // A value containing # does not match at all, so href="#top" is skipped.
  const std::regex ref(R"re((?:src|href)="([^"#]*)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it, ++refs) {
    const std::string target = (*it)[1];
    EXPECT_TRUE(target.starts_with("/")) << target << " is not one of skiffd's own paths";
    EXPECT_NE(localdeploy::web::FindAsset(target), nullptr) << target;
  }
  // Without a match the loop above would check nothing and still pass.
  EXPECT_GT(refs, 0);
  // So are the modules the script imports.
  const std::string script(localdeploy::web::FindAsset("/page.js")->body);
  const std::regex import(R"re(from "([^"]*)")re");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), import);
       it != std::sregex_iterator(); ++it) {
    EXPECT_NE(localdeploy::web::FindAsset(std::string((*it)[1])), nullptr) << (*it)[1];
  }
}

TEST(PageAssets, UnknownPathsAreNotFound) {
  // Matching is exact: no case folding, no resolving of "..", no trimming of a trailing slash.
  for (const char* path : {"/index", "/../page.js", "", "/page.js/", "/PAGE.JS"}) {
    EXPECT_EQ(localdeploy::web::FindAsset(path), nullptr) << path;
  }
}

}  // namespace
