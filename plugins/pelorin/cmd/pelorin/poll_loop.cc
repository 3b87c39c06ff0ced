#include "plugins/pelorin/cmd/pelorin/poll_loop.h"

#include <malloc.h>

#include <new>
#include <string>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/out_of_memory.h"
#include "plugins/internal/base/ticker.h"
#include "plugins/pelorin/internal/exporter/cursor_store.h"

namespace pelorin {

std::int64_t initialFromMS(std::chrono::system_clock::time_point now,
                           std::chrono::nanoseconds lookback) {
  const auto since_epoch = std::chrono::floor<std::chrono::nanoseconds>(now.time_since_epoch());
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch - lookback).count();
}

base::Result<exporter::Cursor> LoadStartCursor(const config& cfg,
                                               std::chrono::system_clock::time_point now) {
  return exporter::LoadCursor(cfg.cursorPath, cfg.cameraID, cfg.source,
                              initialFromMS(now, cfg.lookback));
}

std::optional<base::Error> errorsJoin(std::optional<base::Error> primary,
                                      std::optional<base::Error> secondary) {
  if (!primary) return secondary;
  if (!secondary) return primary;
  std::string text = primary->message() + "; save cursor: " + secondary->message();
  return base::Error(std::move(text), std::move(*secondary));
}

// One pass. An allocation that fails inside it ends the pass, not the
// service: the pass fails with the cursor where it was, so whatever it had
// delivered is offered again by the next one (again, never skipped).
exporter::PollResult PollGuarded(const exporter::Exporter& ex, const base::Context& ctx,
                                 const exporter::Cursor& current, exporter::PassBuffers& buffers) {
  try {
    return ex.PollOnce(ctx, current, buffers);
  } catch (const std::bad_alloc&) {
    buffers.Release();
    return {current, base::Error("out of memory")};
  }
}

// SaveCursor, with an allocation that fails as a failed save.
base::Status SaveGuarded(const std::string& path, const exporter::Cursor& next) {
  return base::FailOnOutOfMemory([&] { return exporter::SaveCursor(path, next); });
}

// The narrowing after a save; an allocation that fails in it fails it, and
// the service stops as when a thread cannot be reached, its progress saved.
base::Status NarrowGuarded(sidecar::Confinement& confinement) {
  return base::FailOnOutOfMemory([&] { return confinement.AfterSave(); });
}

// The pass's outcome, into the health record and the log. An allocation
// that fails here loses this report only: the health keeps its last state
// until the next pass sets it.
void ReportPass(deliveryHealth& health, base::Logger& log, const std::optional<base::Error>& err) {
  try {
    if (err) {
      health.Set(false, kHealthFailed);
      log.Warn("poll", *err);
    } else {
      health.Set(true, kHealthActive);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
}

// The most room for snapshots and bodies a busy service keeps between passes.
constexpr std::size_t kKeptPassBytes = 1 << 20;
// Heap growth that an idle pass may leave without a trim: curl's buffer for
// a request and glibc's pad at the top of the heap.
constexpr std::size_t kHeapSlackBytes = 256 << 10;
// Free heap memory an idle service may keep without a trim.
constexpr std::size_t kFreeSlackBytes = 1 << 20;

base::Status RunPollLoop(const std::stop_token& stop, base::Logger& log,
                         const exporter::Exporter& ex, const config& cfg, deliveryHealth& health,
                         exporter::Cursor current, sidecar::Confinement& confinement,
                         deliveryMetrics* metrics) {
  base::Ticker ticker(cfg.pollInterval);
  const base::Context ctx(stop);
  exporter::PassBuffers buffers;
  std::size_t trimmed_heap = 0;  // the heap's size after the last trim
  do {
    exporter::PollResult pass = PollGuarded(ex, ctx, current, buffers);
    std::optional<base::Error> err = std::move(pass.err);
    const bool moved = !(pass.next == current);
    if (moved) {
      // The save runs to its end even while stopping, so progress is kept.
      base::Status saved = SaveGuarded(cfg.cursorPath, pass.next);
      if (saved) {
        current = std::move(pass.next);
        if (base::Status narrowed = NarrowGuarded(confinement); !narrowed) return narrowed;
      } else {
        log.Warn("save cursor", saved.error());
        err = errorsJoin(std::move(err), saved.error());
      }
    }
    ReportPass(health, log, err);
    if (metrics != nullptr) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      metrics->AddPass(pass.counts, now.count());
      if (base::Status saved = metrics->Save(); !saved) {
        log.Warn("save metrics", saved.error());
      } else if (base::Status narrowed = NarrowGuarded(confinement); !narrowed) {
        // A metrics file in the state directory may be the first save there.
        return narrowed;
      }
    }
    // While detections keep coming, the next pass needs the same room as
    // this one: kept, its pages stay mapped instead of being handed back and
    // faulted in again every interval. Otherwise (a pass that posted
    // nothing, or held snapshots of megabytes) the room goes back at once.
    const std::size_t held = buffers.held();
    const bool busy = moved && held > 0 && held <= kKeptPassBytes;
    if (!busy) buffers.Release();
    // glibc keeps freed heap memory (and raises its mmap threshold after a
    // large block), so a service would stay at the size of its largest pass:
    // the free pages go back whenever room was released, the heap grew, or
    // much of it is free (a large or hostile page, whose blocks may land in
    // free room inside the heap). Not after every pass: a trim costs system
    // calls and TLB flushes, and the next pass would fault its pages in again.
    const struct mallinfo2 heap = mallinfo2();
    const std::size_t slack = busy ? kKeptPassBytes : kHeapSlackBytes;
    if ((!busy && held > 0) || heap.arena > trimmed_heap + slack ||
        (!busy && heap.fordblks > kFreeSlackBytes)) {
      malloc_trim(0);
      trimmed_heap = mallinfo2().arena;
    }
  } while (ticker.Wait(stop));
  return {};
}

}  // namespace pelorin
