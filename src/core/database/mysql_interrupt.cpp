// Stopping statements whose context ended while the server still runs them
// (a sort before the first row, a lock wait): a blocked client read cannot
// look at the context, so one watcher thread for the process looks for it
// and sends KILL QUERY over a connection of its own.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/database/mysql_client.hpp"
#include "core/database/mysql_library.hpp"

namespace zorv::database::mysqlclient {

namespace {

// How often the watcher looks at the contexts of the statements in flight.
constexpr auto kWatchPoll = std::chrono::milliseconds(5);
// Bounds the stop's own connection, so that a dead server never holds the
// watcher (and with it the end of the watched statement).
constexpr unsigned kStopTimeoutSeconds = 1;

}  // namespace

void stopQuery(const MySQLOptions& o, unsigned long threadId) {
  MYSQL* m = library().mysql_init(nullptr);
  if (m == nullptr) return;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned timeout = kStopTimeoutSeconds;
  library().mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  library().mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  library().mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  library().mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  if (library().mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), nullptr, o.port,
                                   nullptr, 0) != nullptr) {
    std::string kill = fmt::format("KILL QUERY {}", threadId);
    (void)library().mysql_real_query(m, kill.data(), static_cast<unsigned long>(kill.size()));
  }
  library().mysql_close(m);
}

namespace {

class Watcher;

// The watcher of a process forked from one whose watcher ran: the child has
// none of its parent's threads and may have copied the watcher's lock held,
// so it starts a watcher of its own.
std::atomic<Watcher*> gForked{nullptr};

class Watcher {
 public:
  // Never destroyed, like the thread it starts: a statement may still end
  // while static objects are destroyed.
  static Watcher& instance() {
    static Watcher* first = [] {
      (void)::pthread_atfork(nullptr, nullptr, [] { gForked.store(new Watcher, std::memory_order_relaxed); });
      return new Watcher;
    }();
    Watcher* forked = gForked.load(std::memory_order_relaxed);
    return forked != nullptr ? *forked : *first;
  }

  void add(const std::shared_ptr<Watched>& w) {
    std::lock_guard lock(mu_);
    if (!started_) start();
    watched_.push_back(w);
    cv_.notify_one();
  }

  void remove(const std::shared_ptr<Watched>& w) {
    std::lock_guard lock(mu_);
    watched_.remove(w);
  }

 private:
  Watcher() = default;

  // Without a watcher thread a statement is still stopped between rows;
  // only a statement blocked in the server then runs to its end.
  void start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (watched_.empty()) {
        cv_.wait(lock);
        continue;
      }
      std::vector<std::shared_ptr<Watched>> ended;
      for (const auto& w : watched_) {
        if (w->ctx.done()) ended.push_back(w);
      }
      for (const auto& w : ended) watched_.remove(w);
      lock.unlock();
      for (const auto& w : ended) stop(*w);
      lock.lock();
      cv_.wait_for(lock, kWatchPoll);
    }
  }

  static void stop(Watched& w) {
    std::lock_guard lock(w.mu);
    if (w.over) return;
    w.stopped = true;
    stopQuery(*w.options, w.threadId);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Watched>> watched_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace

Watch::Watch(const Context& ctx, std::shared_ptr<const MySQLOptions> options, unsigned long threadId)
    : w_(std::make_shared<Watched>()) {
  w_->ctx = ctx;
  w_->options = std::move(options);
  w_->threadId = threadId;
  Watcher::instance().add(w_);
}

Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    end();
    w_ = std::move(o.w_);
  }
  return *this;
}

bool Watch::end() {
  if (!w_) return false;
  Watcher::instance().remove(w_);
  bool stopped;
  {
    std::lock_guard lock(w_->mu);
    w_->over = true;
    stopped = w_->stopped;
  }
  w_.reset();
  return stopped;
}

Error errorOf(unsigned number, const char* sqlstate, const char* text) {
  return mysqlError(number, fmt::format("Error {} ({}): {}", number, sqlstate, text));
}

}  // namespace zorv::database::mysqlclient
