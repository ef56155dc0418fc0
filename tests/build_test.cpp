// The build as a user runs it: a plain configure leaves the test suite out and needs no
// GoogleTest; asking for the tests without it fails at once with what to install.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

bool have_cmake() { return harness::shell("command -v cmake >/dev/null 2>&1") == 0; }

/// Configures the source tree into `dir` with GoogleTest hidden from CMake; the exit
/// status, and CMake's output in `log`.
int configure_without_googletest(const harness::scratch_dir& dir, const std::string& options,
                                 std::string& log) {
  int status = harness::shell("cmake -S '" SPINDIG_SOURCE_DIR "' -B '" + dir.path() +
                              "' -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON " + options + " >'" +
                              dir.file("log") + "' 2>&1");
  log = harness::read_file(dir.file("log"));
  return status;
}

}  // namespace

TEST(build, plain_configure_leaves_the_tests_out_and_needs_no_googletest) {
  SKIP_ON_WINDOWS("a POSIX shell to run cmake in");
  if (!have_cmake()) GTEST_SKIP() << "cmake is not installed";
  harness::scratch_dir plain;
  std::string log;
  ASSERT_EQ(configure_without_googletest(plain, "", log), 0) << log;
  std::string cache = harness::read_file(plain.file("CMakeCache.txt"));
  EXPECT_NE(cache.find("SPINDIG_TESTS:BOOL=OFF\n"), std::string::npos);
  EXPECT_EQ(cache.find("GTest_DIR"), std::string::npos);  // never looked for
  EXPECT_FALSE(harness::file_exists(plain.file("tests/CTestTestfile.cmake")));

  harness::scratch_dir with_tests;
  EXPECT_NE(configure_without_googletest(with_tests, "-DSPINDIG_TESTS=ON", log), 0);
  EXPECT_NE(log.find("SPINDIG_TESTS=ON needs GoogleTest (Debian: apt-get install libgtest-dev)"),
            std::string::npos)
      << log;
}
