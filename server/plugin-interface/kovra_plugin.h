/*
 * The Kovra plug-in interface: what crosses between the server worker and a plug-in shared object.
 *
 * A plug-in is a shared object Plugins/<name>.so exporting, with C linkage and default visibility,
 *   Kovra_GetPluginDesc, Kovra_InitPlugin and Kovra_PluginProc (types below).
 * Every value that crosses is a 32-bit integer or a pointer-sized word; texts are NUL-terminated
 * UTF-8; no size argument accompanies a buffer the plug-in hands to get_server_variable or support
 * code 3: server-variable buffers are 2048 or 4096 bytes, site-setting buffers 260 bytes, PathRecord
 * buffers 2048 bytes, and the host never writes past those sizes (so longer values arrive cut to 2047
 * bytes). Support code 7 states its buffer's size and gives the request's variables whole. No C++
 * exception may cross the boundary in either direction.
 */
#ifndef KOVRA_PLUGIN_H
#define KOVRA_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVRA_PLUGIN_EXPORT __attribute__((visibility("default")))

/* major << 16 | minor, formed from the server version "0.4.6". */
#define HOST_INTERFACE_VERSION 4

/* The host's service entry: server, connection, code (SupportCode), parameter, data, length. */
typedef int32_t (*HostSupportFunctionProc)(uintptr_t server, uintptr_t conn_id, int32_t code, uintptr_t param,
                                           const void* data, int32_t length);
/* Writes the value of a server variable NUL-terminated into buffer; 1 on success, 0 otherwise. */
typedef int32_t (*HostGetServerVariableProc)(uintptr_t server, uintptr_t conn_id, const char* name, char* buffer);
/* Copies up to wanted bytes of the stored request body; 1 while bytes were read, 0 at the end. */
typedef int32_t (*HostReadClientProc)(uintptr_t server, uintptr_t conn_id, void* buffer, int32_t wanted,
                                      int32_t* bytes_read);
/* Sends raw response bytes; non-zero when accepted for sending, 0 when the connection has gone. The
 * answer a client has not taken yet is held for it up to bounds (memory, then an answer file of at
 * most 1 GiB that leaves a tenth of UploadTemp's file system free); past them the call waits until the
 * client has taken more or the connection goes. A plug-in whose thread must not wait writes with
 * SUPPORT_WRITE_CLIENT_OR_NOTIFY instead. */
typedef int32_t (*HostWriteClientProc)(uintptr_t server, uintptr_t conn_id, const void* data, int32_t length);

/* One per connection, built by the server at accept and freed after the close event. Read-only to
 * plug-ins. Six pointer-sized words. */
typedef struct PluginRequestBlock {
  uintptr_t server;
  uintptr_t conn_id;
  HostGetServerVariableProc get_server_variable;
  HostReadClientProc read_client;
  HostWriteClientProc write_client;
  HostSupportFunctionProc server_support;
} PluginRequestBlock;

/* The request's three 2048-byte path buffers (server variable "Kovra_PathStruct" yields the record's
 * address as a pointer-sized value). All words are 0 between requests. */
typedef struct PathRecord {
  char* root_path; /* the site's document root */
  char* file_path; /* the file to serve; request hooks may overwrite it */
  char* uri_path;  /* cleaned request path, then "?" and the raw query when there is one */
} PathRecord;

/* Parameter of SUPPORT_GET_SITE_SETTING. */
typedef struct SiteSettingQuery {
  const char* section_name;
  const char* key_name;
  char* value_buffer; /* 260 bytes */
} SiteSettingQuery;

/* Parameter of SUPPORT_WRITE_CLIENT_OR_NOTIFY: what the host calls once when a write it refused for
 * want of room may be tried again. */
typedef struct WriteNotice {
  void (*resume)(uintptr_t argument);
  uintptr_t argument;
} WriteNotice;

/* Parameter of SUPPORT_GET_VARIABLE_SET.
 *
 * The set is a run of entries, each NAME=value followed by a NUL, and one more NUL after the last
 * (a set without entries is that one NUL). A name never holds "=", and a value ends before any NUL
 * it would hold; the first "=" of an entry ends its name. Values are those get_server_variable gives for the name, not
 * cut to any buffer. The entries, in this order:
 *   - once each: SERVER_PORT, HTTPS, GATEWAY_INTERFACE, SERVER_ADMIN, SERVER_SOFTWARE, SERVER_NAME,
 *     CONTENT_LENGTH, SCRIPT_NAME, CONTENT_TYPE, SCRIPT_FILENAME, DOCUMENT_URI, REQUEST_FILENAME,
 *     PATH_TRANSLATED, REQUEST_METHOD, SERVER_PROTOCOL, Kovra_ClientProtocol, QUERY_STRING,
 *     REDIRECT_STATUS, REMOTE_ADDR, REMOTE_HOST, REMOTE_PORT, REQUEST_URI, URL, LOCAL_ADDR,
 *     SERVER_ADDR, DOCUMENT_ROOT (every variable get_server_variable answers by name but "ALL_HTTP",
 *     "ALL_RAW", "Kovra_PathStruct" and the "HTTP_" names);
 *   - then one entry per line of "ALL_HTTP", in its order: "HTTP_" and the header's name in capitals
 *     with "-" as "_", one entry per header (a repeated header repeats), then HTTP_COOKIE with the
 *     request's cookies joined by "; " (empty when it has none). A request without any header has
 *     none of these entries.
 * The header entries are the only ones whose names begin with "HTTP_". A set holds the whole head the
 * server accepted, so it is at most a few tens of KiB. */
typedef struct VariableSetQuery {
  char* buffer;         /* caller's memory that receives the set */
  int32_t buffer_size;  /* its size in bytes */
  int32_t set_size;     /* written by the host: the bytes the set takes, its last NUL included */
} VariableSetQuery;

enum SupportCode {
  SUPPORT_REGISTER_HOOK = 0,        /* param: HookEvent, data: the PluginHookProc; result always 0 */
  SUPPORT_LOG = 1,                  /* data, length: the message */
  SUPPORT_SEND_STATUS = 2,          /* param: status; data, length: "<li>" items or 0, 0; ends the request */
  /* param: SiteSettingQuery*. 1: the value (empty when the key is missing) is in value_buffer. 0 with an
   * empty value: the site file cannot be read (the host has logged which and why), or the connection
   * has gone. */
  SUPPORT_GET_SITE_SETTING = 3,
  SUPPORT_SEND_HEADERS = 4,         /* data, length: the response head */
  SUPPORT_END_REQUEST = 5,
  SUPPORT_GET_CONNECTION_COUNT = 6, /* param: int32_t* that receives the server's connection count */
  /* param: VariableSetQuery*; needs the request's connection. The request's whole variable set in one
   * call. 1: the set fits in buffer_size bytes and is written at buffer, set_size holds its size.
   * 0 with set_size > buffer_size: the buffer is too small, nothing is promised of its bytes; call
   * again with at least set_size bytes. Any other 0: the connection has gone (it is released) or the
   * query is unusable, and set_size is left as it was, so callers set it to 0 first. */
  SUPPORT_GET_VARIABLE_SET = 7,
  /* From Kovra_InitPlugin only (server and connection 0); result 1. The plug-in's Kovra_PluginProc
   * never waits: it hands whatever takes time to threads of its own, which end the request later.
   * The host then calls it on the I/O thread that delivered the request (still without the
   * connection lock) instead of handing it to a plug-in thread. Plug-ins that do not say so may block
   * in Kovra_PluginProc as long as they need. */
  SUPPORT_PROC_NEVER_WAITS = 8,
  /* param: WriteNotice*; data, length: response bytes. write_client for a thread that must never
   * wait. 1: the bytes are taken. 0: the connection has gone (it is released). WRITE_CLIENT_LATER:
   * nothing is taken, the answer held for the client is at its bounds; the host then calls
   * notice->resume(notice->argument) exactly once, on a thread of its own and without any lock of
   * the connection, when the client has taken more or the connection has gone, and the plug-in
   * writes the same bytes again (a write after the connection has gone answers 0). Until then the
   * connection holds that one notice: the plug-in writes nothing else to it and does not end the
   * request. resume must not wait or call the host: it only hands the work back to the plug-in's
   * own thread. */
  SUPPORT_WRITE_CLIENT_OR_NOTIFY = 9
};

#define WRITE_CLIENT_LATER 2

/* When each hook runs on the way of a connection and its requests, and what its result does
 * (HOOK_RESULT_STOP / HOOK_RESULT_DISCONNECT; any other value passes on to the next hook). Every
 * hook but the accept hook runs with the connection's lock held. */
enum HookEvent {
  /* a, b: 0, 0. A connection was accepted and its request block built, before any byte of it is
   * read; the connection lock is not held. STOP refuses the connection, DISCONNECT drops it. */
  HOOK_ACCEPT = 1,
  /* a, b: 0, 0. The connection is closing; its request state is still there and freed after the
   * hooks. Results are ignored. */
  HOOK_CLOSE = 2,
  /* a, b: 0, 0. The request head and body are complete, the version is accepted, the site chosen
   * and PathRecord filled (default document resolved); runs before the method check and dispatch,
   * so a hook may rewrite PathRecord.file_path. STOP ends the request, DISCONNECT drops the
   * connection. */
  HOOK_REQUEST = 3,
  /* a, b: 0, 0. A request ends (SUPPORT_END_REQUEST, a status page, the last byte of a static
   * answer), before its state is released and the keep-alive decision is made. STOP skips that
   * release and decision, DISCONNECT drops the connection. */
  HOOK_FINISH = 4,
  /* a: address of the sent bytes (0 for file bytes), b: their count. A send to the client has
   * completed. STOP ends the request, DISCONNECT drops the connection. */
  HOOK_SEND = 5,
  /* a: address of the body piece, b: its length. A piece of the request body arrived, before it is
   * stored and before the request hooks run. STOP and DISCONNECT drop the connection. */
  HOOK_BODY = 6
};

enum HookResult {
  HOOK_RESULT_STOP = 0,
  HOOK_RESULT_CONTINUE = 1, /* any value other than 0 and 2 continues */
  HOOK_RESULT_DISCONNECT = 2
};

typedef int32_t (*PluginHookProc)(PluginRequestBlock* block, int32_t event, uintptr_t a, uintptr_t b);

/* The three exports. */
typedef int32_t (*Kovra_GetPluginDescProc)(const char** name, const char** version, const char** author,
                                           const char** description);
typedef int32_t (*Kovra_InitPluginProc)(int32_t host_version, HostSupportFunctionProc host_support);
typedef int32_t (*Kovra_PluginProcProc)(PluginRequestBlock* block);

#ifdef __cplusplus
}

static_assert(sizeof(PluginRequestBlock) == 6 * sizeof(void*), "six pointer-sized words");
static_assert(sizeof(PathRecord) == 3 * sizeof(void*), "three pointers");
static_assert(sizeof(SiteSettingQuery) == 3 * sizeof(void*), "three pointers");
static_assert(sizeof(VariableSetQuery) == sizeof(void*) + 8, "a pointer and two 32-bit sizes");
static_assert(sizeof(WriteNotice) == 2 * sizeof(void*), "two pointer-sized words");
#else
_Static_assert(sizeof(PluginRequestBlock) == 6 * sizeof(void*), "six pointer-sized words");
_Static_assert(sizeof(PathRecord) == 3 * sizeof(void*), "three pointers");
#endif

#endif /* KOVRA_PLUGIN_H */
