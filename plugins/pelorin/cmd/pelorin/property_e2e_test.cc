// The service's delivery promise as a property: while the host and the
// webhook receiver misbehave at random and the service is killed and
// restarted, no kept detection is lost, counted though the receiver refused
// it, or taken out of feed order; repeats are allowed and counted. A fresh
// seed each run (printed), so that every run of the test command tries
// other choices; PELORIN_PROPERTY_SEED repeats one, PELORIN_PROPERTY_SECONDS
// sets how long the peers misbehave (scripts/property.sh runs it long).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "testing/delivery_record_file.h"
#include "testing/file_text.h"
#include "testing/property_run.h"

namespace pelorin_test {
namespace {

using testing_support::PropertyRunOptions;
using testing_support::PropertyRunReport;

std::uint64_t SeedFromEnvironment() {
  if (const char* text = std::getenv("PELORIN_PROPERTY_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

double SecondsFromEnvironment(double otherwise) {
  const char* text = std::getenv("PELORIN_PROPERTY_SECONDS");
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : otherwise;
}

TEST(EndToEndProperty, NothingLostCountedThoughRefusedOrOutOfOrderWhilePeersMisbehave) {
  PropertyRunOptions options;
  options.binary = PELORIN_BINARY;
  options.seed = SeedFromEnvironment();
  // Printed first, so that a run that hangs or crashes still names its seed.
  std::cout << "property seed: " << options.seed << std::endl;
  RecordProperty("seed", std::to_string(options.seed));
  const double seconds = SecondsFromEnvironment(30);
  options.chaos = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (seconds >= 120) {
    // A long run: stops further apart, so that stalls run into the
    // service's 20 s limit (each holds up delivery that long, so they stay
    // rare).
    options.stop_every_min = std::chrono::seconds(2);
    options.stop_every_max = std::chrono::seconds(30);
  }
  if (std::getenv("PELORIN_PROPERTY_VERBOSE") != nullptr) {
    options.progress = [](const std::string& line) { std::cout << line << std::endl; };
  }
  const PropertyRunReport report = testing_support::RunDeliveryProperty(options);
  std::cout << report.Summary();
  if (std::getenv("PELORIN_PROPERTY_COUNTS") != nullptr) std::cout << report.CountLines();
  if (report.ok()) return;

  // Kept for delivery_check and for reading: the record and the service's logs.
  const char* dir = std::getenv("PELORIN_PROPERTY_DIR");
  const std::string base =
      std::string(dir != nullptr ? dir : ".") + "/property-" + std::to_string(options.seed);
  const bool kept = testing_support::WriteFileText(
                        base + ".record.json", testing_support::DeliveryRunToJson(report.run)) &&
                    testing_support::WriteFileText(base + ".service.log", report.service_log);
  ADD_FAILURE() << "seed " << options.seed << ":\n"
                << report.FailureDetail()
                << (kept ? "record and logs: " + base + ".record.json, " + base + ".service.log"
                         : "cannot write " + base + ".*");
}

}  // namespace
}  // namespace pelorin_test
