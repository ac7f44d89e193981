// HTTP/1.1 response reading for the raw driver: a streaming parser that knows
// Content-Length, chunked bodies and bodies ended by the connection closing.
#ifndef PELVA_BENCH_RAWHTTP_H
#define PELVA_BENCH_RAWHTTP_H

#include "rawnet.h"

#include <string>
#include <utility>
#include <vector>

namespace rawnet {

// Undoes chunked transfer coding. The state lives across calls, so the input may be cut at any
// byte. For "5", CR LF, "hello", CR LF, "0", CR LF it goes through SizeLine, Data, DataEnd and
// SizeLine to Done, having added "hello" to the output.
class ChunkDecoder
{
public:
    // Appends the decoded bytes of `data` to `out`; returns false on a malformed size line.
    bool feed(const char *data, size_t size, std::string &out)
    {
        size_t i = 0;
        // Stops at Done: whatever follows the zero size line, such as trailers and the closing
        // blank line, is left unread.
        while (i < size && state != State::Done) {
            switch (state) {
            case State::SizeLine: {
                const char c = data[i++];
                if (c != '\n') {
                    line.push_back(c);
                    // Bounds the memory spent on a peer that never ends its size line.
                    if (line.size() > 1024)
                        return false;
                    break;
                }
                char *end = nullptr;
                // Hexadecimal, and conversion stops at the first other character, so the CR and a
                // chunk extension are ignored: "1a;x=1" means 26 bytes.
                const unsigned long long chunk = std::strtoull(line.c_str(), &end, 16);
                if (end == line.c_str())
                    return false;
                line.clear();
                remaining = chunk;
                state = chunk == 0 ? State::Done : State::Data;
                break;
            }
            case State::Data: {
                // Takes what is there, up to the end of the chunk: with 10 bytes remaining and 4
                // at hand, 4 are copied and 6 stay open for the next call.
                const size_t take = static_cast<size_t>(std::min<unsigned long long>(remaining, size - i));
                out.append(data + i, take);
                i += take;
                remaining -= take;
                if (remaining == 0)
                    state = State::DataEnd;
                break;
            }
            case State::DataEnd:
                // Passes over the CR behind the chunk's data and goes on at the LF.
                if (data[i++] == '\n')
                    state = State::SizeLine;
                break;
            case State::Done:
                break;
            }
        }
        return true;
    }
    bool done() const { return state == State::Done; }

private:
    enum class State { SizeLine, Data, DataEnd, Done };
    State state = State::SizeLine;
    std::string line;
    unsigned long long remaining = 0;
};

// One response, built up from pieces of any size through feed(). After the connection has closed
// the reader must call finish(), because a body without a length has no other end. Once malformed
// is set, further input is ignored.
struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool headDone = false;
    bool done = false;
    bool malformed = false;

    std::string header(const std::string &lowerName) const
    {
        // The name must be given in lower case, as parseHead() stores it. The first match counts,
        // and an absent header looks the same as an empty one.
        for (const auto &h : headers)
            if (h.first == lowerName)
                return h.second;
        return {};
    }

    void feed(const char *data, size_t size)
    {
        if (done || malformed)
            return;
        if (!headDone) {
            const size_t before = pending.size();
            pending.append(data, size);
            // The blank line may be split between two reads, so the search starts three bytes
            // before the new data: with 100 bytes held, at offset 97. Starting at 0 would scan a
            // long head again and again.
            const size_t from = before >= 3 ? before - 3 : 0;
            const size_t end = pending.find("\r\n\r\n", from);
            if (end == std::string::npos)
                return;
            parseHead(pending.substr(0, end));
            headDone = true;
            const std::string rest = pending.substr(end + 4);
            pending.clear();
            pending.shrink_to_fit();
            // Called even when nothing follows the head: that is how a response with
            // Content-Length 0 becomes done at once.
            feedBody(rest.data(), rest.size());
            return;
        }
        feedBody(data, size);
    }

    // The peer closed the connection: a body without length ends here.
    void finish()
    {
        // An early close under chunked coding or a known length does not set done, so the caller
        // can tell a cut answer from a complete one.
        if (headDone && !chunked && contentLength < 0)
            done = true;
    }

    // The data of every event of an event-stream body, joined; the body itself otherwise.
    std::string messages() const
    {
        if (header("content-type").find("text/event-stream") == std::string::npos)
            return body;
        std::string joined;
        size_t pos = 0;
        while (pos < body.size()) {
            size_t eol = body.find('\n', pos);
            if (eol == std::string::npos)
                eol = body.size();
            std::string line = body.substr(pos, eol - pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Other fields, such as event and id, and comment lines are dropped. One space after
            // the colon belongs to the syntax: "data: {}" yields "{}".
            if (line.compare(0, 5, "data:") == 0) {
                size_t start = 5;
                if (line.size() > 5 && line[5] == ' ')
                    start = 6;
                joined.append(line, start, std::string::npos);
                joined.push_back('\n');
            }
            pos = eol + 1;
        }
        return joined;
    }

private:
    void parseHead(const std::string &head)
    {
        size_t pos = 0;
        bool first = true;
        // The head was cut off before its final blank line, so its last line has no LF; it is
        // taken up to the end, and the position then passes the size and ends the loop.
        while (pos <= head.size()) {
            size_t eol = head.find('\n', pos);
            if (eol == std::string::npos)
                eol = head.size();
            const std::string line = trimmed(head.substr(pos, eol - pos));
            pos = eol + 1;
            if (first) {
                first = false;
                const size_t space = line.find(' ');
                if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) {
                    malformed = true;
                    return;
                }
                // The number after the first space: "HTTP/1.1 200 OK" gives 200.
                status = std::atoi(line.c_str() + space + 1);
                continue;
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                continue;
            headers.emplace_back(lowerAscii(trimmed(line.substr(0, colon))), trimmed(line.substr(colon + 1)));
        }
        const std::string length = header("content-length");
        if (!length.empty())
            contentLength = std::atol(length.c_str());
        chunked = lowerAscii(header("transfer-encoding")).find("chunked") != std::string::npos;
        // These statuses have no body by definition. Without this the response would count as open
        // until the connection closes.
        if (!chunked && contentLength < 0 && (status == 204 || status == 304 || (status >= 100 && status < 200)))
            contentLength = 0;
    }

    // Chunked coding is tested first and so wins over a Content-Length sent along with it.
    void feedBody(const char *data, size_t size)
    {
        if (chunked) {
            if (!chunks.feed(data, size, body))
                malformed = true;
            done = chunks.done();
            return;
        }
        if (contentLength >= 0) {
            // Bytes beyond the announced length are dropped: with 10 announced and 8 held, 2 of 5
            // new bytes are taken. The subtraction cannot wrap, since a full body sets done and
            // feed() then returns early.
            const size_t want = static_cast<size_t>(contentLength) - body.size();
            body.append(data, std::min(size, want));
            done = body.size() >= static_cast<size_t>(contentLength);
            return;
        }
        // Neither chunked nor counted: the body grows until finish() marks it done.
        body.append(data, size);
    }

    std::string pending;
    // -1 means that the head gave no length.
    long contentLength = -1;
    bool chunked = false;
    ChunkDecoder chunks;
};

// Builds a complete request for one connection; "Connection: close" asks the server to end it
// after the answer. An empty session id or version leaves its header out.
inline std::string httpPost(const Url &url, const std::string &body, const std::string &sessionId,
                            const std::string &protocolVersion, const std::string &moreHeaders = {})
{
    std::string request;
    request.reserve(body.size() + 400);
    request += "POST " + url.path + " HTTP/1.1\r\nHost: " + url.hostHeader()
        + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (!sessionId.empty())
        request += "Mcp-Session-Id: " + sessionId + "\r\n";
    if (!protocolVersion.empty())
        request += "MCP-Protocol-Version: " + protocolVersion + "\r\n";
    request += moreHeaders; // complete lines, each ending in CR LF
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;
    return request;
}

// True when `text` holds the member "id" with exactly this number.
inline bool hasId(const std::string &text, long id)
{
    // Looks for the compact form, with no space after the colon.
    const std::string needle = "\"id\":" + std::to_string(id);
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        const size_t after = pos + needle.size();
        // A further digit means a longer number: looking for 1 must pass over "id":12 and go on
        // searching. A decimal point is refused below, so 1.5 does not count as 1 either.
        if (after < text.size() && text[after] >= '0' && text[after] <= '9') {
            pos = after;
            continue;
        }
        return after >= text.size() || text[after] != '.';
    }
    return false;
}

// The answer to an echo call: the right id, a result, and the text unchanged.
inline bool isEchoAnswer(const std::string &text, long id, const std::string &payload)
{
    if (!hasId(text, id) || text.find("\"result\"") == std::string::npos || text.find("\"error\"") != std::string::npos)
        return false;
    // The text must come back byte for byte, so it may not hold characters that JSON would escape.
    const std::string quoted = "\"text\":\"" + payload + '"';
    return text.find(quoted) != std::string::npos;
}

// A search in the text rather than a JSON parse, which keeps the driver's own share of the
// measured time small.
inline bool isResultFor(const std::string &text, long id)
{
    return hasId(text, id) && text.find("\"result\"") != std::string::npos && text.find("\"error\"") == std::string::npos;
}

} // namespace rawnet

#endif
