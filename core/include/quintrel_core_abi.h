/* The C ABI between the core library and the application: the fixed layouts of argument
 * buffers and of the host message object that carries every reply. The input records,
 * the exported functions and their names follow from the contract table and are in
 * quintrel_core_abi_generated.h, with the thread and ownership rule of each function.
 * The interface hash covers this file too. */
#ifndef QUINTREL_CORE_ABI_H
#define QUINTREL_CORE_ABI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define QN_ABI_STATIC_ASSERT(condition, text) static_assert(condition, text)
/* No exception ever leaves an exported function. */
#define QN_NOEXCEPT noexcept
extern "C" {
#else
#define QN_ABI_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#define QN_NOEXCEPT
#endif
#define QN_API __attribute__((visibility("default")))

/* A text (UTF-8, no terminating zero) or a byte array. */
typedef struct wire_cst_list_prim_u_8_strict {
    uint8_t* ptr;
    int32_t len;
} wire_cst_list_prim_u_8_strict;

typedef struct wire_cst_list_String {
    wire_cst_list_prim_u_8_strict** ptr;
    int32_t len;
} wire_cst_list_String;

enum qn_host_object_type {
    QN_OBJ_NULL = 0,
    QN_OBJ_BOOL = 1,
    QN_OBJ_INT32 = 2,
    QN_OBJ_INT64 = 3,
    QN_OBJ_DOUBLE = 4,
    QN_OBJ_STRING = 5,
    QN_OBJ_ARRAY = 6,
    QN_OBJ_TYPED_DATA = 7,
    QN_OBJ_EXTERNAL_TYPED_DATA = 8
};

enum qn_typed_data_type {
    QN_TD_BYTE_DATA = 0,
    QN_TD_INT8 = 1,
    QN_TD_UINT8 = 2,
    QN_TD_INT16 = 4,
    QN_TD_UINT16 = 5,
    QN_TD_INT32 = 6,
    QN_TD_UINT32 = 7,
    QN_TD_INT64 = 8,
    QN_TD_UINT64 = 9,
    QN_TD_FLOAT32 = 10,
    QN_TD_FLOAT64 = 11
};

/* Called by the host once it has copied external typed data, with the element count
 * and the cookie; the data was the core's until then. */
typedef void (*qn_release_fn)(intptr_t length, void* cookie);

/* Tag at offset 0, value from offset 8. A message object and everything it points to
 * stay the sender's: the host copies what it needs before the post returns. */
typedef struct qn_host_object {
    int32_t type;
    union {
        bool as_bool;
        int32_t as_int32;
        int64_t as_int64;
        double as_double;
        char* as_string;
        struct {
            int64_t length;
            struct qn_host_object** values;
        } as_array;
        struct {
            int32_t type;
            int64_t length;
            uint8_t* values;
        } as_typed_data;
        struct {
            int32_t type;
            int64_t length;
            uint8_t* data;
            void* cookie;
            qn_release_fn release;
        } as_external_typed_data;
    } value;
} qn_host_object;

/* Every reply and stream message is an array of an action code and a payload. */
enum qn_reply_action {
    QN_REPLY_SUCCESS = 0,
    QN_REPLY_ERROR = 1,
    QN_REPLY_CLOSE_STREAM = 2,
    QN_REPLY_PANIC = 3
};

/* The host's posting function: called by the core from any of its threads. It queues a
 * copy of the message for the port's owner and answers whether the port exists; it runs
 * no application code on the caller's thread. The message stays the core's. */
typedef bool (*qn_post_fn)(int64_t port, qn_host_object* message);
typedef void (*qn_shutdown_fn)(void*);

/* The host's runtime table handed over at start-up. */
typedef struct qn_host_api {
    int32_t version;
    qn_post_fn post;
} qn_host_api;

#ifdef __cplusplus
}
#endif

#include "quintrel_core_abi_generated.h"

#endif
