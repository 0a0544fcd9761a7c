/*
 * Pins recheck_delay on both sides of its step: 899 s elapsed still gives 60 s, while exactly 900
 * s already gives 3600 s.
 */
#include <gtest/gtest.h>

#include "src/services/provisioning.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RecheckDelay, HourlyOnceFifteenMinutesHavePassed) {
  const std::pair<std::chrono::seconds, std::chrono::seconds> cases[] = {
      {0s, 60s}, {899s, 60s}, {900s, 3600s}, {86400s, 3600s}};
  for (const auto& [elapsed, delay] : cases)
    EXPECT_EQ(recheck_delay(elapsed), delay) << elapsed.count();
}

}  // namespace
}  // namespace corvanta::daemon
