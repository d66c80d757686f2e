/*
 * Counts held tickets in one shared atomic and refuses entry at kMaxBatches; destroying a held
 * ticket gives its place back.
 */
#include "media/media_admission.h"

namespace quintrel::media {

std::atomic<int> MediaAdmission::_running{0};

MediaAdmission::Ticket::~Ticket() {
    if (_held) _running.fetch_sub(1);
}

MediaAdmission::Ticket MediaAdmission::tryEnter() {
    int now = _running.load();
    while (now < kMaxBatches) {
        // A failed exchange reloads now, so the limit is tested again before the next try.
        if (_running.compare_exchange_weak(now, now + 1)) return Ticket(true);
    }
    return Ticket(false);
}

}  // namespace quintrel::media
