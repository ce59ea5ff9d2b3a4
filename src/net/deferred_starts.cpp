/*
 * Collects the Deferrables of one single-threaded io_context in a vector and starts them all from
 * one timer tick. add arms the timer only when none is waiting, and tick hands out the whole list
 * at once. Each item records its index, so remove takes it out in constant time by moving the last
 * item into its slot. shutdown drops what still waits, and a stopped service takes nothing more.
 */
#include "net/deferred_starts.h"

#include <utility>

#include "net/runtime.h"

namespace tarnwick::net {

DeferredStarts::DeferredStarts(asio::io_context& context) : service(context), timer_(context) {}

DeferredStarts* DeferredStarts::of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!Runtime::runs_on_one_thread(context)) return nullptr;
  // A runtime's contexts are io_contexts.
  return &asio::use_service<DeferredStarts>(static_cast<asio::io_context&>(context));
}

void DeferredStarts::defer(DeferredStarts* starts, Deferrable& item) {
  if (starts)
    starts->add(item);
  else
    item.start_now();
}

bool DeferredStarts::cancel(DeferredStarts* starts, Deferrable& item) {
  return starts && starts->remove(item);
}

void DeferredStarts::add(Deferrable& item) {
  // An item already waiting is not added a second time.
  if (item.slot_ != Deferrable::kNone || stopped_) return;
  item.slot_ = pending_.size();
  pending_.push_back(&item);
  if (ticking_) return;
  ticking_ = true;
  timer_.expires_after(kTick);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    ticking_ = false;
    if (!ec && !stopped_) tick();
  });
}

bool DeferredStarts::remove(Deferrable& item) {
  if (item.slot_ == Deferrable::kNone) return false;
  // Swap-with-last removal: with A, B, C pending and B removed, C moves into B's slot 1 and the
  // list ends A, C.
  Deferrable* last = pending_.back();
  pending_[item.slot_] = last;
  last->slot_ = item.slot_;
  pending_.pop_back();
  item.slot_ = Deferrable::kNone;
  return true;
}

void DeferredStarts::tick() {
  // What starts may defer again: that waits for the next tick.
  std::vector<Deferrable*> due;
  due.swap(pending_);
  for (Deferrable* item : due) item->slot_ = Deferrable::kNone;
  for (Deferrable* item : due) item->start_now();
  // Keeps the room for the next round.
  if (pending_.empty()) {
    due.clear();
    pending_.swap(due);
  }
}

void DeferredStarts::shutdown() {
  stopped_ = true;
  for (Deferrable* item : pending_) item->slot_ = Deferrable::kNone;
  pending_.clear();
}

}  // namespace tarnwick::net
