// For the unit tests of the pipeline and its runner: a store in a fresh
// directory, removed with it (the stage logs are its files).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/localdeploy/store.h"

#include <gtest/gtest.h>

namespace localdeploy {

struct TempState {
  TempState() {
    std::string pattern = std::filesystem::temp_directory_path() / "localdeploy-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    auto opened = Store::Open(dir);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (opened.ok()) store = *opened;
  }
  ~TempState() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  TempState(const TempState&) = delete;
  TempState& operator=(const TempState&) = delete;

  std::filesystem::path dir;
  std::shared_ptr<Store> store;
};

}  // namespace localdeploy
