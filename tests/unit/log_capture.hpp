#pragma once

// Reading back the log lines that the code under test writes to standard error.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/log.hpp"

namespace quorvin::test {

// One plain configuration for the whole test binary: an installed configuration lives until the
// process ends, so installing a fresh one per test would leak (and fail the sanitizer build).
inline void use_test_logging() {
  static const bool installed = [] {
    common::log::init(*common::log::Filter::parse("quorvin_proxy::token=debug,quorvin_proxy::oauth2=debug,info"),
                      false);
    return true;
  }();
  (void)installed;
}

template <typename F>
std::string captured_log(F&& run) {
  use_test_logging();
  testing::internal::CaptureStderr();
  std::forward<F>(run)();
  return testing::internal::GetCapturedStderr();
}

}  // namespace quorvin::test
