// What the engine adds around the device tool: list_devices against a bare run of
// the same tool command (spawn, read nothing, wait). Run with the simulator first
// on PATH; the ratio of the two means is the engine's overhead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "engine/device.h"
#include "engine/text.h"

extern char** environ;

namespace {

void use_simulator() {
  static const bool done = [] {
    const char* path = std::getenv("PATH");
    setenv("PATH", (std::string(DEVSIM_BIN_DIR) + ":" + (path ? path : "")).c_str(), 1);
    return true;
  }();
  (void)done;
}

void BM_BareToolRun(benchmark::State& state) {
  use_simulator();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(nimbret::PMD), const_cast<char*>("usbmux"),
                  const_cast<char*>("list"), const_cast<char*>("--usb"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the device tool");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_BareToolRun)->Unit(benchmark::kMillisecond);

void BM_ListDevices(benchmark::State& state) {
  use_simulator();
  for (auto _ : state) {
    auto devices = nimbret::list_devices();
    if (devices.empty()) state.SkipWithError("the simulator listed no phone");
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_ListDevices)->Unit(benchmark::kMillisecond);

void BM_ShortestFloat(benchmark::State& state) {
  double v = -33.8688;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nimbret::shortest_float(v));
    v += 1e-7;
  }
}
BENCHMARK(BM_ShortestFloat);

}  // namespace

BENCHMARK_MAIN();
