#pragma once

#include "Foundation/Error.h"

#include <string>

namespace hushnote {

// A libcurl transfer that produced no HTTP response (refused connection, time-out, reset).
// Domain "curl", code = the CURLcode.
class HttpTransportError : public Error {
public:
    HttpTransportError(int curlCode, std::string message, bool firstByteTimedOut = false)
        : curlCode_(curlCode)
        , message_(std::move(message))
        , firstByteTimedOut_(firstByteTimedOut)
    {
    }

    // True when the time-out that fired was the wait for the body's first byte.
    bool firstByteTimedOut() const { return firstByteTimedOut_; }
    // True for either time-out.
    bool timedOut() const { return curlCode_ == 28; }

    std::string description() const override { return message_; }
    std::string typeName() const override { return "HushnoteCore.HttpTransportError"; }
    std::string domain() const override { return "curl"; }
    int code() const override { return curlCode_; }

private:
    int curlCode_;
    std::string message_;
    bool firstByteTimedOut_;
};

} // namespace hushnote
