// IdHTTPServer: the HTTP server component as the gateway uses it.
//
// Include this header for TIdHTTPServer, TIdContext, the request and response records and
// the engine's exceptions. Threads and ownership: see IdCustomHTTPServer.h and
// IdTCPServer.h.
#ifndef GW_HTTP_IDHTTPSERVER_H_
#define GW_HTTP_IDHTTPSERVER_H_

#include "http/IdCustomHTTPServer.h"

#endif  // GW_HTTP_IDHTTPSERVER_H_
