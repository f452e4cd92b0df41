// The screen viewer's road end to end: B's 1920x1080 screen, where a window moves a few pixels
// every frame, is captured (scaled to the stream's width as the real capture does), encoded,
// sent over B's controlled session and decoded by A's session receiver into the viewer's slot.
// Frames per second are counted in A's slot. The stream first runs unpaced, to show what the
// road can carry, then with the program's own pacing. The reference, measured in the same run,
// is the capture and encoding alone on one thread, with no network and no decoding.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "engine/screen/screen_service.h"
#include "engine/screen/screen_stream.h"
#include "engine_pair.h"
#include "platform/fake/scripted_screen_capture.h"
#include "run_report.h"

namespace {

using qx::bench::Clock;
constexpr qx::platform::ScreenSize kScreen{1920, 1080};
constexpr std::uint32_t kWindowW = 320;
constexpr std::uint32_t kWindowH = 200;
constexpr std::uint32_t kStep = 12;  // pixels the window moves per frame
constexpr auto kSpan = std::chrono::seconds(3);

// A desktop in the 32-bit bitmap layout (blue, green, red, unused) with one window that moves
// right by kStep on every capture, wrapping at the screen's edge.
class MovingScreen : public qx::platform::ScreenCapture {
 public:
  MovingScreen()
      : background_(bgrx(qx::platform::fake::desktop_frame(kScreen.width, kScreen.height))),
        screen_(background_) {}

  std::expected<qx::platform::RgbaFrame, qx::platform::PlatformError> capture() override {
    restore(x_);
    x_ = (x_ + kStep) % (kScreen.width - kWindowW);
    paint(x_);
    return qx::platform::scale_bgrx_to_rgba(screen_, kScreen, std::size_t{kScreen.width} * 4,
                                            qx::platform::capture_size(kScreen));
  }

 private:
  static std::vector<std::uint8_t> bgrx(const qx::platform::RgbaFrame& rgba) {
    std::vector<std::uint8_t> out(rgba.pixels.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
      out[i] = rgba.pixels[i + 2];
      out[i + 1] = rgba.pixels[i + 1];
      out[i + 2] = rgba.pixels[i];
      out[i + 3] = 0;
    }
    return out;
  }

  std::size_t at(std::uint32_t x, std::uint32_t y) const {
    return (std::size_t{y} * kScreen.width + x) * 4;
  }

  void restore(std::uint32_t x) {
    for (std::uint32_t y = kTop; y < kTop + kWindowH; ++y) {
      std::copy_n(background_.begin() + static_cast<std::ptrdiff_t>(at(x, y)), kWindowW * 4,
                  screen_.begin() + static_cast<std::ptrdiff_t>(at(x, y)));
    }
  }

  void paint(std::uint32_t x) {
    for (std::uint32_t y = kTop; y < kTop + kWindowH; ++y) {
      for (std::uint32_t i = 0; i < kWindowW; ++i) {
        std::uint8_t* p = screen_.data() + at(x + i, y);
        const bool title = y < kTop + 24;
        p[0] = title ? 200 : 245;
        p[1] = title ? 120 : 245;
        p[2] = title ? 40 : 245;
      }
    }
  }

  static constexpr std::uint32_t kTop = 400;
  std::vector<std::uint8_t> background_;
  std::vector<std::uint8_t> screen_;
  std::uint32_t x_ = 0;
};

// Argument: the stream's pacing in milliseconds (0: as fast as the road allows).
void BM_ScreenRoadFramesPerSecond(benchmark::State& state) {
  auto timings = qx::bench::loopback_timings();
  timings.screen_round = std::chrono::milliseconds(state.range(0));
  qx::bench::EnginePair pair(timings);
  qx::engine::install_screen_stream(pair.b, [] { return std::make_unique<MovingScreen>(); });
  if (!pair.start()) {
    state.SkipWithError("no session");
    return;
  }
  auto& slot = pair.a.screen_viewer.frame;
  pair.a.screen_viewer.viewing = true;
  if (!qx::bench::wait_until([&] { return slot.latest() && slot.latest()->seq >= 3; })) {
    state.SkipWithError("no frame reached the viewer");
    return;
  }
  for (auto _ : state) {
    const std::uint32_t first = slot.latest()->seq;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kSpan);
    const auto frame = slot.latest();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["fps"] = (frame->seq - first) / seconds;
    state.counters["width"] = frame->w;
    state.counters["height"] = frame->h;
  }
  pair.a.screen_viewer.viewing = false;
}
BENCHMARK(BM_ScreenRoadFramesPerSecond)
    ->Arg(0)
    ->Arg(180)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: capture and encode on one thread, and the payload each frame costs.
void BM_CaptureAndEncodeReference(benchmark::State& state) {
  MovingScreen screen;
  qx::engine::FrameEncoder encoder;
  std::size_t payload = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto frame = screen.capture();
    auto encoded = encoder.encode(*frame);
    if (encoded) {
      payload += encoded->payload.size();
      ++frames;
    }
    encoder.sent(std::move(*frame));
  }
  state.counters["bytes_per_frame"] = frames ? static_cast<double>(payload) / frames : 0;
}
BENCHMARK(BM_CaptureAndEncodeReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  const std::string unpaced = "BM_ScreenRoadFramesPerSecond/0/iterations:1/real_time";
  const std::string paced = "BM_ScreenRoadFramesPerSecond/180/iterations:1/real_time";
  const std::string reference = "BM_CaptureAndEncodeReference/real_time";
  if (!report.has(unpaced) || !report.has(reference)) return 0;
  const double reference_fps = 1.0 / report.seconds_per_iteration(reference);
  fmt::print(
      "Screen road, 1920x1080 with a moving window, B's capture to A's viewer over loopback "
      "({:.0f}x{:.0f} frames, {:.0f} bytes a frame): {:.1f} frames/s unpaced (goal: at least 30); "
      "capture and encode alone: {:.1f} frames/s ({:.2f}x of it)\n",
      report.counter(unpaced, "width"), report.counter(unpaced, "height"),
      report.counter(reference, "bytes_per_frame"), report.counter(unpaced, "fps"), reference_fps,
      report.counter(unpaced, "fps") / reference_fps);
  if (report.has(paced)) {
    fmt::print("With the stream's pacing of one frame per 180 ms: {:.1f} frames/s\n",
               report.counter(paced, "fps"));
  }
  return 0;
}
