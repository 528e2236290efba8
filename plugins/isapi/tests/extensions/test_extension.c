/* An extension for tests of Kovra_ISAPI (never shipped). The request's query string chooses what it
 * does. Built several ways: the full extension, one without HttpExtensionProc (NO_PROC), one without
 * GetExtensionVersion (NO_VERSION) and one whose GetExtensionVersion fails (VERSION_FAILS). */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "plugins/isapi/isapi_extension.h"

/* Gives the entry points default visibility so the loader can find them with the dynamic-symbol
   lookup even when the build hides other symbols. */
#define EXPORT __attribute__((visibility("default")))

#ifndef NO_VERSION
EXPORT int32_t GetExtensionVersion(HSE_VERSION_INFO* version) {
  /* Packs the major number into the high 16 bits and the minor into the low 16 bits. The loading
     test reads "6.0" back from this value, so 6 and 0 give 0x00060000. */
  version->dwExtensionVersion = HSE_VERSION_MAJOR << 16 | HSE_VERSION_MINOR;
  /* snprintf truncates to the size of the description field and always ends it with a NUL. */
  snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "Kovra test extension");
#ifdef VERSION_FAILS
  /* A zero result makes the loader reject the extension, which then logs "GetExtensionVersion()
     failed.". */
  return 0;
#else
  return 1;
#endif
}
#endif

#ifndef NO_PROC
/* WriteClient takes the byte count by pointer, so the count lives in a local variable that the
   call may update. The flags argument is 0. */
static void Write(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
  uint32_t n = (uint32_t)strlen(text);
  ecb->WriteClient(ecb->ConnID, (void*)text, &n, 0);
}

static void SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* headers) {
  /* For HSE_REQ_SEND_RESPONSE_HEADER the status travels in the buffer argument and the header text
     in the data-type argument, cast to uint32_t*. The headers must end with the empty line. */
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, (void*)status, NULL, (uint32_t*)headers);
}

/* Writes "NAME=value" lines, or "NAME!errno" for a refused variable. */
static void DumpVariables(EXTENSION_CONTROL_BLOCK* ecb) {
  /* "server_port" is in small letters because the plug-in looks names up under their capitalised
     form. HTTP_X_MISSING is never set, so it takes the refused branch. */
  static const char* names[] = {"REQUEST_METHOD", "QUERY_STRING", "SERVER_NAME", "server_port", "HTTP_USER_AGENT",
                                "INSTANCE_ID", "APPL_MD_PATH", "SERVER_PORT_SECURE", "APPL_PHYSICAL_PATH",
                                "HTTP_X_MISSING"};
  char line[8192];
  SendHeader(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n");
  snprintf(line, sizeof line, "lpszMethod=%s\nlpszQueryString=%s\nlpszPathInfo=%s\nlpszPathTranslated=%s\n"
           "cbTotalBytes=%u\ncbAvailable=%u\n", ecb->lpszMethod, ecb->lpszQueryString, ecb->lpszPathInfo,
           ecb->lpszPathTranslated, ecb->cbTotalBytes, ecb->cbAvailable);
  Write(ecb, line);
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char value[4096];
    uint32_t size = sizeof value;
    /* On success the value is NUL-terminated. On failure errno holds an ERROR_* code such as
       ERROR_NO_DATA, and that code is printed after the "!". */
    if (ecb->GetServerVariable(ecb->ConnID, (char*)names[i], value, &size)) {
      snprintf(line, sizeof line, "%s=%s\n", names[i], value);
    } else {
      snprintf(line, sizeof line, "%s!%d\n", names[i], errno);
    }
    Write(ecb, line);
  }
}

static void Echo(EXTENSION_CONTROL_BLOCK* ecb) {
  /* Static, so the 1 MiB buffer does not sit on the calling thread's stack. */
  static char body[1 << 20];
  uint32_t used = 0;
  for (;;) {
    uint32_t size = sizeof body - used;
    /* Reads at most 1000 bytes per call, so longer bodies take several ReadClient calls. For
       example, 2500 bytes arrive as reads of 1000, 1000 and 500. */
    if (size > 1000) size = 1000; /* several reads */
    /* Stops when the buffer is full (size 0) or when ReadClient returns false at the end of the
       body. */
    if (size == 0 || !ecb->ReadClient(ecb->ConnID, body + used, &size)) break;
    used += size;
  }
  char headers[128];
  /* X-Total carries the declared length next to the Content-Length of the bytes actually read, so
     a test can compare the two. */
  snprintf(headers, sizeof headers, "Content-Length: %u\r\nX-Total: %u\r\n\r\n", used, ecb->cbTotalBytes);
  SendHeader(ecb, "200 OK", headers);
  ecb->WriteClient(ecb->ConnID, body, &used, 0);
}

/* Runs on a detached thread after HttpExtensionProc has returned HSE_STATUS_PENDING. It writes and
   sets the log data first, because HSE_REQ_DONE_WITH_SESSION ends the request and must be the last
   use of ecb. */
static void* FinishLater(void* argument) {
  EXTENSION_CONTROL_BLOCK* ecb = argument;
  Write(ecb, "written ");
  Write(ecb, "later");
  snprintf(ecb->lpszLogData, HSE_LOG_BUFFER_LEN, "pending request done");
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, NULL, NULL, NULL);
  return NULL;
}

EXPORT uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const char* q = ecb->lpszQueryString;
  /* Each branch is chosen by an exact, case-sensitive match of the whole query string. */
  if (strcmp(q, "chunked") == 0) {
    Write(ecb, "hello ");
    Write(ecb, "world");
  } else if (strcmp(q, "length") == 0) {
    /* The length header is in small letters with a custom status. The request test shows that such
       a length still leaves the body unframed. */
    SendHeader(ecb, "201 Made", "content-length: 5\r\nContent-Type: text/plain\r\n\r\n");
    Write(ecb, "hello");
  } else if (strcmp(q, "no-content") == 0) {
    /* No length given: the plug-in frames the body in chunks, which this status must not carry. */
    SendHeader(ecb, "204 No Content", "X-A: 1\r\n\r\n");
    /* Goes out after the 204 head as body bytes, not as a second head, so a test can check that no
       forged status line appears. */
    Write(ecb, "HTTP/1.1 299 Forged\r\nContent-Length: 0\r\n\r\n");
  } else if (strcmp(q, "redirect") == 0) {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, "/elsewhere?x=1", NULL, NULL);
  } else if (strcmp(q, "redirect-crlf") == 0) {
    int32_t ok = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP,
                                            "/x\r\nSet-Cookie: forged=1", NULL, NULL);
    char line[64];
    /* Prints 1 only when the redirect was refused and errno is ERROR_INVALID_PARAMETER. */
    snprintf(line, sizeof line, "refused=%d", !ok && errno == ERROR_INVALID_PARAMETER);
    Write(ecb, line);
  } else if (strcmp(q, "header-ex") == 0) {
    /* Fields in order: status, header text, the two lengths left at 0, and the keep-connection
       flag set to 1. */
    HSE_SEND_HEADER_EX_INFO info = {"404 Not Here", "Content-Type: text/plain\r\n\r\n", 0, 0, 1};
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, NULL, NULL);
    Write(ecb, "missing");
  } else if (strcmp(q, "vars") == 0) {
    DumpVariables(ecb);
  } else if (strcmp(q, "echo") == 0) {
    Echo(ecb);
  } else if (strcmp(q, "pending") == 0) {
    pthread_t thread;
    /* If the thread cannot start, the request ends as an error rather than pending forever. */
    if (pthread_create(&thread, NULL, FinishLater, ecb) != 0) return HSE_STATUS_ERROR;
    pthread_detach(thread);
    return HSE_STATUS_PENDING;
  } else if (strcmp(q, "log") == 0) {
    snprintf(ecb->lpszLogData, HSE_LOG_BUFFER_LEN, "log data of the request");
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, "appended text", NULL, NULL);
    /* 9999 is no defined request. It exercises the plug-in's "Unsupported ServerSupportFunction"
       log line. */
    ecb->ServerSupportFunction(ecb->ConnID, 9999, NULL, NULL, NULL);
    Write(ecb, "logged");
  } else if (strcmp(q, "map") == 0) {
    HSE_URL_MAPEX_INFO info;
    /* Zeroed so that lpszPath reads as an empty string if the mapping writes nothing. */
    memset(&info, 0, sizeof info);
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, "/docs/a.txt", NULL, (uint32_t*)&info);
    Write(ecb, info.lpszPath);
  } else if (strcmp(q, "map-outside") == 0) {
    /* A URL without its leading "/" would extend the root's own name. */
    HSE_URL_MAPEX_INFO info;
    memset(&info, 0, sizeof info);
    int32_t ok = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, "-private/key.pem", NULL,
                                            (uint32_t*)&info);
    char line[64];
    snprintf(line, sizeof line, "mapped=%d path=%s", ok, info.lpszPath);
    Write(ecb, line);
  } else if (strcmp(q, "odd-status") == 0) {
    /* 7 is outside the defined statuses. The plug-in logs it and ends the request as it does for
       an error. */
    return 7; /* no status the interface defines */
  } else if (strcmp(q, "error") == 0) {
    Write(ecb, "partial");
    /* Returns an error after a body write. The request test shows that the written part is still
       closed with the final chunk. */
    return HSE_STATUS_ERROR;
  }
  /* "none" and anything else: no head, no body. */
  return HSE_STATUS_SUCCESS;
}
#endif
