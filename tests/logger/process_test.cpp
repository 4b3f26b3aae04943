// Process-wide behaviour: the default logger before and after InitLogger,
// output selection, and the fatal forms that end the process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "logger/logger.h"
#include "process.h"

namespace logger {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the death-test child as a fresh execution of this binary, so that
// it starts with the default logger untouched by earlier tests.
class FreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcess, BeforeInitTextGoesToStderrAtInfo) {
  EXPECT_EXIT(
      {
        Debugf("hidden debug");
        Infof("启动 {}", 1);
        Default().WithField({{"k", std::string("v w")}}).Warnf("careful");
        EXPECT_FALSE(IsLevelEnabled(5));
        std::_Exit(IsLevelEnabled(4) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      AllOf(ContainsRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                          "(Z|[+-][0-9]{2}:[0-9]{2}) level=INFO msg=\"启动 1\"\n"),
            HasSubstr(" level=WARN msg=careful k=\"v w\"\n"), Not(HasSubstr("hidden"))));
}

TEST_F(FreshProcess, FatalfWritesAnErrorRecordAndExitsWithOne) {
  EXPECT_EXIT(Fatalf("致命错误: {}", "磁盘"), ::testing::ExitedWithCode(1),
              ContainsRegex(" level=ERROR msg=\"致命错误: 磁盘\"\n$"));
}

TEST_F(FreshProcess, FatallnWritesWhateverTheThreshold) {
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Output = "stderr";
        cfg.Level = 0;  // error only: a fatal record is never filtered
        InitLogger(cfg);
        Default().WithField({{"conn", std::string("mqtt")}}).Fatalln("lost", 3);
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex("^\\{\"time\":\"[^\"]+\",\"level\":\"ERROR\",\"msg\":\"lost 3\",\"conn\":\"mqtt\"\\}\n$"));
}

TEST_F(FreshProcess, FatalRecordReachesAFileBeforeExit) {
  // The child re-runs this test from the start, so it must find the
  // parent's folder rather than make its own.
  std::optional<testsupport::TempDir> dir;
  if (!std::getenv("LOGGER_TEST_FATAL_FILE")) {
    dir.emplace();
    ::setenv("LOGGER_TEST_FATAL_FILE", dir->file("app.log").c_str(), 1);
  }
  std::string path = std::getenv("LOGGER_TEST_FATAL_FILE");
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Output = "file";
        cfg.OutputFile = path;
        InitLogger(cfg);
        Infof("before");
        Fatalf("end");
      },
      ::testing::ExitedWithCode(1), "");
  ::unsetenv("LOGGER_TEST_FATAL_FILE");
  std::string text = testsupport::readFile(path);
  EXPECT_THAT(text, ContainsRegex("\"level\":\"INFO\",\"msg\":\"before\"\\}\n\\{\"time\":\"[^\"]+\",\"level\":"
                                  "\"ERROR\",\"msg\":\"end\"\\}\n$"));
}

// Points fd 1 and 2 at files while `fn` runs.
struct ChildOutput {
  std::string out, err;
};
template <class F>
ChildOutput capture(const testsupport::TempDir& dir, F fn) {
  std::fflush(nullptr);
  int saved1 = ::dup(1), saved2 = ::dup(2);
  int o = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(o, 1);
  ::dup2(e, 2);
  fn();
  std::fflush(nullptr);
  ::dup2(saved1, 1);
  ::dup2(saved2, 2);
  for (int fd : {saved1, saved2, o, e}) ::close(fd);
  return {testsupport::readFile(dir.file("out")), testsupport::readFile(dir.file("err"))};
}

TEST(Outputs, SelectionIsExactAndCaseSensitive) {
  struct Case {
    std::string output, file, format;
    enum { Out, Err, File } where;
    bool json;
  } cases[] = {
      {"stdout", "", "json", Case::Out, true},      {"stderr", "", "json", Case::Err, true},
      {"file", "", "json", Case::Out, true},         // no file name: standard output
      {"file", "x.log", "text", Case::File, false},  // any other format is text
      {"File", "x.log", "json", Case::Out, true},    // not "file"
      {"STDERR", "", "json", Case::Out, true},      {"", "", "JSON", Case::Out, false},
      {"stderr ", "", "json ", Case::Out, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string file = c.file.empty() ? "" : dir.file(c.file);
    ChildOutput got = capture(dir, [&] {
      Config cfg;
      cfg.Output = c.output;
      cfg.OutputFile = file;
      cfg.Format = c.format;
      InitLogger(cfg);
      Infof("to {}", c.output);
      Config other;
      other.Output = "none";
      InitLogger(other);  // closes the file output
    });
    std::string inFile = file.empty() ? "" : testsupport::readFile(file);
    const std::string& where = c.where == Case::Out ? got.out : c.where == Case::Err ? got.err : inFile;
    std::string label = "output '" + c.output + "' format '" + c.format + "'";
    EXPECT_EQ(got.out.empty() + got.err.empty() + inFile.empty(), 2) << label;
    EXPECT_THAT(where, c.json ? ContainsRegex("^\\{\"time\":\"[^\"]+\",\"level\":\"INFO\",\"msg\":\"to [^\"]*\"\\}\n$")
                              : ContainsRegex("^time=[^ ]+ level=INFO msg=(to|\"to [^\"]*\")\n$"))
        << label;
  }
}

}  // namespace
}  // namespace logger
