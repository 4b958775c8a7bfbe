#include "common/async/select.hpp"
#include "common/async/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>

#include "common/core/log.hpp"

namespace common::async {

namespace {

std::mutex reporter_mu;
TaskErrorReporter& reporter() {
  static TaskErrorReporter r;
  return r;
}

}  // namespace

void set_task_error_reporter(TaskErrorReporter r) {
  std::lock_guard lock(reporter_mu);
  reporter() = std::move(r);
}

void report_task_error(std::string_view task_name, const Error& error) {
  TaskErrorReporter r;
  {
    std::lock_guard lock(reporter_mu);
    r = reporter();
  }
  if (r) {
    r(task_name, error);
    return;
  }
  common::log::untargeted()->error("task {} failed: {}", task_name, error.chain());
}

namespace detail {

Error task_exception_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fail(std::string("task failed: ") + ex.what());
  } catch (...) {
    return fail("task failed: unknown exception");
  }
}

asio::any_io_executor serialised(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::thread_pool::executor_type>()) return asio::make_strand(*e);
  if (auto* e = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*e);
  return ex;
}

void shuffle_order(std::size_t* first, std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::shuffle(first, first + n, gen);
}

}  // namespace detail

}  // namespace common::async
