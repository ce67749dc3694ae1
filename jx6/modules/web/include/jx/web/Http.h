#pragma once

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::web {

// HTTP/1.1 message records and the decisions every client makes about them: is the body chunked, is the
// connection kept, may a head be sent, how is a response body delimited. Plain values and pure
// functions; any thread.
//
// Header dictionaries keep each name exactly as written, ordered by that name (so "Accept" sorts before
// "accept"). A header with several values (received Set-Cookie lines, for example) holds them joined
// by "\r\n" in one value, and is written back as one line per value.
class Http {
  public:
    using Headers = jx::core::Dictionary<jx::core::String>;

    struct RequestHead {
        jx::core::String method;
        jx::core::String target;   // the request URI as written on the request line
        jx::core::String version;  // "HTTP/1.1"
        Headers headers;
    };

    struct Request : RequestHead {
        using Head = RequestHead;
        jx::core::Binary body;
    };

    struct ResponseHead {
        jx::core::String version;
        int status = -1;  // -1: no response was obtained
        jx::core::String reason;
        Headers headers;

        void reset();
    };

    // A failed response is a reset head with an empty body.
    struct Response : ResponseHead {
        using Head = ResponseHead;
        jx::core::Binary body;

        void reset();
    };

    // How a response body is delimited on the connection.
    enum class BodyKind { None, Fixed, Chunked, UntilClose, Error };
    struct Framing {
        BodyKind kind;
        int length;  // bytes of a Fixed body, else 0
    };

    Http() = delete;

    // The value of the first header, in dictionary order, whose name equals name ignoring ASCII case;
    // empty when there is none.
    static jx::core::String header(const Headers& headers, const jx::core::String& name);
    static bool hasHeader(const Headers& headers, const jx::core::String& name);

    // Transfer-Encoding mentions "chunked".
    static bool isChunked(const Headers& headers);
    // HTTP/1.0 keeps the connection only on "Connection: keep-alive"; later versions unless "close".
    // The Connection value is a list of options, each compared on its own; "close" among them wins.
    static bool isKeepAlive(const jx::core::String& version, const Headers& headers);
    // Whether the connection may carry the next request after this response: kept by its headers, and
    // its body ends before the connection does.
    static bool keepsConnection(const jx::core::String& requestMethod, const ResponseHead& head);

    // Whether a request head may be sent: a HEAD request always; others not with both Content-Length
    // and chunked coding, nor with a Content-Length that is not a decimal length.
    static bool checkRequestHead(const RequestHead& head);

    // Makes headers describe a whole body sent at once. False when they cannot (both Content-Length and
    // chunked coding, a Content-Length other than the body's length, a body above bodyLimit). Adds
    // "Content-Length" to a non-chunked, non-empty body that has none.
    static bool prepareFixedBody(Headers& headers, const jx::core::Binary& body, int bodyLimit);

    // How the body of a response to a request with this method is delimited. No body for HEAD, 1xx, 204
    // and 304; otherwise chunked coding or Content-Length, and without either the body runs until the
    // close.
    static Framing responseFraming(const jx::core::String& requestMethod, const ResponseHead& head);

    // A length or status on the wire: decimal digits only, at most 2147483647. False for anything else
    // (a sign, spaces, an empty text, a larger value), which must never be read as some other number.
    static bool readDecimal(const jx::core::String& text, int& value);

    // Host and port of an authority "host[:port]"; without a port, 443 for HTTPS and 80 otherwise.
    // False for a port that is not a number from 1 to 65535, which would otherwise reach some other port.
    static bool splitHostPort(const jx::core::String& hostPort, bool https, jx::core::String& host,
                              int& port);
};

}  // namespace jx::web
