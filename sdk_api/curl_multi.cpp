#include "sdk_api/curl_multi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task_set.h"
#include "sdk_api/curl_library.h"

namespace corvanta::sdk_api {
namespace {

using Done = std::move_only_function<void(error_code, CURLcode)>;

std::uint64_t next_transfer_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One socket libcurl asked us to watch.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}

  // Watches a duplicate of `s`: closing it never touches libcurl's socket.
  // Out of descriptors: libcurl's own one, let go of (never closed) at the end.
  static std::shared_ptr<Watch> open(const asio::any_io_executor& ex, curl_socket_t s) {
    auto w = std::make_shared<Watch>(ex);
    const int copy = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    w->duplicate = copy >= 0;
    error_code ec;
    w->descriptor.assign(w->duplicate ? copy : s, ec);
    if (!ec) return w;
    if (w->duplicate) ::close(copy);
    return nullptr;
  }

  // Ends the waits on it (they complete with operation_aborted).
  void close() {
    error_code ignored;
    if (duplicate)
      descriptor.close(ignored);
    else
      (void)descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  bool duplicate = false;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
};

// The multi handle of one event loop. Everything but construction and close()
// runs on its strand.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(const CurlLibrary& lib, CURLM* multi, const asio::any_io_executor& ex)
      : lib_(lib), multi_(multi), strand_(asio::make_strand(ex)) {
    timer_.emplace(strand_);
    lib_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
    lib_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    lib_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
    lib_.multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Loop() { close(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  void start(std::uint64_t id, CURL* easy, Done done) {
    if (closed_) return;
    // Sets a timeout of 0 through on_timer: the transfer starts on the next turn.
    if (lib_.multi_add_handle(multi_, easy) != CURLM_OK) {
      done({}, CURLE_FAILED_INIT);
      return;
    }
    pending_.push_back(Pending{id, easy, std::move(done)});
  }

  // Drops a transfer where it stands; removing it closes its connection.
  void abandon(std::uint64_t id) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [id](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return;
    CURL* easy = it->easy;
    Done done = std::move(it->done);
    pending_.erase(it);
    lib_.multi_remove_handle(multi_, easy);
    done(asio::error::operation_aborted, CURLE_OK);
  }

  // At the loop's teardown: the transfers leave the multi handle before their
  // waiting callers (and with them the easy handles) are destroyed.
  void close() {
    if (closed_) return;
    closed_ = true;
    std::vector<Done> dropped;
    for (auto& p : pending_) {
      lib_.multi_remove_handle(multi_, p.easy);
      dropped.push_back(std::move(p.done));
    }
    pending_.clear();
    lib_.multi_cleanup(multi_);
    for (auto& [s, w] : watches_) w->close();
    watches_.clear();
    timer_.reset();
  }

 private:
  struct Pending {
    std::uint64_t id;
    CURL* easy;
    Done done;
  };

  // Called from inside curl_multi_*: only notes what to wait for.
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    return static_cast<Loop*>(self)->watch(s, what);
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Loop*>(self)->schedule(timeout_ms);
    return 0;
  }

  int watch(curl_socket_t s, int what) {
    auto it = watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches_.end()) {
        it->second->close();
        watches_.erase(it);
      }
      return 0;
    }
    if (closed_) return 0;
    if (it == watches_.end()) {
      auto w = Watch::open(strand_, s);
      // Nothing could watch it: libcurl fails the transfers rather than hang.
      if (!w) return -1;
      it = watches_.emplace(s, std::move(w)).first;
    }
    it->second->wanted = what;
    arm(s, it->second);
    return 0;
  }

  // Asio re-arms an edge-triggered registration when a wait starts, so a
  // socket libcurl left readable wakes the new wait at once.
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    using asio::posix::descriptor_base;
    if (w->wanted & CURL_POLL_IN)
      wait(s, w, descriptor_base::wait_read, &Watch::reading, CURL_CSELECT_IN);
    if (w->wanted & CURL_POLL_OUT)
      wait(s, w, descriptor_base::wait_write, &Watch::writing, CURL_CSELECT_OUT);
  }

  void wait(curl_socket_t s, const std::shared_ptr<Watch>& w,
            asio::posix::descriptor_base::wait_type type, bool Watch::*waiting, int event) {
    if ((*w).*waiting) return;
    (*w).*waiting = true;
    w->descriptor.async_wait(type,
                             [self = shared_from_this(), s, w, waiting, event](error_code ec) {
                               (*w).*waiting = false;
                               self->ready(s, w, event, ec);
                             });
  }

  void ready(curl_socket_t s, const std::shared_ptr<Watch>& w, int event, error_code ec) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    // A wait left from before libcurl changed or dropped the socket.
    auto current = [&] {
      auto it = watches_.find(s);
      return it != watches_.end() && it->second == w;
    };
    const int asked = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!current() || (w->wanted & asked) == 0) return;
    act(s, ec ? CURL_CSELECT_ERR : event);
    if (current()) arm(s, w);
  }

  void schedule(long timeout_ms) {
    if (closed_ || !timer_) return;
    const std::uint64_t turn = ++timer_turn_;
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([self = shared_from_this(), turn](error_code ec) {
      if (ec || self->closed_ || turn != self->timer_turn_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t s, int events) {
    int running = 0;
    lib_.multi_socket_action(multi_, s, events, &running);
    collect();
  }

  // Hands each finished transfer to its caller.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = lib_.multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message is gone once its handle is removed.
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [easy](const Pending& p) { return p.easy == easy; });
      lib_.multi_remove_handle(multi_, easy);
      if (it == pending_.end()) continue;
      Done done = std::move(it->done);
      pending_.erase(it);
      done({}, result);
    }
  }

  const CurlLibrary& lib_;
  CURLM* multi_;
  asio::strand<asio::any_io_executor> strand_;
  std::optional<asio::steady_timer> timer_;
  std::uint64_t timer_turn_ = 0;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<Pending> pending_;
  bool closed_ = false;
};

// One multi handle per event loop, made on the first transfer and closed when
// the loop is torn down.
class MultiService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit MultiService(asio::execution_context& ctx) : service(ctx) {}

  // nullptr when libcurl or its multi handle is not to be had.
  std::shared_ptr<Loop> loop(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (loop_ || shut_) return loop_;
    const CurlLibrary* lib = curl_library();
    if (!lib) return nullptr;
    CURLM* multi = lib->multi_init();
    if (!multi) return nullptr;
    loop_ = std::make_shared<Loop>(*lib, multi, runtime::task_executor(ex));
    return loop_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Loop> loop;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      loop = std::move(loop_);
    }
    if (loop) loop->close();
  }

  std::mutex mu_;
  std::shared_ptr<Loop> loop_;
  bool shut_ = false;
};

}  // namespace

asio::awaitable<CURLcode> run_transfer(CURL* easy) {
  const auto ex = co_await asio::this_coro::executor;
  auto loop = asio::use_service<MultiService>(asio::query(ex, asio::execution::context)).loop(ex);
  if (!loop) co_return CURLE_FAILED_INIT;
  auto token = asio::use_awaitable;
  auto run = [loop, easy](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked: the caller's event loop keeps running while the transfer does.
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    Done done = [h = std::move(handler), caller](error_code ec, CURLcode result) mutable {
      asio::post(caller, [h = std::move(h), ec, result]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec, result);
      });
    };
    const std::uint64_t id = next_transfer_id();
    asio::post(loop->strand(), [loop, id, easy, done = std::move(done)]() mutable {
      loop->start(id, easy, std::move(done));
    });
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Loop>(loop), id](asio::cancellation_type) {
        if (auto l = weak.lock()) asio::post(l->strand(), [l, id] { l->abandon(id); });
      });
    }
  };
  const CURLcode result =
      co_await asio::async_initiate<decltype(token), void(error_code, CURLcode)>(std::move(run),
                                                                                 token);
  co_return result;
}

}  // namespace corvanta::sdk_api
