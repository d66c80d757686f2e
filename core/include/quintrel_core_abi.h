/* C layouts shared by the core library and the application: argument buffers,
 * the three input records and the host message object that carries every reply. */
#ifndef QUINTREL_CORE_ABI_H
#define QUINTREL_CORE_ABI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wire_cst_list_prim_u_8_strict {
    uint8_t* ptr;
    int32_t len;
} wire_cst_list_prim_u_8_strict;

typedef struct wire_cst_list_String {
    wire_cst_list_prim_u_8_strict** ptr;
    int32_t len;
} wire_cst_list_String;

typedef struct wire_cst_batch_thumbnail_request {
    wire_cst_list_prim_u_8_strict* clip_id;
    uint64_t offset;
    uint64_t size;
} wire_cst_batch_thumbnail_request;

typedef struct wire_cst_thumbnail_persist_request {
    wire_cst_list_prim_u_8_strict* clip_id;
    wire_cst_list_prim_u_8_strict* image;
    int64_t* opt_i64;
    wire_cst_list_prim_u_8_strict* opt_text;
    float* opt_f32;
} wire_cst_thumbnail_persist_request;

typedef struct wire_cst_batch_recovery_clip {
    wire_cst_list_prim_u_8_strict* clip_id;
    uint64_t offset;
    uint64_t size;
    wire_cst_list_prim_u_8_strict* original_filename;
    wire_cst_list_prim_u_8_strict* source_path;
    wire_cst_list_prim_u_8_strict* filename;
} wire_cst_batch_recovery_clip;

typedef struct wire_cst_list_batch_thumbnail_request {
    wire_cst_batch_thumbnail_request* ptr;
    int32_t len;
} wire_cst_list_batch_thumbnail_request;

typedef struct wire_cst_list_thumbnail_persist_request {
    wire_cst_thumbnail_persist_request* ptr;
    int32_t len;
} wire_cst_list_thumbnail_persist_request;

typedef struct wire_cst_list_batch_recovery_clip {
    wire_cst_batch_recovery_clip* ptr;
    int32_t len;
} wire_cst_list_batch_recovery_clip;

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

typedef void (*qn_release_fn)(intptr_t length, void* cookie);

/* Tag at offset 0, value from offset 8. */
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

#endif
