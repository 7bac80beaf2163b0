// Replays the kept inputs of a fuzz target through the target's own entry point, built here
// without libFuzzer, so that make test runs the seed corpus and the input of every past finding.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace tarnix::test {

/// fuzz/ of this source tree.
inline std::filesystem::path fuzz_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz";
}

/// The files of a folder of kept inputs, in name order; none when the folder does not exist.
inline std::vector<std::filesystem::path> kept_inputs(const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

/// Runs each input once. The target aborts with its reason on a broken rule, and a sanitizer
/// build stops at a bad access; the input's name is printed first so a crash names it.
inline void replay(const std::vector<std::filesystem::path> &files) {
  for (const auto &file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
              0);
  }
}

}  // namespace tarnix::test
