// The delivery health that the poll loop sets and every heartbeat reports.
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>

namespace pelorin {

class deliveryHealth {
 public:
  // Stores both fields together; the text is kept as given.
  void Set(bool ready, std::string health);
  // Copies both fields together, so a reader never mixes two updates.
  std::pair<bool, std::string> snapshot() const;

 private:
  mutable std::shared_mutex mu;
  bool ready = true;
  std::string health = "waiting for first detection poll";
};

}  // namespace pelorin
