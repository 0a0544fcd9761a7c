/*
 * Supplies the parts of TaskSet that do not depend on its result type: task ids, the executor
 * beneath a strand, and the sorting of escaped exceptions into outcomes.
 */
#include "runtime/task_set.h"

namespace corvanta::runtime {

TaskId next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed suffices: only uniqueness matters, not ordering with other memory.
  return TaskId{next.fetch_add(1, std::memory_order_relaxed)};
}

asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

namespace detail {

RawOutcome classify_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    // Caught before std::exception, its base, which would hide the code. TaskSet::finish reports
    // Aborted as Cancelled only if an abort was requested, otherwise as Panicked with this text.
    if (e.code() == asio::error::operation_aborted) return {RawOutcome::Kind::Aborted, e.what()};
    return {RawOutcome::Kind::Panicked, e.what()};
  } catch (const std::exception& e) {
    return {RawOutcome::Kind::Panicked, std::string(e.what())};
  } catch (const char* s) {
    return {RawOutcome::Kind::Panicked, std::string(s)};
  } catch (const std::string& s) {
    return {RawOutcome::Kind::Panicked, s};
  } catch (...) {
    return {RawOutcome::Kind::Panicked, std::nullopt};
  }
}

}  // namespace detail
}  // namespace corvanta::runtime
