// Waiting for the first of several awaitables.
//
// select(order, a, b, ...) starts every branch, takes the first that finishes
// and cancels the others at the wait where they stand; it returns once every
// branch has ended, so nothing a branch refers to is used after the select.
// The result is a std::variant whose index is the winning branch (std::monostate
// for awaitable<void>).
//
// Order::biased starts the branches in argument order, so when several are
// ready at once the first listed wins; Order::random starts them in an order
// drawn afresh on every call, each branch first with equal chance.
//
// The primitives of this module never hand a value to a losing branch. Other
// operations (socket reads, for instance) may complete in a losing branch just
// as it is cancelled; their result is then dropped.
//
// When the select itself is cancelled, the branches are cancelled; a branch
// that still finished first is returned, otherwise operation_aborted is thrown.
#pragma once

#include "common/async/wait_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::async {

enum class Order { biased, random };

namespace detail {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Draws a uniformly random permutation of 0..n-1 (per-thread generator).
void shuffle_order(std::size_t* first, std::size_t n);

template <class... T>
class SelectState : public std::enable_shared_from_this<SelectState<T...>> {
public:
  static constexpr std::size_t N = sizeof...(T);
  using Variant = std::variant<SelectValue<T>...>;
  using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<Variant>)>;
  using Strand = asio::any_io_executor;

  SelectState(Strand strand, std::tuple<awaitable<T>...> branches)
      : strand_(std::move(strand)), branches_(std::move(branches)) {}

  template <class H>
  void start(H&& handler, asio::any_io_executor caller, Order order) {
    outer_slot_ = asio::get_associated_cancellation_slot(handler);
    target_.emplace(asio::get_associated_executor(handler, caller));
    work_.emplace(*target_);
    handler_.emplace(std::forward<H>(handler));  // never move-assigned (see wait_list.hpp)
    if (outer_slot_.is_connected()) {
      std::weak_ptr<SelectState> weak = this->shared_from_this();
      outer_slot_.assign([weak, strand = strand_](asio::cancellation_type type) {
        if (auto self = weak.lock()) asio::dispatch(strand, [self, type] { self->outer_cancel(type); });
      });
    }
    std::array<std::size_t, N> idx{};
    for (std::size_t i = 0; i < N; ++i) idx[i] = i;
    if (order == Order::random) shuffle_order(idx.data(), N);
    // Every launch and completion runs on the strand, so a branch that finishes
    // during the launch loop cancels the branches not yet started.
    asio::dispatch(strand_, [self = this->shared_from_this(), idx] {
      launch_all(self, idx, std::index_sequence_for<T...>{});
    });
  }

private:
  template <std::size_t... I>
  static void launch_all(const std::shared_ptr<SelectState>& self, const std::array<std::size_t, N>& idx,
                         std::index_sequence<I...>) {
    using Launch = void (*)(const std::shared_ptr<SelectState>&);
    static constexpr Launch launchers[] = {&launch<I>...};
    for (std::size_t i : idx) launchers[i](self);
  }

  template <std::size_t I>
  static void launch(const std::shared_ptr<SelectState>& self) {
    if (self->decided_ || self->outer_cancelled_) {
      // Decided before this branch started: it never runs.
      self->finished(I, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
      return;
    }
    self->running_[I] = true;
    asio::co_spawn(self->strand_, run_branch<I>(self, std::move(std::get<I>(self->branches_))),
                   with_slot(self->signals_[I].slot(), [self](std::exception_ptr e) {
                     self->running_[I] = false;
                     self->finished(I, std::move(e));
                   }));
  }

  template <std::size_t I>
  static awaitable<void> run_branch(std::shared_ptr<SelectState> self,
                                    awaitable<std::tuple_element_t<I, std::tuple<T...>>> branch) {
    using R = std::tuple_element_t<I, std::tuple<T...>>;
    // The decision is taken here, on the strand, the moment the branch has its
    // value; waiting for the branch's completion handler would leave a window in
    // which a second ready branch takes its value too, only to have it dropped.
    if constexpr (std::is_void_v<R>) {
      co_await std::move(branch);
      self->won(I, Variant(std::in_place_index<I>));
    } else {
      auto v = co_await std::move(branch);
      self->won(I, Variant(std::in_place_index<I>, std::move(v)));
    }
  }

  // A branch produced its value. Once decided, the value can only come from an
  // operation that finished as it was being cancelled; it is dropped.
  void won(std::size_t i, Variant value) {
    if (decided_) return;
    decided_ = true;
    winner_.emplace(std::move(value));
    cancel_others(i);
  }

  void finished(std::size_t i, std::exception_ptr e) {
    --remaining_;
    if (!decided_ && e) {
      const bool aborted = is_cancellation(e) && outer_cancelled_;
      if (!aborted) {
        decided_ = true;
        error_ = std::move(e);
        cancel_others(i);
      }
    }
    if (remaining_ == 0) complete();
  }

  void cancel_others(std::size_t i) {
    for (std::size_t j = 0; j < N; ++j)
      if (j != i && running_[j]) signals_[j].emit(asio::cancellation_type::terminal);
  }

  void outer_cancel(asio::cancellation_type type) {
    if (remaining_ == 0 || decided_) return;
    outer_cancelled_ = true;
    for (std::size_t j = 0; j < N; ++j)
      if (running_[j]) signals_[j].emit(type);
  }

  void complete() {
    if (!decided_) error_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    asio::post(*target_, [self = this->shared_from_this()]() mutable {
      if (self->outer_slot_.is_connected()) self->outer_slot_.clear();
      auto handler = std::move(*self->handler_);
      auto error = std::move(self->error_);
      auto winner = std::move(self->winner_);
      auto work = std::move(self->work_);  // released once the handler has run
      self.reset();
      std::move(handler)(std::move(error), std::move(winner));
    });
  }

  Strand strand_;
  std::tuple<awaitable<T>...> branches_;
  std::array<asio::cancellation_signal, N> signals_;
  std::array<bool, N> running_{};
  std::size_t remaining_ = N;
  bool decided_ = false;
  bool outer_cancelled_ = false;
  std::optional<Variant> winner_;
  std::exception_ptr error_;
  std::optional<Handler> handler_;
  std::optional<asio::any_io_executor> target_;
  std::optional<WorkHold> work_;
  asio::cancellation_slot outer_slot_;
};

}  // namespace detail

template <class... T>
awaitable<std::variant<detail::SelectValue<T>...>> select(Order order, awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 1, "select needs at least one branch");
  using State = detail::SelectState<T...>;
  using Variant = typename State::Variant;
  auto ex = co_await asio::this_coro::executor;
  // The state, which holds this coroutine's handler, is owned by the branches and never by this
  // frame: a select abandoned in an io_context that is destroyed goes with its branches instead
  // of keeping itself alive through that handler.
  // A named initiation: GCC 12 destroys a capturing temporary inside co_await twice.
  auto initiation = [ex, order, parts = std::tuple<awaitable<T>...>(std::move(branches)...)](auto handler) mutable {
    auto state = std::make_shared<State>(detail::serialised(ex), std::move(parts));
    state->start(std::move(handler), ex, order);
  };
  std::optional<Variant> winner =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Variant>)>(
          std::move(initiation), asio::use_awaitable);
  co_return std::move(*winner);
}

}  // namespace common::async
