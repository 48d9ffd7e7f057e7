#pragma once

// Runs each test in a fresh temporary working directory with the service's
// variables cleared, and restores both afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

class EnvFixture : public ::testing::Test {
 protected:
  static constexpr const char* names[] = {"PORT",
                                          "HOST",
                                          "DATABASE_URL",
                                          "LOG_LEVEL",
                                          "BASIC_AUTH_USERNAME",
                                          "BASIC_AUTH_PASSWORD",
                                          "QUARROW_T_A",
                                          "QUARROW_T_B",
                                          "QUARROW_T_C",
                                          "QUARROW_T_D",
                                          "QUARROW_T_E"};

  void SetUp() override {
    for (const char* n : names) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/quarrow-env-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    for (const char* n : names) {
      ::unsetenv(n);
      if (auto it = saved_.find(n); it != saved_.end()) ::setenv(n, it->second.c_str(), 1);
    }
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::filesystem::path dir_;

 private:
  std::filesystem::path old_cwd_;
  std::map<std::string, std::string> saved_;
};
