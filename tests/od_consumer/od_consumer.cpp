// A program that links the installed reader and names one entry of an EDS given as argument.
#include <tarnix_od.hpp>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  tarnix::od::Diagnostics diagnostics;
  try {
    const auto dictionary = tarnix::od::Dictionary::load(argv[1], diagnostics);
    std::printf("%s\n", dictionary["Producer heartbeat time"].describe().c_str());
  } catch (const tarnix::od::Error &error) {
    std::printf("error: %s\n", error.what());
    return 1;
  }
  return 0;
}
