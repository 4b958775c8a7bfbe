// Awaiting a GstPromise from the Asio executor. Internal to common/rtc.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/rtc/gst.hpp"

namespace rtc::gst {

struct PromiseOutcome {
  StructurePtr reply;      // may be null on success (set-*-description reply nothing)
  std::optional<std::string> error;
};

namespace detail {

template <class Handler>
struct PromiseWait : std::enable_shared_from_this<PromiseWait<Handler>> {
  PromiseWait(Handler h, boost::asio::any_io_executor ex) : handler(std::move(h)), timer(ex) {}

  std::mutex mutex;
  std::optional<Handler> handler;
  boost::asio::steady_timer timer;
  GstPromise* promise = nullptr;  // borrowed; valid while the promise's destroy notify has not run

  void finish(std::shared_ptr<PromiseOutcome> outcome) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      if (handler) {
        h.emplace(std::move(*handler));
        handler.reset();
      }
    }
    if (!h) return;
    auto ex = boost::asio::get_associated_executor(*h, timer.get_executor());
    boost::asio::post(ex, [h = std::move(*h), outcome = std::move(outcome)]() mutable {
      std::move(h)(std::move(outcome));
    });
  }

  static void changed(GstPromise* promise, gpointer data) {
    auto* self = static_cast<std::shared_ptr<PromiseWait>*>(data);
    auto outcome = std::make_shared<PromiseOutcome>();
    switch (gst_promise_wait(promise)) {
      case GST_PROMISE_RESULT_REPLIED: {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply) {
          if (gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
            GError* raw = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
            ErrorPtr err(raw);
            outcome->error = error_text(err.get(), "unknown error");
          } else {
            outcome->reply.reset(gst_structure_copy(reply));
          }
        }
        break;
      }
      case GST_PROMISE_RESULT_INTERRUPTED: outcome->error = "interrupted"; break;
      case GST_PROMISE_RESULT_EXPIRED: outcome->error = "expired"; break;
      default: outcome->error = "no reply"; break;
    }
    std::shared_ptr<PromiseWait> wait = *self;
    wait->finish(std::move(outcome));
    // The timer belongs to the executor: cancel it there.
    boost::asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
  }
  static void destroyed(gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); }
};

}  // namespace detail

// Creates a promise, hands it to `emit` (which passes it to an action signal), and completes with
// the reply, the reply's "error" text, or a timeout after `deadline` (the promise is then
// interrupted).
template <class Emit>
boost::asio::awaitable<std::shared_ptr<PromiseOutcome>> await_promise(
    boost::asio::any_io_executor ex, Emit emit, std::chrono::milliseconds deadline) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(std::shared_ptr<PromiseOutcome>)>(
      [ex, emit = std::move(emit), deadline](auto handler) mutable {
        using Wait = detail::PromiseWait<decltype(handler)>;
        auto wait = std::make_shared<Wait>(std::move(handler), ex);
        PromisePtr promise(gst_promise_new_with_change_func(
            &Wait::changed, new std::shared_ptr<Wait>(wait), &Wait::destroyed));
        wait->timer.expires_after(deadline);
        PromisePtr for_timer(gst_promise_ref(promise.get()));
        wait->timer.async_wait([wait, p = std::move(for_timer)](const boost::system::error_code& ec) {
          if (!ec) {
            auto outcome = std::make_shared<PromiseOutcome>();
            outcome->error = "no reply in time";
            wait->finish(std::move(outcome));
            gst_promise_interrupt(p.get());
          }
        });
        emit(promise.get());
      },
      boost::asio::use_awaitable);
}

}  // namespace rtc::gst
