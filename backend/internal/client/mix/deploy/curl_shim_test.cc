// libcurl opened on first use: what happens when it cannot be opened.
//
// The dynamic loader reads LD_LIBRARY_PATH once, at start, so the cases run
// in a child of this test binary whose LD_LIBRARY_PATH finds a file named
// libcurl.so.4 that is not a library. The child cases are skipped in any
// other run.
#include "internal/client/mix/deploy/curl_shim.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/client/mix/deploy/transport.h"
#include "support/process.h"

namespace deploy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kChildMark[] = "SKIFF_CURL_SHIM_CHILD";

bool InChild() { return std::getenv(kChildMark) != nullptr; }

// A directory whose libcurl.so.4 the loader will find and refuse.
class BrokenCurl {
 public:
  BrokenCurl() { std::ofstream(dir_.path() / "libcurl.so.4") << "not a shared object\n"; }
  std::map<std::string, std::string> Env(
      std::initializer_list<std::pair<const std::string, std::string>> more = {}) const {
    auto env = testsupport::CleanEnv(more);
    env["LD_LIBRARY_PATH"] = dir_.path().string();
    return env;
  }

 private:
  testsupport::TempDir dir_;
};

TEST(CurlShim, FailsCleanlyWithoutLibcurl) {
  if (InChild()) GTEST_SKIP() << "the parent's case";
  BrokenCurl lib;
  testsupport::Spawn child;
  child.program = "/proc/self/exe";
  child.args = {"--gtest_filter=CurlShimWithoutLibcurl.*"};
  child.env = lib.Env({{kChildMark, "1"}});
  auto run = testsupport::Run(child);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->signal, 0) << run->out << run->err;
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_THAT(run->out, HasSubstr("[  PASSED  ] 3 tests"));
}

// Commands that do not touch the network never open libcurl, so they work
// even where it cannot be loaded.
TEST(CurlShim, OfflineCommandsNeverLoadLibcurl) {
  if (InChild()) GTEST_SKIP() << "the parent's case";
  BrokenCurl lib;
  for (const char* command : {"version", "info"}) {
    testsupport::Spawn spawn;
    spawn.program = testsupport::SkiffctlPath();
    spawn.args = {command};
    spawn.env = lib.Env();
    auto run = testsupport::Run(spawn);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << command << ": " << run->out << run->err;
    EXPECT_THAT(run->out + run->err, ::testing::Not(HasSubstr("libcurl"))) << command;
  }
}

// ---- run only in the child, where libcurl.so.4 cannot be loaded ----------

class CurlShimWithoutLibcurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InChild()) GTEST_SKIP() << "runs in a child without libcurl";
  }
};

TEST_F(CurlShimWithoutLibcurl, EveryFunctionFailsAsLibcurlWould) {
  auto loaded = LoadCurl();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error(), StartsWith("cannot load libcurl.so.4: "));
  EXPECT_THAT(loaded.error(), HasSubstr("libcurl.so.4"));

  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_multi_init(), nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  EXPECT_EQ(curl_slist_append(nullptr, "Accept: */*"), nullptr);
  EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_perform(nullptr), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_url_set(nullptr, CURLUPART_URL, "http://127.0.0.1/", 0), CURLUE_BAD_HANDLE);
  EXPECT_EQ(curl_multi_perform(nullptr, nullptr), CURLM_BAD_HANDLE);
  // The texts of the codes carry the reason instead.
  EXPECT_EQ(std::string(curl_easy_strerror(CURLE_FAILED_INIT)), loaded.error());
  EXPECT_EQ(std::string(curl_url_strerror(CURLUE_BAD_HANDLE)), loaded.error());
  EXPECT_EQ(std::string(curl_multi_strerror(CURLM_BAD_HANDLE)), loaded.error());
  // Releasing what could never have been made is harmless.
  curl_easy_cleanup(nullptr);
  curl_slist_free_all(nullptr);
  curl_free(nullptr);
  curl_url_cleanup(nullptr);
}

TEST_F(CurlShimWithoutLibcurl, ServiceCallsReportWhy) {
  setenv("SERVER_HOST", "127.0.0.1", 1);
  setenv("SERVER_PORT", "9", 1);
  setenv("SERVER_USE_SSL", "0", 1);
  InitEndpoint();
  auto rsp = PublishServices(Context::Background(), {}, std::chrono::seconds(5));
  ASSERT_FALSE(rsp);
  EXPECT_THAT(rsp.error(), StartsWith("Post \"http://127.0.0.1:9/api/deployment/publish\": "
                                      "cannot load libcurl.so.4: "));
}

// Without libcurl no attempt can succeed, so the log does not retry with
// back-off for the full give-up time: it goes to the poll at once, which
// says why it fails.
TEST_F(CurlShimWithoutLibcurl, LogEndsAtOnceWithTheReason) {
  setenv("SERVER_HOST", "127.0.0.1", 1);
  setenv("SERVER_PORT", "9", 1);
  setenv("SERVER_USE_SSL", "0", 1);
  InitEndpoint();
  PublishLogOptions options;
  options.Timings.GiveUpAfter = std::chrono::hours(1);
  LogLoop loop(options);
  auto seen = std::make_shared<testing::RecordingSink::Seen>();
  ASSERT_TRUE(loop.GetPublishLog(Context::Background(), {}, std::chrono::seconds(5),
                                 std::make_unique<testing::RecordingSink>(seen)));
  testing::StdoutCapture out;
  auto ending = loop.Run();
  ASSERT_TRUE(ending) << ending.error();
  EXPECT_TRUE(ending->allEnded());
  EXPECT_THAT(out.Finish(), StartsWith("request publish log error. err: Post "
                                       "\"http://127.0.0.1:9/api/deployment/publish/logs\": "
                                       "cannot load libcurl.so.4: "));
  ASSERT_EQ(seen->responses.size(), 1u);
  EXPECT_THAT(seen->responses[0], HasSubstr("cannot load libcurl.so.4"));
  EXPECT_EQ(seen->ends, 1);
}

}  // namespace
}  // namespace deploy
