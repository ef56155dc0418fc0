// What every fuzz target needs around the code it runs: a private scratch directory in
// memory, sinks for the console streams, and the checks that a run left no open
// handle or stray file behind.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzbox {

/// Scratch directory of this process: below SPINDIG_FUZZ_DIR when set, else in /dev/shm
/// when it exists, so that images and extracted files never touch a disk. Drive names
/// hold at most 31 bytes, so the path stays short.
inline const std::string& scratch() {
  static const std::string dir = [] {
    const char* given = std::getenv("SPINDIG_FUZZ_DIR");
    std::string base = given ? given : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = base + (given ? "/XXXXXX" : "/sdfz-XXXXXX");
    if (!::mkdtemp(t.data())) std::abort();
    std::atexit([] { ::rmdir(scratch().c_str()); });  // empty unless a run was cut off
    return t;
  }();
  return dir;
}

/// A stream that throws its text away (formatting still runs); the standard error
/// stream when SPINDIG_FUZZ_SHOW is set, to see what a saved input does.
inline std::FILE* sink() {
  static std::FILE* f = std::getenv("SPINDIG_FUZZ_SHOW") ? stderr : std::fopen("/dev/null", "we");
  return f;
}

/// The lowest free handle number: equal before and after a run unless it leaked one
/// (taken anew for every input: the fuzzer itself keeps files open in some modes).
inline int lowest_free_handle() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

/// Names in `dir` other than . and ..
inline int entries_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

/// Ends the fuzzer with a finding.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "\n==spindig-fuzz== FINDING: %s\n", what);
  std::abort();
}

}  // namespace fuzzbox
