#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/destination_folder.h"
#include "mp4/byte_source.h"

namespace quintrel::exporting {

// The event details of one saved or Sentry event, as found on the source.
struct EventSidecar {
    std::string eventName;                         // the event folder's name
    std::shared_ptr<const mp4::ByteSource> bytes;  // event.json's bytes, or
    std::optional<std::string> text;               // its content when the scan kept it
    // Some of the event's clips were saved as numbered copies beside files already there: they get
    // a numbered copy of the details too, even where the same details lie in the folder already.
    bool besideRenamedCopies = false;
};

// Writes each event's event.json beside the exported clips as "<event>-event.json", numbered like
// clips when two events' names clean to the same one. Only JSON objects are written (a sidecar
// whose data was overwritten is left out and named in the problems); an identical sidecar already
// in the destination is not written again, unless the event's clips were saved as numbered copies.
class SidecarExporter {
  public:
    static constexpr uint64_t kMaxBytes = 1u << 20;

    struct Report {
        uint32_t written = 0;
        std::vector<std::string> problems;  // "<file name>: <why it was left out>"
    };

    static Report write(const DestinationFolder& destination, const std::vector<EventSidecar>& sidecars);
    static std::string fileNameFor(const std::string& eventName);
    // The error text that tells the user which sidecars were left out.
    static std::string problemText(const std::vector<std::string>& problems);
};

}  // namespace quintrel::exporting
