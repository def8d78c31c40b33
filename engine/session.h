// The resident location session: one long-lived child per phone, run with the device
// toolkit's own interpreter, that holds the phone's developer-services connection open
// and answers JSON lines (the program is app/session/qorl_location_session.py, installed
// beside the served tree). Setting a point through it costs one request instead of a
// whole toolkit start, and the held point is sent again every few seconds, so the
// engine hears that the hold is alive.
//
// The SessionHolder owns the session child and one reader thread for it; both end in
// close() (and so at the holder's destruction): end of input first, which the session
// takes as "let go without clearing", then SIGTERM, then SIGKILL. A session that ends
// or falls silent by itself is reported to the end handler, from the reader thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/outcome.h"

namespace nimbret {

// Where the session program is and how it runs: the engine's options (engine/engine.h),
// given by the program's entry before the first location call.
struct SessionOptions {
  std::string program;      // the session's script; empty: no session, the command line holds
  std::string python;       // its interpreter; empty: the one the toolkit's launcher names
  std::string python_path;  // put first on the session's import path (the demo's stand-in library)
  double renew_seconds = 10;    // an idle held point is sent again this often
  double connect_seconds = 30;  // longest wait for the session's connection to the phone
  double answer_seconds = 15;   // longest wait for the answer to one request
};

class Spawner;

// The engine's session settings and the answer of its check (below). The engine keeps
// one (engine/engine.h); the free functions are its calls on the default engine.
class SessionSetup {
 public:
  SessionSetup(Spawner& spawner, SessionOptions options)
      : spawner_(spawner), options_(std::move(options)) {}
  Spawner& spawner() { return spawner_; }
  void set_options(const SessionOptions& options);
  SessionOptions options();
  // The command that runs the session program with `args`: the configured interpreter,
  // else the toolkit launcher's (found through PATH); empty when neither is known.
  std::vector<std::string> command(const std::vector<std::string>& args);
  bool usable();
  // Forgets the check's answer, so that the next usable() checks again.
  void reset_check();

 private:
  bool run_check();

  Spawner& spawner_;
  std::mutex options_mutex_;  // a leaf
  SessionOptions options_;
  std::mutex check_mutex_;  // held across the check: callers wait for its answer
  std::optional<bool> check_answer_;
};

void set_session_options(const SessionOptions& options);
SessionOptions session_options();

// The interpreter that runs a Python launcher script: its "#!" line split at blanks
// ("#!/usr/bin/env python3" gives two words), or the program that pip's shell
// trampoline execs ("#!/bin/sh" then "'''exec' "/path/python" "$0" "$@""). Empty for a
// file that is not such a script (a binary, like the simulator's) or cannot be read.
std::vector<std::string> launcher_interpreter(const std::string& launcher);

// Whether set and clear go through the session: a program is configured, an
// interpreter is known, and `program --check` (every name and signature the session
// uses from the toolkit) passes. Checked once per engine; later calls return the
// first answer.
bool session_usable();

// "session" or "command": which holder sets and holds points through the default engine.
const char* holder_kind();

// One session at a time, for the phone it was started for.
class SessionHolder {
 public:
  // Called from the reader thread, with no lock of the holder held, when the session
  // that holds a point ends or stops acknowledging by itself: its id and the words
  // saying why (the toolkit's when it gave any).
  using EndHandler = std::function<void(long id, const std::string& words)>;

  // Its sessions run as `setup` says, started through its spawner.
  SessionHolder(SessionSetup& setup, EndHandler on_end);
  ~SessionHolder();
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;

  // Sets and holds the point through the running session, or through a new one for
  // the phone `phone()` names (its UDID; asked only when a session must start). The id
  // of the session that holds it, or the words of the failure (the session is then
  // ended). An empty `phone` starts no session: without a running one, a failure
  // (a walk's step). Throws SpawnError when the interpreter cannot be started at all.
  struct Set {
    long id = 0;
    std::string failure;
  };
  Set set(const std::function<std::string()>& phone, double lat, double lng);

  // Sets the point through the running session `id` only, as a route's next step: a
  // session that has ended (or another one) is not replaced, and the words say why.
  // Sends nothing when `wanted`, asked once no other request is in flight, says no.
  Set step(long id, double lat, double lng, const std::function<bool()>& wanted);

  // Clears the simulated location through a running session; absent when none runs.
  std::optional<Outcome> clear();

  // Ends the session, if one runs, without asking the phone anything; waits for it.
  void close();

  // Whether a session runs and holds a point.
  bool holding();

  // Whether a session is up: connected to its phone and not ending.
  bool connected();

 private:
  struct Session;
  void read(Session& s);
  void start(const std::string& udid);
  // Takes the session out of the holder and waits for its end: end of input, then
  // SIGTERM after a grace (at once when it failed), then SIGKILL.
  void end_session(bool at_once = false);
  // Sends a set to the running session and waits for its answer; a failure ends the
  // session. Called with `lock` (of mutex_) held.
  Set send_set(std::unique_lock<std::mutex>& lock, double lat, double lng);

  SessionSetup& setup_;
  EndHandler on_end_;
  // One request at a time, from whichever thread (an engine call, a route's steps):
  // taken first, for the whole of set, step, clear and close.
  std::mutex requests_;
  std::mutex mutex_;  // guards the session's shared state; never held across a wait's end
  std::condition_variable heard_;
  std::unique_ptr<Session> session_;
  long next_id_ = 0;
};

}  // namespace nimbret
