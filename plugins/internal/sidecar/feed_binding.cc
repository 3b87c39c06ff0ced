/*
 * Makes, compares and serialises feed bindings. WriteJson and DescribeJson must agree on key names
 * and value types, because a binding written by one is read back through the other.
 */
#include "plugins/internal/sidecar/feed_binding.h"

#include "plugins/internal/base/text.h"

namespace sidecar {

bool FeedBinding::Matches(const FeedBinding& expected) const {
  // Equality has already made both versions the same, so testing this one covers both: two default
  // bindings are equal, yet at version 0 they don't match.
  return *this == expected && Version > 0;
}

FeedBinding NewDetectionFeedBinding(std::string_view cameraID, std::string_view source) {
  FeedBinding binding;
  binding.Version = 1;
  binding.Resource = "detections";
  binding.CameraID = base::TrimSpace(cameraID);
  binding.Source = base::TrimSpace(source);
  binding.Mode = "ingest";
  return binding;
}

void WriteJson(base::JsonWriter& w, const FeedBinding& binding) {
  w.BeginObject();
  w.Key("version");
  w.Int(binding.Version);
  w.Key("resource");
  w.String(binding.Resource);
  w.Key("camera_id");
  w.String(binding.CameraID);
  // DescribeJson still lists this key, so a fresh binding read without it keeps its empty Source.
  if (!binding.Source.empty()) {
    w.Key("source");
    w.String(binding.Source);
  }
  w.Key("mode");
  w.String(binding.Mode);
  w.EndObject();
}

void DescribeJson(base::JsonFields& fields, FeedBinding& binding) {
  fields.Int("version", &binding.Version);
  fields.Text("resource", &binding.Resource);
  fields.Text("camera_id", &binding.CameraID);
  fields.Text("source", &binding.Source);
  fields.Text("mode", &binding.Mode);
}

}  // namespace sidecar
