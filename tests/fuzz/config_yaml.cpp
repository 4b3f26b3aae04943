// The configuration loader on any YAML file: every input is written as
// config.yaml into a private folder and loaded the way the process starts.
// Whatever loads must describe itself (the debug dump) without failing.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/config/loader.h"
#include "input.h"

namespace {

// Made once, removed when the process ends. Never destroyed itself, so the
// removal at exit cannot outlive the name.
const std::string& folder() {
  static const std::string* dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "ravik-fuzz-config-XXXXXX").string();
    if (!mkdtemp(templ.data())) ::fuzz::broken("no temporary folder");
    return new std::string(templ);
  }();
  static const bool cleanup = (std::atexit([] {
                                 std::error_code ec;
                                 std::filesystem::remove_all(*dir, ec);
                               }),
                               true);
  (void)cleanup;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = folder();
  {
    std::ofstream out(dir + "/config.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  driver::Config cfg;
  auto loaded = driver::LoadConfig({"--config", dir}, {}, cfg);
  if (loaded) {
    (void)driver::DescribeConfig(cfg);
  } else {
    FUZZ_CHECK(!loaded.error().text.empty());
    FUZZ_CHECK(loaded.error().status == 1);
  }
  return 0;
}
