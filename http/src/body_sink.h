// http::BodySink: where a request's body goes as it arrives, for a listener that keeps large
// bodies out of memory (an object upload written to a file as it comes, say). A listener hands
// one to the request reader in its HeadVerdict; the reader then passes every body byte to it, in
// order, instead of gathering them in Request::body. Caps, deadlines and framing are the reader's
// as for any body.
#pragma once

#include <string_view>

namespace tavri::http {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next bytes of the body. Never fails the request: a sink that cannot keep bytes (a
    // full disk) remembers why and drops the rest, so the listener answers with the cause once
    // the whole request has been read.
    virtual void write(std::string_view bytes) = 0;
};

}  // namespace tavri::http
