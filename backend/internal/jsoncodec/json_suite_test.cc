// The parsing cases of JSONTestSuite: y_ documents must be accepted, n_ ones
// rejected, i_ ones may go either way but must not crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"

namespace jsoncodec {
namespace {

namespace fs = std::filesystem;

// Kept in the repository, so a checkout without it is broken, not a reason
// to skip.
const fs::path kSuite = fs::path(SKIFF_SOURCE_DIR) / "tests" / "data" / "JSONTestSuite";

// n_ documents that the parser accepts. An incomplete UTF-8 byte order mark
// is skipped like a complete one; a document starting with it is otherwise
// well-formed.
const std::set<std::string> kAcceptedInvalid = {
    "n_structure_incomplete_UTF8_BOM.json",
};

std::vector<fs::path> Cases(char kind) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kSuite)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 2 && name[0] == kind && name[1] == '_' && e.path().extension() == ".json") {
      out.push_back(e.path());
    }
  }
  // A kind with no files would let its test pass without reading anything.
  if (out.empty()) ADD_FAILURE() << "no " << kind << "_*.json cases in " << kSuite;
  std::sort(out.begin(), out.end());
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs every decoder on text; none may crash whatever the input.
void DecodeAll(const std::string& text) {
  ov::proto::api::deploy::GetPublishLogRsp log;
  ov::proto::api::deploy::StopPublishRsp stop;
  (void)DecodePlain(text, &log);
  (void)DecodeStreamEvent(text, &log);
  (void)DecodeEnvelope(text, &stop);
}

class JsonTestSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(kSuite)) << "no JSONTestSuite at " << kSuite;
  }
};

TEST_F(JsonTestSuite, AcceptsEveryValidDocument) {
  for (const auto& p : Cases('y')) {
    const std::string text = Read(p);
    const auto st = Validate(text);
    EXPECT_TRUE(st) << p.filename() << ": " << st.error();
    DecodeAll(text);
  }
}

TEST_F(JsonTestSuite, RejectsEveryInvalidDocument) {
  for (const auto& p : Cases('n')) {
    const std::string text = Read(p);
    const bool accepted = static_cast<bool>(Validate(text));
    EXPECT_EQ(accepted, kAcceptedInvalid.count(p.filename().string()) == 1) << p.filename();
    DecodeAll(text);
  }
}

TEST_F(JsonTestSuite, SurvivesImplementationDefinedDocuments) {
  for (const auto& p : Cases('i')) {
    const std::string text = Read(p);
    (void)Validate(text);
    DecodeAll(text);
  }
}

}  // namespace
}  // namespace jsoncodec
