// End-to-end: the binary's worker count follows the CPUs it may run on, and a runtime that cannot
// start its workers stops the process with the system's error.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main/child_process.h"

namespace tarnwick::testing {
namespace {

std::size_t thread_count(pid_t pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++n;
  return n;
}

// The proxy under `taskset -c <cpus>`, serving on a free port; its thread count once it serves.
std::size_t threads_when_serving_on(const std::string& cpus) {
  TempDir dir;
  const unsigned short port = free_loopback_port();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  dir.write("tarnwick.yaml",
            "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstream-url: \"" +
                nowhere + "/v1\"\nllm:\n  endpoint: \"" + nowhere + "/v1/chat/completions\"\n");
  Child child("/usr/bin/taskset", {"taskset", "-c", cpus, TARNWICK_BINARY}, dir.path(),
              child_env(dir.path(), {"NO_COLOR=1"}));
  if (!wait_until_listening(port, 20s)) {
    ADD_FAILURE() << "not serving on " << cpus << ":\n" << child.wait(1s).err;
    return 0;
  }
  return thread_count(child.pid());
}

TEST(RuntimeSize, OneWorkerPerCpuOfTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  if (!CPU_ISSET(0, &mask) || !CPU_ISSET(1, &mask)) GTEST_SKIP() << "needs CPUs 0 and 1";
  const std::size_t one = threads_when_serving_on("0");
  const std::size_t two = threads_when_serving_on("0,1");
  ASSERT_GT(one, 1u);  // the main thread and at least one worker
  EXPECT_EQ(two, one + 1);
  if (CPU_COUNT(&mask) >= 4) {
    EXPECT_EQ(threads_when_serving_on("0-3"), one + 3);
  }
}

TEST(RuntimeSize, AWorkerThatCannotStartStopsTheProcessWithTheSystemError) {
  // A stack limit beyond what the machine can give makes every new thread's stack fail (EAGAIN),
  // while the main thread, already running, keeps its own.
  TempDir dir;
  Child child("/usr/bin/prlimit", {"prlimit", "--stack=1099511627776", TARNWICK_BINARY}, dir.path(),
              child_env(dir.path()));
  const ChildResult ended = child.wait();
  ASSERT_TRUE(ended.exited) << ended.err;
  EXPECT_EQ(ended.status, 101);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err,
            "Failed building the Runtime: Os { code: 11, kind: WouldBlock, message: \"Resource "
            "temporarily unavailable\" }\n");
}

}  // namespace
}  // namespace tarnwick::testing
