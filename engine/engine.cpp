#include "engine/engine.h"

#include <atomic>
#include <mutex>

namespace nimbret {

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      spawner_(options_.spawner ? *options_.spawner : process_spawner()),
      toolkit_(spawner_),
      tunnel_(TUNNELD_HOST, options_.tunnel_port, spawner_),
      sessions_(spawner_, options_.session),
      readiness_(spawner_, tunnel_),
      location_(std::make_unique<Location>(*this)),
      walks_(std::make_unique<Walks>(*location_, sessions_, options_.walk_rate)) {}

Engine::~Engine() { shut_down(); }

void Engine::shut_down() {
  walks_.reset();
  location_.reset();
}

namespace {

std::mutex install_mutex;  // makes and replaces the default engine
std::atomic<Engine*> current{nullptr};

// Destroys the default engine at the program's exit, as the engine's parts were
// destroyed when each was a file's own: the walker, the holder slot and the session
// end with it.
struct AtExit {
  ~AtExit() {
    if (Engine* engine = current.load()) {
      engine->shut_down();
      delete current.exchange(nullptr);
    }
  }
} at_exit;

}  // namespace

Engine& default_engine() {
  if (Engine* engine = current.load(std::memory_order_acquire)) return *engine;
  std::lock_guard<std::mutex> lock(install_mutex);
  if (!current.load()) current.store(new Engine(), std::memory_order_release);
  return *current.load();
}

void install_default_engine(EngineOptions options) {
  std::lock_guard<std::mutex> lock(install_mutex);
  if (Engine* old = current.load()) old->shut_down();
  auto fresh = std::make_unique<Engine>(std::move(options));
  delete current.exchange(fresh.release(), std::memory_order_acq_rel);
}

}  // namespace nimbret
