// A test fixture that gives every test a temporary directory of its own, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "errors/IdExceptionCore.h"

namespace quolen {

// Every test gets a temporary directory of its own, removed afterwards.
class TTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quolen-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::string Path(const char* name) const { return (FDir / name).string(); }
  static IdString Name(const std::string& path) { return IdString(path.begin(), path.end()); }

  std::filesystem::path FDir;
};

}  // namespace quolen
