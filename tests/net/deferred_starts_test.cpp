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
    service->defer(kept);
    service->defer(cancelled);
    service->defer(twice);
    service->defer(twice);  // one start all the same
    EXPECT_TRUE(service->cancel(cancelled));
    EXPECT_FALSE(service->cancel(cancelled));
    return service;
  });
  ASSERT_NE(starts, nullptr);
  EXPECT_EQ(on_worker(runtime, [&] { return kept.starts; }), 0) << "started at once";

  std::this_thread::sleep_for(3 * DeferredStarts::kTick + 50ms);
  on_worker(runtime, [&] {
    EXPECT_EQ(kept.starts, 1);
    EXPECT_EQ(twice.starts, 1);
    EXPECT_EQ(cancelled.starts, 0);
    EXPECT_FALSE(starts->cancel(kept)) << "a started item is no longer waiting";
    // Deferred again after its start: a second start at a later tick.
    starts->defer(kept);
  });
  std::this_thread::sleep_for(3 * DeferredStarts::kTick + 50ms);
  EXPECT_EQ(on_worker(runtime, [&] { return kept.starts; }), 2);
}

TEST(DeferredStarts, NoneWhereMoreThanOneThreadMayRunTheContext) {
  asio::io_context shared;
  EXPECT_EQ(DeferredStarts::of(shared.get_executor()), nullptr);
}

}  // namespace
}  // namespace tarnwick::net
