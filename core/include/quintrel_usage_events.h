#ifndef QUINTREL_USAGE_EVENTS_H
#define QUINTREL_USAGE_EVENTS_H

/* Every usage event the core counts and the coarse values each count is kept by. The core
 * records nothing else, and the application shows this list to the user as it stands. */

#define QUINTREL_USAGE_MAX_DIMENSIONS 5

typedef struct quintrel_usage_event {
    const char* name;
    const char* dimensions[QUINTREL_USAGE_MAX_DIMENSIONS]; /* unused slots are null */
} quintrel_usage_event;

static const quintrel_usage_event quintrel_usage_events[] = {
    {"scan_completed", {"source", "filesystem", "size", "duration", "clips"}},
    {"scan_failed", {"reason", 0, 0, 0, 0}},
    {"recovery_batch", {"saved", "not_saved", "skipped", "kind", 0}},
    {"clip_exported", {"saved", "extra", 0, 0, 0}},
    {"decrypt_batch", {"keys_fetched", "attempted", "saved", "not_saved", 0}},
    {"decrypt_fetch", {"status", "fetches", "extra", 0, 0}},
};

#define QUINTREL_USAGE_EVENT_COUNT (sizeof(quintrel_usage_events) / sizeof(quintrel_usage_events[0]))

#endif
