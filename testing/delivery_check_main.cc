// delivery_check RECORD.json: judges a delivery run kept by a property run
// (or written by a test) and prints the verdict, then the receiver's
// exchanges for each detection that failed. Exit status 0 when the run
// passes, 1 when it does not, 2 when the file cannot be read.
#include <cstdio>
#include <string>

#include "testing/delivery_checker.h"
#include "testing/delivery_record_file.h"
#include "testing/file_text.h"

int main(int argc, char** argv) {
  using namespace testing_support;
  if (argc != 2) {
    std::fprintf(stderr, "usage: delivery_check RECORD.json\n");
    return 2;
  }
  const std::string text = ReadFileText(argv[1]);
  const auto run = DeliveryRunFromJson(text);
  if (!run) {
    std::fprintf(stderr, "delivery_check: %s: %s\n", argv[1], run.error().message().c_str());
    return 2;
  }
  const DeliveryVerdict v = CheckDelivery(*run);
  std::printf("%s", DescribeVerdict(v).c_str());
  // The counted-though-refused detections are among the lost ones.
  for (const auto* ids : {&v.lost, &v.out_of_order}) {
    for (const std::int64_t id : *ids) {
      const std::string delivery = DeliveryId(run->camera, id);
      std::printf("\n%s:\n%s", delivery.c_str(), DescribeExchanges(*run, delivery).c_str());
    }
  }
  return v.ok() ? 0 : 1;
}
