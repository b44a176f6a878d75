/*
 * Builds the whole message once, in describe(), and passes it to the base error; the code is kept
 * beside it, so callers can branch on code() instead of comparing text.
 */
#pragma once
// The error of a URL load, with the few codes the update checks and the self-update tell apart.
#include <string>

#include "Support/Error.hpp"

namespace mirat {

class URLError : public support::Error {
public:
    enum class Code {
        unknown,
        badURL,
        timedOut,
        cannotConnectToHost,
        badServerResponse,
        cannotParseResponse,
        userAuthenticationRequired,
    };

    // describe() has to be static: it runs before the base and code_ exist.
    explicit URLError(Code code, const std::string& detail = {})
        : support::Error(describe(code, detail)), code_(code) {}

    Code code() const { return code_; }

    static std::string describe(Code code, const std::string& detail) {
        std::string text;
        // Without a default label the compiler can warn about a new code that has no text here.
        switch (code) {
            case Code::unknown: text = "An unknown error occurred."; break;
            case Code::badURL: text = "The URL is not valid."; break;
            case Code::timedOut: text = "The request timed out."; break;
            case Code::cannotConnectToHost: text = "Could not connect to the server."; break;
            case Code::badServerResponse: text = "The server returned a bad response."; break;
            case Code::cannotParseResponse: text = "The server's response could not be read."; break;
            case Code::userAuthenticationRequired: text = "The server requires authentication."; break;
        }
        // timedOut with the detail "30 s" gives "The request timed out. (30 s)".
        if (!detail.empty()) text += " (" + detail + ")";
        return text;
    }

private:
    Code code_;
};

}  // namespace mirat
