// A GoogleTest fixture whose test suite shares one HTTPS server on port 443 of the test network (with-test-net).
// `Suite` is the deriving fixture, so that every suite has a server of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "support/test_server.hpp"

namespace ervo::testing {

template <typename Suite>
class LoopbackHttpsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = TestNet::from_environment();
    if (!net_) return;
    auto started = TestServer::start(*net_, {.bind = net_->addr, .port = 443});
    ASSERT_TRUE(started) << started.error();
    server_ = new TestServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_FAIL() << "needs with-test-net (run through ctest)";
  }

  static inline std::optional<TestNet> net_;
  static inline TestServer* server_ = nullptr;
};

}  // namespace ervo::testing
