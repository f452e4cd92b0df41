// How the X11 capture turns raw motion into the points it reports: followed from the raw
// events' values, settled by the positions the grab brings where the values are ambiguous, and
// held back while the session's warp is due.

#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/x11_capture_impl.h"

namespace qx::platform {
namespace {

using x11_capture::Point;
using x11_capture::same_pixel;

ScreenPoint pixel_of(Point p) {
  return {static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y))};
}

// The x and y values of a raw motion; an axis that did not change may be left out.
struct RawXY {
  std::optional<double> x;
  std::optional<double> y;
};

RawXY raw_xy(const XIRawEvent& raw) {
  RawXY out;
  const double* value = raw.valuators.values;
  for (int bit = 0; bit < raw.valuators.mask_len * 8 && bit < 2; ++bit) {
    if (!XIMaskIsSet(raw.valuators.mask, bit)) continue;
    (bit == 0 ? out.x : out.y) = *value++;
  }
  return out;
}

}  // namespace

void X11InputCapture::Impl::on_raw_motion(const XIRawEvent& raw) {
  last_raw_ = RawStamp{raw.sourceid, raw.time};
  report_scroll(raw);
  const RawXY xy = raw_xy(raw);
  if (!xy.x && !xy.y) return;
  const Point values{xy.x.value_or(0), xy.y.value_or(0)};
  const auto now = Clock::now();
  const bool quiet = now - last_motion_ >= options_.resync_after;
  last_motion_ = now;
  if (ambiguous_devices_.contains(raw.sourceid)) {
    std::optional<x11::InjectedInput> echo;
    if (options_.echoes && xtest_devices_.contains(raw.sourceid) && xy.x && xy.y) {
      echo = options_.echoes->take_motion(*xy.x, *xy.y);
    }
    if (grabbed_) {
      stash_motion(raw.sourceid, values, echo.has_value());
      return;
    }
    if (!echo) {
      run_.sum = {run_.sum.x + values.x, run_.sum.y + values.y};
      run_.last = values;
      ++run_.count;
      return;
    }
    // Our own injection moved the pointer: followed, not reported.
    resolve_run();
    real_ = clamped(echo->kind == x11::InjectedInput::Kind::MoveTo
                        ? values
                        : Point{real_.x + values.x, real_.y + values.y});
    if (!hub_.swallowing()) ref_ = real_;
    return;
  }
  settle_stash();
  resolve_run();
  if (!grabbed_) {
    if (quiet && !hub_.swallowing() && resync()) {
      // The answer already holds this motion.
      ref_ = {real_.x - values.x, real_.y - values.y};
    } else {
      real_ = clamped({real_.x + values.x, real_.y + values.y});
    }
  }
  motion(values);
}

void X11InputCapture::Impl::on_device_motion(const XIDeviceEvent& event) {
  const Point landed{event.root_x, event.root_y};
  // A device's motion event follows its raw event with the same time; any other is a warp.
  bool from_device = last_raw_ && last_raw_->source == event.sourceid &&
                     last_raw_->time == event.time && event.sourceid != event.deviceid;
  if (from_device && stash_ && stash_->source == event.sourceid) {
    // A warp in the same millisecond carries the same stamp: the stashed motion (a push the
    // edge held, which sends no motion event) could not have led here.
    const Point values = stash_->values;
    if (!same_pixel(landed, clamped({real_.x + values.x, real_.y + values.y})) &&
        !same_pixel(landed, clamped(values))) {
      settle_stash();
      from_device = false;
    }
  }
  if (!from_device) {
    const Point before = real_;
    real_ = landed;
    if (expected_warp_ && same_pixel(*expected_warp_, landed)) {
      expected_warp_.reset();
      return;
    }
    // Another program's warp is seen as a move while control is here.
    if (!hub_.swallowing()) motion({landed.x - before.x, landed.y - before.y});
    return;
  }
  // Without the grab, device motion reaches the root window only now and then: the raw
  // events tell all of it.
  if (!grabbed_) return;
  if (!stash_ || stash_->source != event.sourceid) {
    real_ = landed;  // a device whose raw delta was taken already
    return;
  }
  const Unresolved motion_of = *stash_;
  stash_.reset();
  const Point before = real_;
  real_ = landed;
  resolve_stash(motion_of, landed, before);
}

// The server writes a device's motion event apart from its raw event, and waiting for it
// costs a second wake-up on every move. A small motion of a device whose last motion was a
// step is taken for a step again and reported at once; should its position tell otherwise,
// the difference follows, so that what is reported still adds up to the motion.
void X11InputCapture::Impl::stash_motion(int source, Point values, bool echo) {
  constexpr double kLargestGuess = 32;  // a wrong guess moves the peer's pointer by no more
  settle_stash();
  stash_ = Unresolved{source, values, echo};
  if (echo || !stepping_devices_.contains(source) || std::abs(values.x) > kLargestGuess ||
      std::abs(values.y) > kLargestGuess) {
    return;
  }
  stash_->reported_ahead = values;
  motion(values);
}

// The server sends a motion event after the raw one only when the pointer moved: a stashed
// motion whose position did not come before the next event left it where it was (a push
// against the edge that holds it).
void X11InputCapture::Impl::settle_stash() {
  if (!stash_) return;
  const Unresolved left = *stash_;
  stash_.reset();
  resolve_stash(left, real_, real_);
}

void X11InputCapture::Impl::resolve_stash(const Unresolved& motion_of, Point landed, Point before) {
  if (motion_of.echo) return;
  const Told told = tell(motion_of.values, landed, before);
  if (told.as_step && !told.as_point) stepping_devices_.insert(motion_of.source);
  if (told.as_point && !told.as_step) stepping_devices_.erase(motion_of.source);
  motion({told.step.x - motion_of.reported_ahead.x, told.step.y - motion_of.reported_ahead.y});
}

void X11InputCapture::Impl::resolve_run() {
  if (run_.count == 0) return;
  const Run done = run_;
  run_ = {};
  const auto at = connection_->pointer();
  if (!at) return;
  const Point landed{static_cast<double>(at->x), static_cast<double>(at->y)};
  const Point before = real_;
  real_ = landed;
  // Several moves by a step add up to one; the last move to a point tells where they ended.
  motion(done.count == 1 || !same_pixel(done.last, landed)
             ? tell(done.sum, landed, before).step
             : Point{landed.x - before.x, landed.y - before.y});
}

// The motion that raw values led to, given where it landed: a move to a point when it landed
// there, a move by the step (unclamped, past the edge) when that lands there too, else the
// difference.
X11InputCapture::Impl::Told X11InputCapture::Impl::tell(Point values, Point landed,
                                                        Point before) const {
  Told told;
  told.as_point = same_pixel(values, landed);
  told.as_step = same_pixel(clamped({before.x + values.x, before.y + values.y}), landed);
  told.step =
      told.as_step && !told.as_point ? values : Point{landed.x - before.x, landed.y - before.y};
  return told;
}

Point X11InputCapture::Impl::clamped(Point p) const {
  if (screen_.width == 0 || screen_.height == 0) return p;
  return {std::clamp(p.x, 0.0, screen_.width - 1.0), std::clamp(p.y, 0.0, screen_.height - 1.0)};
}

// After a quiet spell the pointer may have been moved by another program (a warp makes no
// raw event): motion is measured from where it is now.
bool X11InputCapture::Impl::resync() {
  // Later motion already queued would be in the answer as well: then it waits for the next
  // quiet spell.
  if (XEventsQueued(connection_->display(), QueuedAlready) > 0) return false;
  const auto at = connection_->pointer();
  if (!at) return false;
  real_ = {static_cast<double>(at->x), static_cast<double>(at->y)};
  return true;
}

void X11InputCapture::Impl::motion(Point step) {
  if (step.x == 0 && step.y == 0) return;
  if (still_holding()) {
    hold({Held::Kind::Motion, step});
    return;
  }
  Point next{ref_.x + step.x, ref_.y + step.y};
  if (!hub_.swallowing()) next = push_on(next, step);
  const ScreenPoint at = pixel_of(next);
  if (warped_to_ && at == reported_ && at != *warped_to_) {
    report_point(*warped_to_, kWmMouseMove, 0);
  }
  const bool moved = at != reported_;
  if (moved) report_point(at, kWmMouseMove, 0);
  if (hub_.swallowing()) {
    // The session measures the next point from where its warp puts the pointer: what comes
    // meanwhile waits for it.
    ref_ = next;
    if (moved) start_holding();
  } else {
    ref_ = real_;
  }
}

// A push on against the edge that holds the pointer goes on from the last point past it, so
// that every push is a point of its own (as resting there is what moves control), while a
// move back inward is measured from the edge where the pointer really is.
Point X11InputCapture::Impl::push_on(Point next, Point step) const {
  if (screen_.width == 0 || screen_.height == 0) return next;
  constexpr double kFarthest = 1 << 20;  // far enough for any push, far from overflow
  const auto axis = [&](double point, double stepped, double last, double size) {
    const double edge = size - 1;
    if (stepped > 0 && point > edge && last > edge && last + stepped < edge + kFarthest) {
      return last + stepped;
    }
    if (stepped < 0 && point < 0 && last < 0 && last + stepped > -kFarthest) return last + stepped;
    return point;
  };
  return {axis(next.x, step.x, reported_.x, screen_.width),
          axis(next.y, step.y, reported_.y, screen_.height)};
}

void X11InputCapture::Impl::mouse_event(std::uint32_t message, std::uint32_t data) {
  if (still_holding()) {
    hold({Held::Kind::Mouse, {}, message, data});
    return;
  }
  report_point(pixel_of(ref_), message, data);
}

void X11InputCapture::Impl::key_event(std::uint32_t message, core::KeyCode vk) {
  if (still_holding()) {
    hold({Held::Kind::Key, {}, message, 0, vk});
    return;
  }
  hub_.keyboard_hook(0, message, vk);
  ++handed_;
}

void X11InputCapture::Impl::report_point(ScreenPoint at, std::uint32_t message,
                                         std::uint32_t data) {
  hub_.mouse_hook(0, message, at, data);
  ++handed_;
  reported_ = at;
  warped_to_.reset();
}

void X11InputCapture::Impl::hold(Held item) {
  if (item.kind == Held::Kind::Motion && !held_.empty() &&
      held_.back().kind == Held::Kind::Motion) {
    held_.back().step.x += item.step.x;  // the sum of the motion is what counts
    held_.back().step.y += item.step.y;
    return;
  }
  held_.push_back(item);
}

bool X11InputCapture::Impl::still_holding() {
  if (holding_ && Clock::now() - holding_since_ >= options_.warp_wait) {
    // No warp came (the session kept the pointer where it was): what waited goes on from
    // the last reported point.
    holding_ = false;
    flush_held();
  }
  return holding_;
}

void X11InputCapture::Impl::start_holding() {
  holding_ = true;
  holding_since_ = Clock::now();
}

void X11InputCapture::Impl::flush_held() {
  while (!held_.empty() && !holding_) {
    const Held item = held_.front();
    held_.pop_front();
    switch (item.kind) {
      case Held::Kind::Motion:
        // Back here the warp put the real pointer where control returned; motion from
        // before it is gone from the desktop as well.
        if (hub_.swallowing()) motion(item.step);
        break;
      case Held::Kind::Mouse:
        mouse_event(item.message, item.data);
        break;
      case Held::Kind::Key:
        key_event(item.message, item.vk);
        break;
    }
  }
}

}  // namespace qx::platform
