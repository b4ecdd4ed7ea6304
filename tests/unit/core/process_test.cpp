/*
 * Publishes one set of process values and checks that Process() then returns its port and start
 * time.
 */
#include "core/process.h"

#include <gtest/gtest.h>

namespace kvt {
namespace {

TEST(Process, PublishedValuesAreReadBack) {
  ProcessValues v;
  v.config.Server.Port = 9100;
  v.started = std::chrono::steady_clock::now();
  PublishProcessValues(v);
  EXPECT_EQ(Process().config.Server.Port, 9100);
  EXPECT_EQ(Process().started, v.started);
}

}  // namespace
}  // namespace kvt
