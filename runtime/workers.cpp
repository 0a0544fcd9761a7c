#include "runtime/workers.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "runtime/blocking_pool.h"
#include "runtime/task_set.h"
#include "runtime/worker_executor.h"

namespace corvanta::runtime {

std::size_t worker_stack_size() {
  // The deepest work measured on a worker: reading a JSON document at the
  // reader's depth limit, about 190 KiB in an unoptimised build; decoding a
  // message at the decoder's recursion limit and writing its JSON form, about
  // 150 KiB (tests check both on a worker). TLS handshakes and libcurl's
  // steps run there too. Sanitizers add red zones to every frame: the same
  // JSON document takes about 590 KiB under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::size_t{4} << 20;
#else
  return std::size_t{1} << 20;
#endif
}

// One worker's loop; a single thread runs it. Its parts are stopped and
// dropped apart from its destruction, so that every loop of the runtime drops
// its handlers before any loop goes.
class Runtime::Loop : public asio::io_context {
 public:
  Loop() : io_context(1), work_(asio::make_work_guard(*this)) {}
  void drop_handlers() { shutdown(); }
  void destroy_services() {
    work_.reset();
    destroy();
  }

 private:
  asio::executor_work_guard<io_context::executor_type> work_;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : placement_(std::make_shared<detail::Placement>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // Its descriptors (epoll, wake-up and timer) are taken now: made with the
    // first socket or timer of a task placed there, they could be missing
    // when descriptors run out, and that task would fail.
    asio::use_service<asio::detail::reactor>(*loops_.back());
    placement_->workers.push_back(worker_executor(*loops_.back()));
  }
  auto& pool = make_blocking_pool(*loops_.front(), blocking_threads);
  for (auto& loop : loops_) {
    if (loop != loops_.front()) share_blocking_pool(*loop, pool);
    asio::make_service<detail::PlacementService>(*loop, placement_);
  }
}

Runtime::~Runtime() {
  stop();
  join();
  blocking_pool(executor(0)).stop();
  // Twice: a frame dropped by the first round may hand something to a loop
  // already through it (a task set's abort, posted to its tasks' strands).
  for (int round = 0; round < 2; ++round)
    for (auto& loop : loops_) loop->drop_handlers();
  for (auto& loop : loops_) loop->destroy_services();
}

asio::any_io_executor Runtime::executor(std::size_t i) const {
  return placement_->workers.at(i);
}

asio::any_io_executor Runtime::next_executor() const {
  return placement_->next();
}

void Runtime::start() {
  if (!threads_.empty()) return;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, worker_stack_size());
  auto body = [](void* loop) -> void* {
    static_cast<Loop*>(loop)->run();
    return nullptr;
  };
  for (auto& loop : loops_) {
    pthread_t t;
    if (int err = ::pthread_create(&t, &attr, body, loop.get())) {
      ::pthread_attr_destroy(&attr);
      stop();
      join();
      throw std::system_error(err, std::generic_category(), "starting a worker thread");
    }
    threads_.push_back(t);
  }
  ::pthread_attr_destroy(&attr);
}

void Runtime::stop() {
  for (auto& loop : loops_) loop->stop();
}

void Runtime::join() {
  for (pthread_t t : threads_) ::pthread_join(t, nullptr);
  threads_.clear();
}

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (auto next = asio::use_service<detail::PlacementService>(ctx).next()) return *next;
  return task_executor(ex);
}

}  // namespace corvanta::runtime
