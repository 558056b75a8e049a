// The state directory as a store opens it: a new one gets the current schema,
// and one it must not use is refused with the reason, never half-opened.
#include "internal/localdeploy/store.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace localdeploy {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one statement on the database file behind the store's back.
  void Tamper(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "skiffd.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path dir_;
};

// Numbers handed out once are never handed out again, even after the rows
// that used them were destroyed: a build id names one build for good.
TEST_F(StoreTest, ANewStateGetsTheSchemaAndKeepsWhatWasSaved) {
  {
    auto store = Store::Open(dir_);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE((*store)->AddProject(StoredProject{1, "ws", "shop"}).ok());
    ServiceJob job;
    job.workspace = "ws";
    job.project_id = 1;
    job.build_id = "3";
    job.generation = 5;
    job.env = "dev";
    job.service = "api";
    ASSERT_TRUE((*store)->AddPublishes({NewPublish{&job, 3, 7, 2, {}}}).ok());
    ASSERT_TRUE((*store)->DeleteDeployments("ws", "dev").ok());
  }
  auto store = Store::Open(dir_);
  ASSERT_TRUE(store.ok()) << store.error();
  auto state = (*store)->Load();
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->projects.size(), 1u);
  EXPECT_EQ(state->projects[0].workspace, "ws");
  EXPECT_EQ(state->projects[0].name, "shop");
  EXPECT_TRUE(state->deployments.empty());
  EXPECT_EQ(state->next_generation, 6u);
  EXPECT_EQ(state->next_build, 4u);
  EXPECT_EQ(state->next_stage_id, 9u);
}

TEST_F(StoreTest, RefusesStateItCannotUse) {
  struct Case {
    const char* what;
    std::function<void(StoreTest*)> prepare;
    std::string error;
  } cases[] = {
      {"written by a newer skiffd", [](StoreTest* t) { t->Tamper("PRAGMA user_version = 99"); },
       "schema version 99 is newer than this skiffd knows ("},
      {"a publish row that makes no sense",
       [](StoreTest* t) {
         t->Tamper(
             "INSERT INTO projects VALUES (1, 'ws', 'shop');"
             "INSERT INTO publishes (generation, build, project_id, env, service, version, "
             "runtime, work_dir, first_stage, stage_count, state) "
             "VALUES (1, 1, 1, 'dev', 'api', '', '', '', 1, 1, 7);"
             "INSERT INTO deployments VALUES ('ws', 'dev', 'api', 1, 0, '', '', '')");
       },
       "publish 1 is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(Store::Open(dir_).ok());
    c.prepare(this);
    auto store = Store::Open(dir_);
    std::string error = store.ok() ? "" : store.error();
    if (store.ok()) {
      auto state = (*store)->Load();
      error = state.ok() ? "" : state.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(StoreTest, OneProcessAtATime) {
  auto first = Store::Open(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = Store::Open(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "state directory " + dir_.string() + " is in use by another skiffd");
}

}  // namespace
}  // namespace localdeploy
