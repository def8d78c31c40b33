#include "engine/session.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/device.h"
#include "engine/fd.h"
#include "engine/os_error.h"
#include "engine/process.h"
#include "engine/session_internal.h"
#include "engine/spawner.h"
#include "engine/text.h"
#include "engine/toolkit.h"

namespace nimbret {
namespace {

using Steady = std::chrono::steady_clock;
using json = nlohmann::json;

// How long a session asked to end (end of input) may take to close its connection
// before SIGTERM, and then before SIGKILL.
constexpr auto kCloseWait = std::chrono::seconds(3);
constexpr auto kTermWait = std::chrono::seconds(2);
// The check imports the toolkit's heaviest modules (the user-space network stack);
// a cold start on a busy machine takes seconds.
constexpr double kCheckSeconds = 60;

std::string seconds_text(double seconds) { return shortest_float(seconds) + " s"; }

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> session_environment(const SessionOptions& o) {
  std::vector<std::string> extra{"PYTHONUNBUFFERED=1"};
  if (!o.python_path.empty()) {
    const char* old = std::getenv("PYTHONPATH");
    extra.push_back("PYTHONPATH=" + o.python_path + (old && *old ? ":" + std::string(old) : ""));
  }
  // The toolkit's settings for developer commands, with the session's on top.
  std::vector<std::string> env = developer_environment();
  for (const auto& x : extra) {
    const std::string name = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(x);
  }
  return env;
}

}  // namespace

bool SessionSetup::run_check() {
  const SessionOptions o = options();
  if (o.program.empty() || ::access(o.program.c_str(), R_OK) != 0) return false;
  const std::vector<std::string> argv = command({"--check"});
  if (argv.empty()) return false;
  SpawnOptions spawn;
  spawn.in = Stream::discard;
  spawn.out = Stream::capture;
  spawn.err = Stream::to_stdout;
  spawn.capture_limit = 16 << 10;
  spawn.env = session_environment(o);
  try {
    Child check = spawner_.start(argv, spawn);
    if (!check.wait_for(kCheckSeconds)) {
      check.signal(SIGKILL);
      check.wait();
      return false;
    }
    return check.returncode() == 0;
  } catch (const SpawnError&) {
    return false;
  }
}

void SessionSetup::set_options(const SessionOptions& options) {
  std::lock_guard<std::mutex> lock(options_mutex_);
  options_ = options;
}

SessionOptions SessionSetup::options() {
  std::lock_guard<std::mutex> lock(options_mutex_);
  return options_;
}

std::vector<std::string> launcher_interpreter(const std::string& launcher) {
  std::ifstream in(launcher, std::ios::binary);
  std::string first, second;
  if (!std::getline(in, first) || !first.starts_with("#!")) return {};
  std::vector<std::string> words = split_blanks(first.substr(2));
  if (words.empty()) return {};
  const bool shell = words[0] == "/bin/sh" || words[0].ends_with("/sh");
  if (shell && std::getline(in, second)) {
    // pip's launcher for an interpreter path too long or with blanks for "#!".
    const std::string open = "'''exec' \"";
    const size_t end = second.find("\" \"$0\"");
    if (second.starts_with(open) && end != std::string::npos && end > open.size())
      return {second.substr(open.size(), end - open.size())};
    return {};  // a shell script that is not pip's: nothing says which Python it runs
  }
  return words;
}

std::vector<std::string> SessionSetup::command(const std::vector<std::string>& args) {
  const SessionOptions o = options();
  if (o.program.empty()) return {};
  std::vector<std::string> argv;
  if (!o.python.empty()) {
    argv.push_back(o.python);
  } else {
    const auto launcher = find_on_path(PMD);
    if (!launcher) return {};
    argv = launcher_interpreter(*launcher);
    if (argv.empty()) return {};
  }
  argv.push_back(o.program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool SessionSetup::usable() {
  std::lock_guard<std::mutex> lock(check_mutex_);
  if (!check_answer_) check_answer_ = run_check();
  return *check_answer_;
}

void SessionSetup::reset_check() {
  std::lock_guard<std::mutex> lock(check_mutex_);
  check_answer_.reset();
}

const char* holder_kind() { return session_usable() ? "session" : "command"; }

struct SessionHolder::Session {
  long id = 0;
  std::string udid;
  Child child;  // the reader thread's alone once it runs
  std::thread reader;
  // Wakes the reader when it has a new deadline to keep (a hold began, a close was
  // asked): it otherwise sleeps until the session writes or ends. Its read end is the
  // reader's; the write end is written under the holder's mutex.
  WakePipe wake;
  // Guarded by the holder's mutex:
  int input = -1;           // the write end of the session's standard input
  std::string pending;      // output not yet a whole line
  std::deque<json> answers;  // answers to requests, in order
  bool ready = false;       // connected to the phone
  bool ended = false;       // the child has been reaped
  bool closing = false;     // we asked it to end
  bool holding = false;     // a point is set and held
  std::string words;        // why it ended, once it said so or ended
  Steady::time_point heard;     // its last line (or its start)
  Steady::time_point close_at;  // closing: when SIGTERM goes
};

SessionHolder::SessionHolder(SessionSetup& setup, EndHandler on_end)
    : setup_(setup), on_end_(std::move(on_end)) {}

SessionHolder::~SessionHolder() { end_session(); }

void SessionHolder::start(const std::string& udid) {
  const SessionOptions o = setup_.options();
  std::vector<std::string> args{"--renew-seconds", shortest_float(o.renew_seconds)};
  if (!udid.empty()) {
    args.push_back("--udid");
    args.push_back(udid);
  }
  const std::vector<std::string> argv = setup_.command(args);
  if (argv.empty()) throw SpawnError("no interpreter for the location session");
  SpawnOptions spawn;
  spawn.in = Stream::capture;
  spawn.out = Stream::capture;
  spawn.err = Stream::capture;
  spawn.capture_limit = 8 << 10;  // stderr: only its tail says why it ended
  spawn.keep_tail = true;
  spawn.env = session_environment(o);
  auto s = std::make_unique<Session>();
  if (!s->wake.valid()) throw SpawnError(os_error("pipe", errno));
  s->child = setup_.spawner().start(argv, spawn);
  s->input = s->child.take_input();
  s->id = ++next_id_;
  s->udid = udid;
  s->heard = Steady::now();
  Session& ref = *s;
  session_ = std::move(s);
  ref.reader = std::thread([this, &ref] { read(ref); });
}

void SessionHolder::read(Session& s) {
  const SessionOptions o = setup_.options();
  // A held point is renewed every renew_seconds; three missed renewals mean the
  // session (or the phone's side of it) no longer answers.
  const auto silence = std::chrono::duration<double>(3 * o.renew_seconds + 1);
  bool term_sent = false, kill_sent = false;
  double wait = -1;  // until the session writes, ends or is nudged: nothing is due yet
  for (;;) {
    const bool over = s.child.wait_for_output(wait, s.wake.fd());
    s.wake.drain();
    std::string text = s.child.take_out();
    bool report = false;
    std::string words;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s.pending += text;
      for (size_t nl; (nl = s.pending.find('\n')) != std::string::npos;) {
        const json line = json::parse(s.pending.substr(0, nl), nullptr, false);
        s.pending.erase(0, nl + 1);
        s.heard = Steady::now();
        if (!line.is_object()) continue;
        const auto event = line.find("event");
        if (event == line.end()) {
          s.answers.push_back(line);
        } else if (*event == "ready") {
          s.ready = true;
        } else if ((*event == "lost" || *event == "failed") && line.contains("message") &&
                   line["message"].is_string()) {
          s.words = utf8_repair(line["message"].get<std::string>());
        }
        heard_.notify_all();
      }
      const auto now = Steady::now();
      if (!over && !s.closing && s.holding && now - s.heard > silence && !kill_sent) {
        s.words = "The location session stopped answering for " +
                  seconds_text(std::chrono::duration<double>(now - s.heard).count());
        kill_sent = s.child.signal(SIGKILL);
      }
      if (!over && s.closing && !kill_sent) {
        if (!term_sent && now >= s.close_at) {
          term_sent = s.child.signal(SIGTERM);
        } else if (term_sent && now >= s.close_at + kTermWait) {
          kill_sent = s.child.signal(SIGKILL);
        }
      }
      if (over) {
        s.ended = true;
        if (s.words.empty()) {
          const std::string err = trim(utf8_repair(s.child.err()));
          s.words = !err.empty() ? last_chars(err, 200)
                                 : "The location session ended (exit status " +
                                       std::to_string(s.child.returncode().value_or(-1)) + ")";
        }
        report = s.holding && !s.closing;
        s.holding = false;
        words = s.words;
        heard_.notify_all();
      }
      // The next deadline: SIGTERM, then SIGKILL for a session asked to close; the
      // end of the silence allowed while it holds a point. None otherwise: a hold
      // beginning or a close being asked nudges us.
      std::optional<Steady::time_point> due;
      if (s.closing && !kill_sent) {
        due = term_sent ? s.close_at + kTermWait : s.close_at;
      } else if (!s.closing && s.holding && !kill_sent) {
        due = s.heard + std::chrono::duration_cast<Steady::duration>(silence);
      }
      wait = due ? std::max(0.0, std::chrono::duration<double>(*due - now).count()) : -1;
    }
    if (over) {
      if (report && on_end_) on_end_(s.id, words);
      return;
    }
  }
}

namespace {

// Writes one request line; the pipe is non-blocking, and a session that lets 64 KB of
// requests pile up is not answering anyway. A session that has just ended gives
// EPIPE, not SIGPIPE: the signal (which would end a command line that does not ignore
// it) is blocked in this thread for the write and taken back if the write raised it.
bool send_line(int fd, const std::string& line, std::string* failure) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  size_t done = 0;
  int error = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == EPIPE && !was_pending) {
    int taken = 0;
    sigwait(&pipe_signal, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) {
    *failure = "The location session takes no requests: " + os_error("write", error);
    return false;
  }
  return true;
}

}  // namespace

SessionHolder::Set SessionHolder::set(const std::function<std::string()>& phone, double lat,
                                      double lng) {
  const SessionOptions o = setup_.options();
  std::lock_guard<std::mutex> one(requests_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (session_ && session_->ended) {
    lock.unlock();
    end_session();
    lock.lock();
  }
  Set result;
  if (!session_ && !phone) {
    result.failure = "The location session has ended";
    return result;
  }
  if (!session_) {
    lock.unlock();
    const std::string udid = phone();  // a device listing: not under our lock
    lock.lock();
    if (!session_) start(udid);
    Session& s = *session_;
    heard_.wait_for(lock, std::chrono::duration<double>(o.connect_seconds),
                    [&s] { return s.ready || s.ended; });
    if (!s.ready) {
      result.failure = s.ended ? s.words
                               : "The location session did not reach the phone within " +
                                     seconds_text(o.connect_seconds);
      lock.unlock();
      end_session(true);
      return result;
    }
  }
  return send_set(lock, lat, lng);
}

SessionHolder::Set SessionHolder::step(long id, double lat, double lng,
                                       const std::function<bool()>& wanted) {
  std::lock_guard<std::mutex> one(requests_);
  if (!wanted()) return {0, "not wanted any more"};
  std::unique_lock<std::mutex> lock(mutex_);
  if (session_ && session_->id == id && !session_->ended) return send_set(lock, lat, lng);
  Set result;
  result.failure = session_ && session_->id == id && !session_->words.empty()
                       ? session_->words
                       : "The location session has ended";
  return result;
}

SessionHolder::Set SessionHolder::send_set(std::unique_lock<std::mutex>& lock, double lat,
                                           double lng) {
  const SessionOptions o = setup_.options();
  Set result;
  Session& s = *session_;
  json request = {{"op", "set"}, {"lat", lat}, {"lng", lng}};
  s.answers.clear();
  if (send_line(s.input, request.dump() + "\n", &result.failure)) {
    heard_.wait_for(lock, std::chrono::duration<double>(o.answer_seconds),
                    [&s] { return !s.answers.empty() || s.ended; });
    if (!s.answers.empty()) {
      const json answer = s.answers.front();
      if (answer.value("ok", false) == true) {
        if (!s.holding) s.wake.nudge();  // the reader has a silence to time from now on
        s.holding = true;
        result.id = s.id;
        return result;
      }
      const auto message = answer.find("message");
      result.failure = message != answer.end() && message->is_string() && !message->empty()
                           ? utf8_repair(message->get<std::string>())
                           : "set failed";
    } else {
      result.failure = s.ended ? s.words
                               : "The location session did not answer within " +
                                     seconds_text(o.answer_seconds);
    }
  } else if (heard_.wait_for(lock, std::chrono::duration<double>(o.answer_seconds),
                             [&s] { return s.ended; }) &&
             !s.words.empty()) {
    // The session was going away (its input closed as it ended): its own last words
    // say why, not the broken pipe.
    result.failure = s.words;
  }
  lock.unlock();
  end_session(true);
  return result;
}

std::optional<Outcome> SessionHolder::clear() {
  const SessionOptions o = setup_.options();
  std::lock_guard<std::mutex> one(requests_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!session_ || session_->ended) return std::nullopt;
  Session& s = *session_;
  s.answers.clear();
  std::string failure;
  if (send_line(s.input, R"({"op": "clear"})" "\n", &failure)) {
    heard_.wait_for(lock, std::chrono::duration<double>(o.answer_seconds),
                    [&s] { return !s.answers.empty() || s.ended; });
    if (!s.answers.empty() && s.answers.front().value("ok", false) == true) {
      s.holding = false;
      return Outcome{true, ""};
    }
    failure = !s.answers.empty() && s.answers.front().contains("message") &&
                      s.answers.front()["message"].is_string()
                  ? utf8_repair(s.answers.front()["message"].get<std::string>())
              : s.ended ? s.words
                        : "The location session did not answer";
  }
  lock.unlock();
  end_session(true);
  return Outcome{false, failure};
}

void SessionHolder::close() {
  std::lock_guard<std::mutex> one(requests_);
  end_session();
}

bool SessionHolder::holding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ && !session_->ended && session_->holding;
}

bool SessionHolder::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ && session_->ready && !session_->ended && !session_->closing;
}

void SessionHolder::end_session(bool at_once) {
  std::unique_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return;
    s = std::move(session_);
    s->closing = true;
    if (s->input >= 0) ::close(std::exchange(s->input, -1));  // the end of its input
    s->close_at = Steady::now() + (at_once ? Steady::duration::zero()
                                           : std::chrono::duration_cast<Steady::duration>(kCloseWait));
    s->wake.nudge();  // the reader times the close from now
  }
  if (s->reader.joinable()) s->reader.join();
}

}  // namespace nimbret
