#include "net/deferred_starts.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "net/runtime.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

struct Item final : Deferrable {
  int starts = 0;
  void start_now() override { ++starts; }
};

// Runs `step` on the runtime's only worker and waits for it.
template <typename Step>
auto on_worker(Runtime& runtime, Step step) {
  return asio::post(runtime.context(0), asio::use_future(step)).get();
}

TEST(DeferredStarts, StartsAtTheNextTickWhatIsStillWaitingAndNothingCancelled) {
  auto made = Runtime::create(1);
  ASSERT_TRUE(made);
  Runtime& runtime = **made;
  Item kept, cancelled, twice;
  DeferredStarts* starts = on_worker(runtime, [&] {
    DeferredStarts* service = DeferredStarts::of(runtime.context(0).get_executor());
    DeferredStarts::defer(service, kept);
    DeferredStarts::defer(service, cancelled);
    DeferredStarts::defer(service, twice);
    DeferredStarts::defer(service, twice);  // one start all the same
    EXPECT_TRUE(DeferredStarts::cancel(service, cancelled));
    EXPECT_FALSE(DeferredStarts::cancel(service, cancelled));
    return service;
  });
  ASSERT_NE(starts, nullptr);
  EXPECT_EQ(on_worker(runtime, [&] { return kept.starts; }), 0) << "started at once";

  std::this_thread::sleep_for(3 * DeferredStarts::kTick + 50ms);
  on_worker(runtime, [&] {
    EXPECT_EQ(kept.starts, 1);
    EXPECT_EQ(twice.starts, 1);
    EXPECT_EQ(cancelled.starts, 0);
    EXPECT_FALSE(DeferredStarts::cancel(starts, kept)) << "a started item is no longer waiting";
    // Deferred again after its start: a second start at a later tick.
    DeferredStarts::defer(starts, kept);
  });
  std::this_thread::sleep_for(3 * DeferredStarts::kTick + 50ms);
  EXPECT_EQ(on_worker(runtime, [&] { return kept.starts; }), 2);
}

TEST(DeferredStarts, NoneWhereMoreThanOneThreadMayRunTheContext) {
  asio::io_context shared;
  DeferredStarts* none = DeferredStarts::of(shared.get_executor());
  EXPECT_EQ(none, nullptr);
  // There an item starts at once, and there is nothing to take off.
  Item item;
  DeferredStarts::defer(none, item);
  EXPECT_EQ(item.starts, 1);
  EXPECT_FALSE(DeferredStarts::cancel(none, item));
}

}  // namespace
}  // namespace tarnwick::net
