// Driver records per second: through read_device_event (read, decode,
// dispatch of a 'D' record, which outside debug mode needs no store), and
// the raw device_read floor, both from the scripted driver's socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/channel.h"
#include "capture/events.h"
#include "platform/device.h"
#include "service/kwmon.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

constexpr int BATCH = 1000;

// One driver and one connected device for the whole run.
struct bench_link {
  temp_install inst{false};
  std::unique_ptr<scripted_driver> driver;
  std::vector<uint8_t> record;

  bench_link() {
    setenv("VANTREL_RUNTIME_DIR", inst.runtime_dir.c_str(), 1);
    driver = std::make_unique<scripted_driver>(inst.runtime_dir + "/KAPTR");
    verbose = 0;
    device_attach(device_connect(KAPTR_DEVICE_NAME));
    device_write_command(DEV_INIT);  // the driver sends nothing before it
    record = make_access_record('D', 0, "198.51.100.7", "203.0.113.5", "00a0c9112233", 80,
                                "/a/typical/path/of/some/length/index.html");
  }
  ~bench_link() {
    device_attach(DEVICE_INVALID);
  }

  void queue_batch() {
    for (int i = 0; i < BATCH; ++i) driver->queue_record(record);
  }
};

bench_link &link_once() {
  static bench_link link;
  return link;
}

void BM_read_device_event(benchmark::State &state) {
  bench_link &link = link_once();
  if (device_handle == DEVICE_INVALID) {
    state.SkipWithError("device not connected");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    link.queue_batch();
    state.ResumeTiming();
    // A read finds nothing while the driver refills the socket; keep reading.
    for (int got = 0; got < BATCH;) got += read_device_event();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_read_device_event)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_device_read_raw(benchmark::State &state) {
  bench_link &link = link_once();
  if (device_handle == DEVICE_INVALID) {
    state.SkipWithError("device not connected");
    return;
  }
  uint8_t buf[DEVICE_EVENT_SIZE];
  for (auto _ : state) {
    state.PauseTiming();
    link.queue_batch();
    state.ResumeTiming();
    for (int got = 0; got < BATCH;) got += device_read(device_handle, buf, sizeof buf) > 10;
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_device_read_raw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decode and dispatch alone, without the socket.
void BM_decode_dispatch(benchmark::State &state) {
  std::vector<uint8_t> rec = make_access_record('D', 0, "198.51.100.7", "203.0.113.5",
                                                "00a0c9112233", 80, "/index.html");
  device_event ev;
  for (auto _ : state) {
    decode_device_event(rec.data(), rec.size(), &ev);
    dispatch_device_event(&ev);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_decode_dispatch);

}  // namespace

BENCHMARK_MAIN();
