/*
 * The ISAPI extension interface as Kovra_ISAPI offers it to extensions.
 *
 * An extension is a shared object exporting, with C linkage and default visibility,
 *   int32_t  GetExtensionVersion(HSE_VERSION_INFO* version);
 *   uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
 * GetExtensionVersion is called once when the worker starts; an extension that returns 0 (FALSE) is
 * unloaded again. HttpExtensionProc is called once per request on a plug-in thread of the worker.
 *
 * Texts are NUL-terminated UTF-8. The callbacks take the control block's ConnID as their first
 * argument and answer 1 (TRUE) or 0 (FALSE); on FALSE, errno holds the reason (the ERROR_ names
 * below, or EPIPE when the client can no longer be written to). One head goes out per request: a
 * second head request, a status or redirect URL holding CR or LF are refused. A request that ends
 * without any head is answered with a 500 page; a HEAD request never gets body bytes. A request answered with HSE_STATUS_PENDING stays open until the extension calls
 * ServerSupportFunction with HSE_REQ_DONE_WITH_SESSION, which it may do from any thread; the
 * control block and ConnID must not be used after that call.
 */
#ifndef KOVRA_ISAPI_EXTENSION_H
#define KOVRA_ISAPI_EXTENSION_H

#include <errno.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSE_VERSION_MAJOR 6
#define HSE_VERSION_MINOR 0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_MAX_PATH 260

/* Results of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* Request codes of ServerSupportFunction. */
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1 /* buffer: the URL; sends "302 Found" with Location */
#define HSE_REQ_SEND_URL 2               /* as HSE_REQ_SEND_URL_REDIRECT_RESP */
#define HSE_REQ_SEND_RESPONSE_HEADER 3   /* buffer: status text ("200 OK"); data type: (char*) header lines */
#define HSE_REQ_DONE_WITH_SESSION 4      /* ends a pending request */
#define HSE_APPEND_LOG_PARAMETER 1003    /* buffer: a text for the server's error log */
#define HSE_REQ_MAP_URL_TO_PATH_EX 1012  /* buffer: URL; data type: (HSE_URL_MAPEX_INFO*) receives the path */
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016 /* buffer: HSE_SEND_HEADER_EX_INFO* */

/* errno values of callbacks that answer FALSE. */
#define ERROR_INSUFFICIENT_BUFFER ENOBUFS /* GetServerVariable: *size holds the size needed */
#define ERROR_NO_DATA ENODATA             /* GetServerVariable: the variable is empty or unknown */
#define ERROR_INVALID_PARAMETER EINVAL    /* a refused argument, or a request that has ended */

typedef void* HCONN;

typedef struct HSE_VERSION_INFO {
  uint32_t dwExtensionVersion; /* major << 16 | minor */
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct HSE_SEND_HEADER_EX_INFO {
  const char* pszStatus; /* "200 OK"; NULL or "" for the default */
  const char* pszHeader; /* header lines, each ending with CR LF, usually closed by a blank line */
  uint32_t cchStatus;    /* not used: the texts are read up to their NUL */
  uint32_t cchHeader;
  int32_t fKeepConn;
} HSE_SEND_HEADER_EX_INFO;

typedef struct HSE_URL_MAPEX_INFO {
  char lpszPath[HSE_MAX_PATH]; /* receives the physical path; "" when it does not fit */
  uint32_t dwFlags;
  uint32_t cchMatchingPath;
  uint32_t cchMatchingURL;
  uint32_t dwReserved1;
  uint32_t dwReserved2;
} HSE_URL_MAPEX_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

struct EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;           /* sizeof(EXTENSION_CONTROL_BLOCK) */
  uint32_t dwVersion;        /* HSE_VERSION_MAJOR << 16 | HSE_VERSION_MINOR */
  HCONN ConnID;              /* first argument of every callback */
  uint32_t dwHttpStatusCode; /* 200 */
  char lpszLogData[HSE_LOG_BUFFER_LEN]; /* a text written here goes to the error log at the end */
  char* lpszMethod;
  char* lpszQueryString;
  char* lpszPathInfo;       /* the requested file below the document root, beginning with "/" */
  char* lpszPathTranslated; /* the requested file's physical path */
  uint32_t cbTotalBytes;    /* the request body's length, at most 2147483647 */
  uint32_t cbAvailable;     /* always 0: the body is read with ReadClient */
  uint8_t* lpbData;         /* always NULL */
  char* lpszContentType;

  /* Copies the variable and its NUL into buffer when *size bytes hold it; *size := length + 1. */
  int32_t (*GetServerVariable)(HCONN conn_id, char* name, void* buffer, uint32_t* size);
  /* Sends *bytes bytes of body; the first write without a head sends a chunked text/html head. */
  int32_t (*WriteClient)(HCONN conn_id, void* buffer, uint32_t* bytes, uint32_t reserved);
  /* Reads up to *size bytes of the request body; *size := the count read. FALSE at the end. */
  int32_t (*ReadClient)(HCONN conn_id, void* buffer, uint32_t* size);
  int32_t (*ServerSupportFunction)(HCONN conn_id, uint32_t request, void* buffer, uint32_t* size,
                                   uint32_t* data_type);
};

typedef int32_t (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* version);
typedef uint32_t (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* ecb);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_ISAPI_EXTENSION_H */
