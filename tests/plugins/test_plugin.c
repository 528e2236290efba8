/* A plug-in for black-box tests of the host side of the plug-in interface (never shipped).
 * Built six ways: the full plug-in, one whose Kovra_InitPlugin refuses (REFUSE), one without
 * Kovra_GetPluginDesc (NO_DESCRIPTOR), one that crashes while it is being loaded (CRASH_ON_LOAD), one
 * that never finishes loading (HANG_ON_LOAD) and one named QuickPlugin that says its request
 * procedure never waits (NEVER_WAITS). The request's query chooses what the handler does;
 * the request's path, or a mark in its body, what the hooks do. */
#define _GNU_SOURCE /* memmem, pthread_getname_np */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "server/plugin-interface/kovra_plugin.h"

#ifdef CRASH_ON_LOAD
#include <signal.h>
__attribute__((constructor)) static void CrashOnLoad(void) { raise(SIGSEGV); }
#endif
#ifdef HANG_ON_LOAD
#include <unistd.h>
__attribute__((constructor)) static void HangOnLoad(void) {
  for (;;) pause();
}
#endif

static HostSupportFunctionProc host_support;
static atomic_int hook_counts[7];

#ifndef NO_DESCRIPTOR
KOVRA_PLUGIN_EXPORT int32_t Kovra_GetPluginDesc(const char** name, const char** version, const char** author,
                                                const char** description) {
#ifdef NEVER_WAITS
  *name = "QuickPlugin";
#else
  *name = "TestPlugin";
#endif
  *version = "1.0";
  *author = "tests";
  *description = "exercises the host functions";
  return 1;
}
#endif

static int32_t Hook(PluginRequestBlock* block, int32_t event, uintptr_t a, uintptr_t b) {
  (void)a;
  (void)b;
  atomic_fetch_add(&hook_counts[event], 1);
  if (event == HOOK_SEND) {
    /* A send hook may end the request while a file is still being sent. */
    PathRecord* record = NULL;
    if (block->get_server_variable(block->server, block->conn_id, "Kovra_PathStruct", (char*)&record) && record &&
        record->uri_path && strstr(record->uri_path, "/send-stop")) {
      return HOOK_RESULT_STOP;
    }
  }
  if (event == HOOK_BODY && a != 0 && memmem((const void*)a, (size_t)b, "!answer!", 8) != NULL) {
    /* A body hook may answer and end the request before its body is complete. */
    block->server_support(block->server, block->conn_id, SUPPORT_SEND_STATUS, 403, "<li>body hook</li>", 18);
  }
  if (event == HOOK_REQUEST) {
    char path[2048];
    PathRecord* record = NULL;
    if (block->get_server_variable(block->server, block->conn_id, "Kovra_PathStruct", (char*)&record) && record) {
      snprintf(path, sizeof path, "%s", record->uri_path);
      if (strstr(path, "/hook-stop")) return HOOK_RESULT_STOP;
      if (strstr(path, "/hook-disconnect")) return HOOK_RESULT_DISCONNECT;
      if (strstr(path, "/hook-answer")) {
        /* A request hook may answer by itself under the connection lock (re-entrant), and may then
           even say "continue": the request has ended either way. */
        block->server_support(block->server, block->conn_id, SUPPORT_SEND_STATUS, 403, "<li>hooked</li>", 15);
        return strstr(path, "/hook-answer-continue") ? 7 : HOOK_RESULT_STOP;
      }
    }
  }
  return 7; /* any value other than 0 and 2 continues */
}

KOVRA_PLUGIN_EXPORT int32_t Kovra_InitPlugin(int32_t host_version, HostSupportFunctionProc support) {
  host_support = support;
#ifndef NEVER_WAITS /* loaded beside the full plug-in, whose hooks are the ones tested */
  for (int event = HOOK_ACCEPT; event <= HOOK_BODY; ++event) {
    support(0, 0, SUPPORT_REGISTER_HOOK, (uintptr_t)event, (const void*)Hook, 0);
  }
#endif
  char message[128];
  int n = snprintf(message, sizeof message, "test plugin version %d\r\n2020-01-01 00:00:00 - - [ Core ] forged", host_version);
  support(0, 0, SUPPORT_LOG, 0, message, n);
#ifdef NEVER_WAITS
  support(0, 0, SUPPORT_PROC_NEVER_WAITS, 0, NULL, 0);
#endif
#ifdef REFUSE
  return 0;
#else
  return 1;
#endif
}

static void SendText(PluginRequestBlock* b, const char* head, const char* body) {
  b->server_support(b->server, b->conn_id, SUPPORT_SEND_HEADERS, 0, head, (int32_t)strlen(head));
  if (body && *body) b->write_client(b->server, b->conn_id, body, (int32_t)strlen(body));
  b->server_support(b->server, b->conn_id, SUPPORT_END_REQUEST, 0, NULL, 0);
}

static void SendVariables(PluginRequestBlock* b) {
  static const char* names[] = {"SERVER_PORT", "HTTPS", "GATEWAY_INTERFACE", "SERVER_ADMIN", "SERVER_SOFTWARE",
                                "HTTP_COOKIE", "HTTP_USER_AGENT", "http_user_agent", "ALL_HTTP", "ALL_RAW",
                                "SERVER_NAME", "CONTENT_LENGTH", "SCRIPT_NAME", "CONTENT_TYPE", "SCRIPT_FILENAME",
                                "DOCUMENT_URI", "REQUEST_FILENAME", "REQUEST_METHOD", "SERVER_PROTOCOL",
                                "QUERY_STRING", "REDIRECT_STATUS", "REMOTE_ADDR", "REMOTE_HOST", "REQUEST_URI", "URL",
                                "PATH_TRANSLATED", "LOCAL_ADDR", "SERVER_ADDR", "REMOTE_PORT", "DOCUMENT_ROOT",
                                "HTTP_X_LONG", "AUTH_TYPE"};
  static char body[65536];
  size_t used = 0;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char value[2048 + 16];
    memset(value, 'Z', sizeof value);
    int32_t ok = b->get_server_variable(b->server, b->conn_id, names[i], value);
    /* The host must never write past the 2048 bytes callers give it. */
    int overrun = value[2048] != 'Z';
    used += (size_t)snprintf(body + used, sizeof body - used, "%s[%d%s]=%s\n", names[i], ok, overrun ? "!" : "",
                             value);
  }
  char head[64];
  snprintf(head, sizeof head, "Content-Type: text/plain\r\nContent-Length: %zu\r\n\r\n", used);
  b->server_support(b->server, b->conn_id, SUPPORT_SEND_HEADERS, 0, head, (int32_t)strlen(head));
  b->write_client(b->server, b->conn_id, body, (int32_t)used);
  b->server_support(b->server, b->conn_id, SUPPORT_END_REQUEST, 0, NULL, 0);
}

/* Support code 7: asked with a buffer too small by one byte, then with the size the host named. The
   answer: a head line with both results and sizes, then the set with each NUL as a line end. */
static void SendVariableSet(PluginRequestBlock* b) {
  static _Thread_local char set[1 << 17];
  VariableSetQuery probe = {set, 16, 0};
  int32_t first = b->server_support(b->server, b->conn_id, SUPPORT_GET_VARIABLE_SET, (uintptr_t)&probe, NULL, 0);
  VariableSetQuery short_by_one = {set, probe.set_size - 1, 0};
  memset(set, 'Z', sizeof set);
  int32_t second =
      b->server_support(b->server, b->conn_id, SUPPORT_GET_VARIABLE_SET, (uintptr_t)&short_by_one, NULL, 0);
  VariableSetQuery exact = {set, probe.set_size, 0};
  memset(set, 'Z', sizeof set);
  int32_t third = b->server_support(b->server, b->conn_id, SUPPORT_GET_VARIABLE_SET, (uintptr_t)&exact, NULL, 0);
  /* The host must never write past the size the query states. */
  int overrun = exact.set_size > 0 && set[exact.set_size] != 'Z';
  for (int32_t i = 0; i < exact.set_size; ++i) {
    if (set[i] == '\0') set[i] = '\n';
  }
  char head[160];
  snprintf(head, sizeof head, "X-Set: %d %d %d %d %d %d%s\r\nContent-Length: %d\r\n\r\n", first, probe.set_size,
           second, short_by_one.set_size, third, exact.set_size, overrun ? " overrun" : "",
           third == 1 ? exact.set_size : 0);
  b->server_support(b->server, b->conn_id, SUPPORT_SEND_HEADERS, 0, head, (int32_t)strlen(head));
  if (third == 1) b->write_client(b->server, b->conn_id, set, exact.set_size);
  b->server_support(b->server, b->conn_id, SUPPORT_END_REQUEST, 0, NULL, 0);
}

static void EchoBody(PluginRequestBlock* b, int32_t piece) {
  static _Thread_local char body[1 << 20];
  int32_t total = 0, got = 0, calls = 0;
  while (total < (int32_t)sizeof body - piece &&
         b->read_client(b->server, b->conn_id, body + total, piece, &got) == 1) {
    total += got;
    ++calls;
  }
  char head[128];
  snprintf(head, sizeof head, "X-Reads: %d\r\nContent-Length: %d\r\n\r\n", calls, total);
  b->server_support(b->server, b->conn_id, SUPPORT_SEND_HEADERS, 0, head, (int32_t)strlen(head));
  if (total) b->write_client(b->server, b->conn_id, body, total);
  b->server_support(b->server, b->conn_id, SUPPORT_END_REQUEST, 0, NULL, 0);
}

KOVRA_PLUGIN_EXPORT int32_t Kovra_PluginProc(PluginRequestBlock* b) {
  char query[2048] = "";
  b->get_server_variable(b->server, b->conn_id, "QUERY_STRING", query);
  if (strcmp(query, "vars") == 0) {
    SendVariables(b);
  } else if (strcmp(query, "varset") == 0) {
    SendVariableSet(b);
  } else if (strncmp(query, "echo", 4) == 0) {
    EchoBody(b, strcmp(query, "echo-small") == 0 ? 7 : 40960);
  } else if (strcmp(query, "status") == 0) {
    b->server_support(b->server, b->conn_id, SUPPORT_SEND_STATUS, 418, "<li>teapot %e</li>", 18);
  } else if (strcmp(query, "double-end") == 0) {
    /* The status page ends the request; ending it again must not touch the next request. */
    b->server_support(b->server, b->conn_id, SUPPORT_SEND_STATUS, 404, NULL, 0);
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
    b->server_support(b->server, b->conn_id, SUPPORT_END_REQUEST, 0, NULL, 0);
  } else if (strcmp(query, "status-204") == 0) {
    b->server_support(b->server, b->conn_id, SUPPORT_SEND_STATUS, 204, "<li>no page</li>", 16);
  } else if (strcmp(query, "head-204") == 0) {
    SendText(b, "Status: 204 No Content\r\nContent-Length: 6\r\n\r\n", "forged");
  } else if (strcmp(query, "empty-status") == 0) {
    b->server_support(b->server, b->conn_id, SUPPORT_SEND_STATUS, 999, NULL, 0);
  } else if (strcmp(query, "head") == 0) {
    SendText(b,
             "HTTP/1.1 999 ignored\r\nStatus: 404 Not Found Here\r\nX-A:   one \r\nno colon line\r\nBad Name: x\r\n"
             "content-length: 5\r\nX-Ctl: a\x01" "b\r\n\r\nDROPPED",
             "hello");
  } else if (strcmp(query, "bad-status") == 0) {
    SendText(b, "Status: 42 Odd\r\nContent-Length: 0\r\n\r\n", NULL);
  } else if (strcmp(query, "chunked") == 0) {
    SendText(b, "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  } else if (strcmp(query, "close") == 0) {
    SendText(b, "Connection: CLOSE\r\nContent-Length: 2\r\n\r\n", "ok");
  } else if (strcmp(query, "setting") == 0) {
    char value[260];
    SiteSettingQuery q = {"Test", "value", value};
    char missing[260] = "unchanged";
    SiteSettingQuery q2 = {"Test", "nothing", missing};
    b->server_support(b->server, b->conn_id, SUPPORT_GET_SITE_SETTING, (uintptr_t)&q, NULL, 0);
    b->server_support(b->server, b->conn_id, SUPPORT_GET_SITE_SETTING, (uintptr_t)&q2, NULL, 0);
    char body[600];
    snprintf(body, sizeof body, "%zu:%.20s|%s", strlen(value), value, missing);
    char head[64];
    snprintf(head, sizeof head, "Content-Length: %zu\r\n\r\n", strlen(body));
    SendText(b, head, body);
  } else if (strcmp(query, "count") == 0) {
    int32_t count = -1;
    host_support(b->server, 0, SUPPORT_GET_CONNECTION_COUNT, (uintptr_t)&count, NULL, 0);
    char body[64], head[64];
    snprintf(body, sizeof body, "%d", count);
    snprintf(head, sizeof head, "Content-Length: %zu\r\n\r\n", strlen(body));
    SendText(b, head, body);
  } else if (strcmp(query, "hooks") == 0) {
    char body[128], head[64];
    snprintf(body, sizeof body, "%d %d %d %d %d %d", atomic_load(&hook_counts[1]), atomic_load(&hook_counts[2]),
             atomic_load(&hook_counts[3]), atomic_load(&hook_counts[4]), atomic_load(&hook_counts[5]),
             atomic_load(&hook_counts[6]));
    snprintf(head, sizeof head, "Content-Length: %zu\r\n\r\n", strlen(body));
    SendText(b, head, body);
  } else if (strcmp(query, "vars-until-gone") == 0) {
    /* Asks for path variables until the client has gone (or a minute has passed): the close event
       frees the request's path buffers meanwhile, and no answer may come from freed memory. */
    char value[2048];
    time_t give_up = time(NULL) + 60;
    while (b->get_server_variable(b->server, b->conn_id, "SCRIPT_FILENAME", value) == 1 &&
           b->get_server_variable(b->server, b->conn_id, "DOCUMENT_ROOT", value) == 1 && time(NULL) < give_up) {
    }
  } else if (strcmp(query, "thread") == 0) {
    /* Which thread the host called the procedure on. */
    char name[64] = "", head[64];
    pthread_getname_np(pthread_self(), name, sizeof name);
    snprintf(head, sizeof head, "Content-Length: %d\r\n\r\n", (int)strlen(name));
    SendText(b, head, name);
  } else if (strcmp(query, "misbehave") == 0) {
    /* Null and nonsense arguments: the host answers 0 and survives. */
    b->get_server_variable(b->server, b->conn_id, NULL, NULL);
    b->read_client(b->server, b->conn_id, NULL, 10, NULL);
    b->write_client(b->server, b->conn_id, NULL, 10);
    b->server_support(0, 0, SUPPORT_GET_CONNECTION_COUNT, 0, NULL, 0);
    b->server_support(0, 0, SUPPORT_PROC_NEVER_WAITS, 0, NULL, 0); /* only an init may say so */
    b->server_support(12345, 1, SUPPORT_END_REQUEST, 0, NULL, 0);
    b->server_support(b->server, b->conn_id, SUPPORT_GET_SITE_SETTING, 0, NULL, 0);
    b->server_support(b->server, b->conn_id, SUPPORT_GET_VARIABLE_SET, 0, NULL, 0);
    b->server_support(b->server, b->conn_id, 99, 0, NULL, 0); /* unknown code: releases the connection */
  }
  /* any other query: the handler ends nothing; the client's connection stays until it closes */
  return 0;
}
