#include "engine/route_steps.h"

#include <algorithm>
#include <random>

namespace nimbret {
namespace {

using Steady = std::chrono::steady_clock;

double seconds_at(const StepPosition& p) { return p.pass->points[p.index].seconds; }

bool at_pass_end(const StepPosition& p) { return p.index + 1 >= p.pass->points.size(); }

}  // namespace

StepPosition lap_start(std::shared_ptr<const Track> lap) {
  StepPosition p;
  p.at = lap->points.front().at;
  p.pass = std::move(lap);
  return p;
}

StepPosition moved_to(const StepPosition& position, double old_speed,
                      const std::shared_ptr<const Track>& lap, double new_speed) {
  // The way left to the lap's end (a pass ends where its lap ends) is the same at
  // either speed; the time it takes is not.
  const double left = position.pass->duration() - seconds_at(position);
  const double into = std::max(0.0, lap->duration() - left * old_speed / new_speed);
  auto rest = std::make_shared<Track>(rest_of(*lap, into, false));
  rest->points.front().at = position.at;  // the phone stays where it is
  StepPosition moved;
  moved.pass = std::move(rest);
  moved.at = position.at;
  moved.lap = position.lap;
  return moved;
}

RouteSteps::RouteSteps(std::shared_ptr<const Track> lap, bool looping, long jitter_ms,
                       StepPosition from, Send send, Changed changed, bool stepping)
    : lap_(std::move(lap)),
      looping_(looping),
      jitter_ms_(std::max(0L, jitter_ms)),
      send_(std::move(send)),
      changed_(std::move(changed)),
      at_(std::move(from)),
      at_since_(Steady::now()) {
  if (!stepping) {
    state_ = State::stopped;
    stop_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

RouteSteps::~RouteSteps() { stop(); }

void RouteSteps::ask_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void RouteSteps::stop() {
  ask_stop();
  if (thread_.joinable()) thread_.join();
}

bool RouteSteps::next(StepPosition* after) const {
  if (!at_pass_end(at_)) {
    *after = at_;
    ++after->index;
  } else if (looping_ && lap_->points.size() >= 2) {
    // A lap ends where the next one starts (the closing leg or the way back is part
    // of it), so the next lap goes on from its second point.
    after->pass = lap_;
    after->index = 1;
    after->lap = at_.lap + 1;
  } else {
    return false;
  }
  after->at = after->pass->points[after->index].at;
  return true;
}

void RouteSteps::run() {
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<long> jitter(-jitter_ms_, jitter_ms_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    StepPosition after;
    if (!next(&after)) {
      state_ = State::finished;
      lock.unlock();
      if (changed_) changed_(this);
      return;
    }
    double wait = seconds_at(after) - after.pass->points[after.index - 1].seconds;
    if (jitter_ms_ > 0) wait += static_cast<double>(jitter(random)) / 1000;
    const Steady::time_point due =
        at_since_ + std::chrono::duration_cast<Steady::duration>(
                        std::chrono::duration<double>(std::max(0.0, wait)));
    wake_.wait_until(lock, due, [this] { return stop_; });
    if (stop_) {
      state_ = State::stopped;
      return;
    }
    lock.unlock();
    const Sent sent = send_(after.at, [this] {
      std::lock_guard<std::mutex> look(mutex_);
      return !stop_;
    });
    lock.lock();
    if (!sent.ok && stop_) {  // not sent: the stop came first
      state_ = State::stopped;
      return;
    }
    if (!sent.ok) {
      state_ = State::failed;
      failure_ = sent.failure;
      lock.unlock();
      if (changed_) changed_(this);
      return;
    }
    // The track's clock, not the set's: a slow answer does not delay the points after.
    at_ = std::move(after);
    at_since_ = due;
  }
}

Progress RouteSteps::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Track& pass = *at_.pass;
  const double lap = lap_->duration();
  Progress p;
  p.at = at_.at;
  p.lap = at_.lap;
  const size_t behind = lap_->points.size() - std::min(lap_->points.size(), pass.points.size());
  p.index = std::min(behind + at_.index, lap_->points.size() - 1);
  if (at_pass_end(at_)) {
    if (!looping_) {
      p.done = 1;
      p.finished = true;
      return p;
    }
    // The end of a lap is the start of the next.
    p.index = 0;
    p.lap += 1;
    p.seconds_left = lap;
    return p;
  }
  double t = seconds_at(at_);
  if (state_ == State::stepping) {
    const double since = std::chrono::duration<double>(Steady::now() - at_since_).count();
    t = std::min(t + std::max(0.0, since), pass.points[at_.index + 1].seconds);
  }
  p.seconds_left = pass.duration() - t;
  p.done = lap > 0 ? std::clamp(1 - p.seconds_left / lap, 0.0, 1.0) : 0;
  return p;
}

StepPosition RouteSteps::position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return at_;
}

RouteSteps::State RouteSteps::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string RouteSteps::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace nimbret
