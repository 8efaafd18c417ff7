#include "constants/CurlReply.h"

#include "constants/ServiceConstants.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading decimal digits of a short text, or 0 when it starts with none.
int LeadingNumber(const std::string& text) {
    int value = 0;
    for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A whole text of one to nine decimal digits, or -1.
int WholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 9) {
        return -1;
    }
    for (char c : text) {
        if (!IsDigit(c)) {
            return -1;
        }
    }
    return LeadingNumber(text);
}

}  // namespace

std::string CurlWriteOutText() {
    return " " + kHttpCode + ":%{" + kHttpCode + "}";
}

std::string CurlConfigQuote(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        switch (c) {
            case '\\':
                quoted += "\\\\";
                break;
            case '"':
                quoted += "\\\"";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\v':
                quoted += "\\v";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

CurlReply SplitCurlReply(std::string output) {
    CurlReply reply;
    size_t cut = std::string::npos;
    const size_t marker = output.rfind(kHttpCode);
    if (marker != std::string::npos) {
        const size_t colon = output.find(':', marker + kHttpCode.size());
        if (colon != std::string::npos) {
            reply.httpStatus = LeadingNumber(output.substr(colon + 1, 3));
        }
        // The trailer starts with the blank that the write-out text puts in
        // front of the marker; it is not part of the body.
        cut = marker;
        if (cut > 0 && output[cut - 1] == ' ') {
            --cut;
        }
    }

    if (reply.httpStatus == 0) {
        const size_t word = output.find(kCurl);
        if (word != std::string::npos) {
            reply.errorText = output.substr(word);
            const size_t open = reply.errorText.find('(');
            const size_t close =
                open == std::string::npos ? std::string::npos : reply.errorText.find(')', open);
            if (close != std::string::npos) {
                // Anything but a plain number between the parentheses is not
                // an error number.
                reply.curlError = WholeNumber(reply.errorText.substr(open + 1, close - open - 1));
            }
        }
    }
    // A body may be many megabytes: cut in place, never copied.
    if (cut != std::string::npos)
        output.erase(cut);
    reply.body = std::move(output);
    return reply;
}
