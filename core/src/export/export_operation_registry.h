#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/cancel_flag.h"

namespace quintrel::exporting {

// The core's side of an application export operation: begin, cancel and end by id, answered at
// once from memory. Work that runs under an id holds its cancel flag, not the registry's lock.
class ExportOperationRegistry {
  public:
    static ExportOperationRegistry& instance();

    void begin(const std::string& id);
    // Answers true when the id was open. A cancel of an id not yet open is remembered (the last
    // kRememberedCancels of them): the operation begins cancelled.
    bool cancel(const std::string& id);
    void end(const std::string& id);

    // The flag of an open (or already cancelled) operation; any other id gets a flag of its own
    // that nothing cancels (calls outside an operation still run).
    media::CancelFlag flag(const std::string& id);
    // The flag of an open operation only: what an export publishes must belong to one.
    std::optional<media::CancelFlag> openFlag(const std::string& id);
    bool isOpen(const std::string& id);

    // The clips of an open operation that were saved under a unique name because their own was taken;
    // their event details are written beside them anew. Forgotten when the operation ends.
    void noteRenamed(const std::string& id, const std::vector<std::string>& clipIds);
    std::set<std::string> renamed(const std::string& id);

    static constexpr size_t kRememberedCancels = 256;

  private:
    std::mutex _mutex;
    std::map<std::string, media::CancelFlag> _open;
    std::deque<std::string> _cancelledEarly;  // oldest first
    std::map<std::string, std::set<std::string>> _renamed;
};

}  // namespace quintrel::exporting
