// A confined service through a compressed day of its machine: /etc/hosts
// and resolv.conf replaced by renames, the trust store rewritten, the peers
// restarted and away, the state's file system full, stops and starts; its
// deliveries go on and the checker finds nothing lost, counted though
// refused or out of order. One round here; scripts/day.sh runs many
// (PELORIN_DAY_ROUNDS, PELORIN_DAY_UNREACHABLE_SECONDS; PELORIN_DAY_BINARY
// runs another build of the service).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "testing/day_run.h"

namespace pelorin_test {
namespace {

double FromEnvironment(const char* name, double otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : otherwise;
}

TEST(DayInTheLife, DeliveriesGoOnThroughTheMachinesOrdinaryChanges) {
  testing_support::DayRunOptions options;
  // Another build of the service, to compare (the build before a change).
  const char* binary = std::getenv("PELORIN_DAY_BINARY");
  options.binary = binary != nullptr && *binary != '\0' ? binary : PELORIN_BINARY;
  options.seed = std::random_device()();
  options.rounds = static_cast<int>(FromEnvironment("PELORIN_DAY_ROUNDS", 1));
  options.unreachable = std::chrono::milliseconds(
      static_cast<long long>(FromEnvironment("PELORIN_DAY_UNREACHABLE_SECONDS", 20) * 1000));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  options.check_memory = false;  // the runtime keeps freed memory on purpose
#endif
  if (std::getenv("PELORIN_DAY_VERBOSE") != nullptr) {
    options.progress = [](const std::string& line) { std::cout << line << std::endl; };
  }
  const testing_support::DayRunReport report = testing_support::RunDay(options);
  if (!report.skipped.empty()) GTEST_SKIP() << report.skipped;
  std::cout << report.Summary();
  EXPECT_TRUE(report.ok()) << report.Summary() << report.service_log;
}

}  // namespace
}  // namespace pelorin_test
