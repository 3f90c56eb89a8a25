// The fixture of the qelt tests: the built tool as a subprocess, each test
// on a fresh bay and working directory of its own.
#ifndef QELT_TOOL_TESTS_QELTTOOLFIXTURE_H
#define QELT_TOOL_TESTS_QELTTOOLFIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Subprocess.h"

namespace qelt_test {

namespace fs = std::filesystem;
using qelt_test::RunOptions;
using qelt_test::RunResult;

// The defaults of a new family-M key in a fresh bay.
constexpr const char *kUserPin = "123456";
constexpr const char *kAdminPin = "12345678";

inline std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class QeltTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelt-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    bay_ = root_ / "bay";
    work_ = root_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  RunResult Qelt(const std::vector<std::string> &args, std::optional<std::string> input = {},
                 std::map<std::string, std::string> env = {}, double deadline = 120) {
    RunOptions options;
    options.input = std::move(input);
    options.env = std::move(env);
    options.deadlineSeconds = deadline;
    return QeltWith(args, std::move(options));
  }
  // The same with every option of the run given.
  RunResult QeltWith(const std::vector<std::string> &args, RunOptions options) {
    options.env.emplace("QELT_SIM_HOME", bay_.string());
    // The default outside libraries, whatever the caller's environment says.
    options.unsetEnv.insert(options.unsetEnv.end(), {"LD_LIBRARY_PATH", "XDG_DATA_HOME"});
    if (options.env.count("QELT_READER") == 0) options.unsetEnv.push_back("QELT_READER");
    if (options.workDir.empty()) options.workDir = work_.string();
    RunResult r;
    if (wrapper_.empty()) {
      r = qelt_test::Run(QELT_TOOL_PATH, args, options);
    } else {
      std::vector<std::string> wrapped(wrapper_.begin() + 1, wrapper_.end());
      wrapped.push_back(QELT_TOOL_PATH);
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      r = qelt_test::Run(wrapper_[0], wrapped, options);
    }
    EXPECT_FALSE(r.timedOut) << "qelt timed out: " << Join(args);
    return r;
  }
  // Runs and insists on success.
  RunResult Ok(const std::vector<std::string> &args, std::optional<std::string> input = {}) {
    RunResult r = Qelt(args, std::move(input));
    EXPECT_EQ(r.status, 0) << Join(args) << "\n" << r.all();
    return r;
  }
  static std::string Join(const std::vector<std::string> &args) {
    std::string s = "qelt";
    for (const std::string &a : args) s += " " + a;
    return s;
  }
  nlohmann::json Json(const RunResult &r) {
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  static std::string Lines(std::initializer_list<std::string> pins) {
    std::string s;
    for (const std::string &p : pins) s += p + "\n";
    return s;
  }

  fs::path root_, bay_, work_;
  // A program qelt runs under (its path and options first), e.g. strace.
  std::vector<std::string> wrapper_;
};

}  // namespace qelt_test

#endif
