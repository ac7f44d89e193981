// pelva-bench-peer: the trivial MCP peer in plain C++ (POSIX, no Qt, no MCP
// library) that the benchmarks measure against.
//
//   pelva-bench-peer http  --port P [--path /mcp] [--big-bytes B]
//       connection-per-request HTTP responder: the floor for the Streamable HTTP
//       servers, and the server for the clients' memory test;
//   pelva-bench-peer sse   --port P [--path /sse]
//       legacy HTTP+SSE server: a GET stream announcing "/messages", answers as
//       events, POST connections kept alive;
//   pelva-bench-peer stdio [--big-bytes B]
//       newline-delimited JSON on standard input and output.
//
// It answers initialize, ping, tools/list and tools/call (the text of the call
// back, or B bytes of text with --big-bytes). It reads JSON only as far as it
// must: the top-level members of a message, and the text argument, which it
// copies back as it arrived.
#include "allocatortuning.h"
#include "rawnet.h"

#include <csignal>
#include <map>
#include <memory>
#include <string_view>

#include <poll.h>

using namespace rawnet;

namespace {

// Filled by main and only read afterwards. A port of 0 stands for "not given" and is refused for
// http and sse; bigBytes of 0 means tools/call echoes its text.
struct Options {
    std::string mode;
    int port = 0;
    std::string path;
    size_t bigBytes = 0;
};

// ---------------------------------------------------------------- minimal JSON reading

size_t skipSpace(std::string_view s, size_t i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
    return i;
}

// End (one past) of the JSON value starting at i, or npos.
size_t valueEnd(std::string_view s, size_t i)
{
    if (i >= s.size())
        return std::string_view::npos;
    if (s[i] == '"') {
        for (size_t j = i + 1; j < s.size(); ++j) {
            // Steps over the escaped character too, so in "a\"b" the inner quote does not end the
            // string.
            if (s[j] == '\\')
                ++j;
            else if (s[j] == '"')
                return j + 1;
        }
        return std::string_view::npos;
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        for (size_t j = i; j < s.size(); ++j) {
            const char c = s[j];
            // Strings are skipped whole, so a brace or bracket inside one never changes the depth.
            // The nested call takes the string branch and recurses no further.
            if (c == '"') {
                const size_t end = valueEnd(s, j);
                if (end == std::string_view::npos)
                    return end;
                // Lands on the closing quote, because the loop's own ++j then moves past it.
                j = end - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return j + 1;
            }
        }
        return std::string_view::npos;
    }
    size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ' ' && s[j] != '\n')
        ++j;
    return j;
}

// Raw text of the member `key` of the object `s` (top level only); empty when absent.
std::string_view member(std::string_view s, std::string_view key)
{
    // The returned view points into s and is the raw text, so a string keeps its quotes and
    // escapes. Empty input also yields an empty view, which lets calls be nested without checking
    // whether the outer member exists.
    size_t i = skipSpace(s, 0);
    if (i >= s.size() || s[i] != '{')
        return {};
    ++i;
    for (;;) {
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] != '"')
            return {};
        const size_t keyEnd = valueEnd(s, i);
        if (keyEnd == std::string_view::npos)
            return {};
        // Strips the two quotes: for "id" at i = 0, keyEnd is 4 and the name is the 2 characters
        // from 1. Escapes in a key are not decoded before the comparison.
        const std::string_view name = s.substr(i + 1, keyEnd - i - 2);
        i = skipSpace(s, keyEnd);
        if (i >= s.size() || s[i] != ':')
            return {};
        i = skipSpace(s, i + 1);
        const size_t end = valueEnd(s, i);
        if (end == std::string_view::npos)
            return {};
        // The first match wins if a key is repeated, and nothing after it is examined. Other
        // values are stepped over whole, so a nested "id" is never taken for the message's own.
        if (name == key)
            return s.substr(i, end - i);
        i = skipSpace(s, end);
        if (i >= s.size() || s[i] != ',')
            return {};
        ++i;
    }
}

// The answer to one message; empty for a notification (or a response).
std::string answer(std::string_view message, const Options &o)
{
    const std::string_view id = member(message, "id");
    const std::string_view method = member(message, "method");
    if (id.empty() || method.empty())
        return {};
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    // Copied as raw JSON, so a string id keeps its quotes and a number stays a number.
    out += id;
    // The method is still raw JSON, hence the quotes inside the compared literals.
    if (method == "\"initialize\"") {
        // Echoes the version the client asked for; the fixed one serves only when the request
        // names none.
        std::string_view version = member(member(message, "params"), "protocolVersion");
        if (version.empty())
            version = "\"2025-06-18\"";
        out += ",\"result\":{\"protocolVersion\":";
        out += version;
        out += ",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"pelva-bench-peer\",\"version\":\"1\"}}}";
    } else if (method == "\"ping\"") {
        out += ",\"result\":{}}";
    } else if (method == "\"tools/list\"") {
        out += ",\"result\":{\"tools\":[{\"name\":\"echo\",\"description\":\"Returns its text.\",\"inputSchema\":"
               "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"]}}]}}";
    } else if (method == "\"tools/call\"") {
        const std::string_view params = member(message, "params");
        out += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
        if (o.bigBytes > 0) {
            // One allocation for the whole reply: the 8 spare bytes cover the two quotes and the
            // four closing characters.
            out.reserve(out.size() + o.bigBytes + 8);
            out += '"';
            out.append(o.bigBytes, 'x');
            out += '"';
        } else {
            const std::string_view text = member(member(params, "arguments"), "text");
            // An empty view means the argument is absent. An empty string arrives as two quote
            // characters, so it is not empty here and is copied like other text.
            out += text.empty() ? std::string_view("\"\"") : text;
        }
        out += "}]}}";
    } else {
        out += ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}";
    }
    return out;
}

// ---------------------------------------------------------------- stdio

int runStdio(const Options &o)
{
    // Holds bytes not yet answered. Positions before `scanned` are known to hold no newline, so a
    // long message that arrives in many chunks is not searched from its start each time.
    std::string in;
    size_t scanned = 0;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t r = read(0, chunk, sizeof chunk);
        // End of input is the normal way to stop; an unfinished last line gets no answer.
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        in.append(chunk, static_cast<size_t>(r));
        size_t consumed = 0;
        for (;;) {
            // With "abc\nde" the first search gives eol 3 and consumed 4; the next starts at 4,
            // finds nothing and sets scanned to 6. After the erase "de" remains with scanned 2.
            const size_t eol = in.find('\n', std::max(scanned, consumed));
            if (eol == std::string::npos) {
                scanned = in.size();
                break;
            }
            std::string reply = answer(std::string_view(in).substr(consumed, eol - consumed), o);
            consumed = eol + 1;
            if (reply.empty())
                continue;
            reply += '\n';
            // A pipe may take only part of a reply, so writing goes on from the first unsent byte.
            for (size_t written = 0; written < reply.size();) {
                const ssize_t w = write(1, reply.data() + written, reply.size() - written);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return 1;
                written += static_cast<size_t>(w);
            }
        }
        // Erased once per chunk rather than per line, so the offsets used in the inner loop stay
        // valid while it runs.
        in.erase(0, consumed);
        scanned = scanned >= consumed ? scanned - consumed : 0;
    }
}

// ---------------------------------------------------------------- HTTP and SSE

struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool isStream = false;
    bool closeWhenSent = false;
    size_t requestSize = 0; // bytes of `in` that the request being handled takes
};

// Each entry in extraHeaders must end with its own CRLF, since it is inserted as it stands. An
// empty contentType leaves that header out, while Content-Length is written even for an empty
// body.
std::string httpAnswer(int status, const char *reason, const std::string &contentType, const std::string &body,
                       const std::string &extraHeaders = {}, bool keepAlive = false)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + ' ' + reason + "\r\n";
    if (!contentType.empty())
        out += "Content-Type: " + contentType + "\r\n";
    out += extraHeaders;
    out += "Content-Length: " + std::to_string(body.size())
        + (keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    out += body;
    return out;
}

// Serves all connections from one thread with poll. Complete requests are parsed out of `in`,
// answered through handle, and sent at once as far as the socket allows; the loop sends the rest
// on POLLOUT. Any call that reaches flush or drop may destroy the Connection it was given, so
// callers must not touch the reference afterwards without checking that it is still in the map.
class HttpPeer
{
public:
    explicit HttpPeer(const Options &o) : o(o) {}

    int run()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        Url url;
        url.port = o.port;
        const sockaddr_in address = socketAddress(url);
        if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0 || listen(listener, 512) < 0)
            die("listen on 127.0.0.1:%d: %s", o.port, std::strerror(errno));
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({listener, POLLIN, 0});
            for (const auto &entry : connections) {
                const Connection &c = *entry.second;
                // A stream is read too, to notice its client going away.
                short events = POLLIN;
                // Asked for only while bytes are waiting: an idle socket is nearly always
                // writable, and poll would return at once every time.
                if (c.sent < c.out.size())
                    events |= POLLOUT;
                fds.push_back({c.fd, events, 0});
            }
            if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
                die("poll: %s", std::strerror(errno));
            // Accepting comes before any connection is closed in this round, so a new descriptor
            // cannot reuse a number that is still in fds.
            if (fds[0].revents & POLLIN)
                acceptAll();
            for (size_t k = 1; k < fds.size(); ++k) {
                // Looked up again by descriptor because handling an earlier entry may have closed
                // this one, as when a POST fails to write to the event stream.
                auto it = connections.find(fds[k].fd);
                if (it == connections.end() || fds[k].revents == 0)
                    continue;
                // Hang-ups and errors go through readFrom as well, where recv reports them and the
                // connection is dropped.
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) && !readFrom(*it->second))
                    continue;
                it = connections.find(fds[k].fd);
                if (it != connections.end() && (fds[k].revents & POLLOUT))
                    flush(*it->second);
            }
        }
    }

private:
    void acceptAll()
    {
        for (;;) {
            // Ends when the queue is empty, as the listener does not block. The accepted socket
            // must not block either, because readFrom reads until recv has nothing more.
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            setNoDelay(fd);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            connections[fd] = std::move(c);
        }
    }

    void drop(Connection &c)
    {
        // Copied first, since the erase destroys c. Resetting `stream` matters too: a POST indexes
        // the map with it, and a stale number would insert a null entry.
        const int fd = c.fd;
        if (stream == fd)
            stream = -1;
        close(fd);
        connections.erase(fd);
    }

    // Returns false when the connection is gone.
    bool readFrom(Connection &c)
    {
        const int fd = c.fd;
        char chunk[1 << 16];
        for (;;) {
            const ssize_t r = recv(c.fd, chunk, sizeof chunk, 0);
            if (r > 0) {
                // Bytes for a stream or a closing connection are still taken from the socket, or
                // poll would keep reporting it readable.
                if (!c.isStream && !c.closeWhenSent)
                    c.in.append(chunk, static_cast<size_t>(r));
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                drop(c);
                return false;
            }
            break;
        }
        // Several requests may follow each other on a kept-alive connection.
        for (;;) {
            // Checked before each request, so nothing is parsed after a reply that closes the
            // connection or after it has become a stream.
            if (c.isStream || c.closeWhenSent)
                return true;
            const size_t headEnd = c.in.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                return true;
            // Lowered so that the header name matches in any case; method and target are taken
            // from the original bytes below.
            const std::string head = lowerAscii(c.in.substr(0, headEnd));
            size_t length = 0;
            // The leading newline ties the match to the start of a header line, so
            // x-content-length is not mistaken for it. The pattern is 16 characters long, which is
            // the offset to the value; without the header the body counts as empty.
            const size_t lengthAt = head.find("\ncontent-length:");
            if (lengthAt != std::string::npos)
                length = std::strtoul(head.c_str() + lengthAt + 16, nullptr, 10);
            // Waits for the whole body: a head of 100 bytes with length 50 needs 154 bytes, the 4
            // being the blank line's CRLF pairs.
            if (c.in.size() < headEnd + 4 + length)
                return true;
            const size_t space = c.in.find(' ');
            const std::string method = c.in.substr(0, space);
            const size_t space2 = c.in.find(' ', space + 1);
            // For "POST /mcp HTTP/1.1" the spaces are at 4 and 9, giving the 4 characters from 5.
            // Method and target are copies, but body is a view into c.in and ends with any change
            // to it.
            const std::string target = c.in.substr(space + 1, space2 - space - 1);
            const std::string_view body = std::string_view(c.in).substr(headEnd + 4, length);
            c.requestSize = headEnd + 4 + length;
            handle(c, method, target, body);
            // Tests the saved descriptor, because handle may have destroyed c.
            if (connections.count(fd) == 0)
                return false;
        }
    }

    void handle(Connection &c, const std::string &method, const std::string &target, std::string_view body)
    {
        // Drops the query, so the announced /messages?sessionId=1 is matched as /messages.
        const std::string path = target.substr(0, target.find('?'));
        if (o.mode == "sse") {
            if (method == "GET" && path == o.path) {
                // There is one event stream at a time: a new GET closes the previous one and takes
                // its place.
                if (stream >= 0) {
                    auto old = connections.find(stream);
                    if (old != connections.end())
                        drop(*old->second);
                }
                c.isStream = true;
                stream = c.fd;
                c.in.clear();
                // Sent without a Content-Length because the stream has no fixed end. The endpoint
                // event tells the client where to POST.
                c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                        "Connection: keep-alive\r\n\r\nevent: endpoint\ndata: /messages?sessionId=1\n\n";
                flush(c);
                return;
            }
            if (method == "POST" && path == "/messages") {
                // Kept alive, as HTTP+SSE servers commonly do, so that clients may reuse the connection.
                const std::string reply = answer(body, o);
                c.in.erase(0, c.requestSize);
                // Appended rather than assigned, since an earlier response on this connection may
                // not be fully sent.
                c.out += httpAnswer(202, "Accepted", "text/plain", "Accepted", {}, true);
                flush(c);
                // The result travels on the stream and not in the POST response. With no stream
                // open it is discarded, though the POST has already been accepted.
                if (!reply.empty() && stream >= 0) {
                    Connection &s = *connections[stream];
                    s.out += "event: message\ndata: " + reply + "\n\n";
                    flush(s);
                }
                return;
            }
            respond(c, httpAnswer(404, "Not Found", {}, {}));
            return;
        }
        if (path != o.path) {
            respond(c, httpAnswer(404, "Not Found", {}, {}));
        } else if (method == "POST") {
            const std::string reply = answer(body, o);
            if (reply.empty()) {
                respond(c, httpAnswer(202, "Accepted", {}, {}));
            } else {
                // Read before respond is called, because respond clears the buffer that body
                // points into.
                const bool initialize = member(body, "method") == "\"initialize\"";
                respond(c, httpAnswer(200, "OK", "application/json", reply,
                                      initialize ? "Mcp-Session-Id: bench-session\r\n" : ""));
            }
        } else if (method == "DELETE") {
            respond(c, httpAnswer(200, "OK", {}, {}));
        } else {
            respond(c, httpAnswer(405, "Method Not Allowed", {}, {}, "Allow: POST, DELETE\r\n"));
        }
    }

    // Sends the last response on a connection. Input is released first, so a large request does
    // not stay in memory while the reply drains; c may be gone on return.
    void respond(Connection &c, std::string bytes)
    {
        c.in.clear();
        c.in.shrink_to_fit();
        c.out = std::move(bytes);
        c.sent = 0;
        c.closeWhenSent = true;
        flush(c);
    }

    // Sends as much as the socket accepts. On a full buffer it returns with `sent` marking the
    // place, and run calls it again on POLLOUT; on other errors it drops the connection.
    void flush(Connection &c)
    {
        while (c.sent < c.out.size()) {
            // MSG_NOSIGNAL makes a closed peer show up as an error return instead of SIGPIPE.
            const ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (w > 0) {
                c.sent += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            drop(c);
            return;
        }
        if (c.closeWhenSent) {
            drop(c);
            return;
        }
        // Reached only when everything is sent and the connection stays open; both are reset
        // together so that `sent` never exceeds the size of `out`.
        c.out.clear();
        c.sent = 0;
    }

    // A reference, so the Options object must outlive the peer; main keeps both until run ends.
    const Options &o;
    int listener = -1;
    // Descriptor of the open event stream, or -1. While set, it is a key in `connections`.
    int stream = -1;
    std::map<int, std::unique_ptr<Connection>> connections;
};

// Exits with 2 for a bad command line, whereas die exits with 1 for a failure at run time.
[[noreturn]] void usage()
{
    std::fputs("usage: pelva-bench-peer http|sse --port P [--path PATH] [--big-bytes B]\n"
               "       pelva-bench-peer stdio [--big-bytes B]\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    AllocatorTuning::apply();
    if (argc < 2)
        usage();
    Options o;
    o.mode = argv[1];
    // Default by mode, set before the options are read so that --path can replace it.
    o.path = o.mode == "sse" ? "/sse" : "/mcp";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a last argument without one is an error.
        if (i + 1 >= argc)
            usage();
        if (arg == "--port")
            o.port = std::atoi(argv[++i]);
        else if (arg == "--path")
            o.path = argv[++i];
        else if (arg == "--big-bytes")
            o.bigBytes = std::strtoul(argv[++i], nullptr, 10);
        else
            usage();
    }
    // With the signal ignored, writing to a closed standard output fails with an error that
    // runStdio turns into exit status 1.
    std::signal(SIGPIPE, SIG_IGN);
    if (o.mode == "stdio")
        return runStdio(o);
    // Also catches a --port value that is not a number, which atoi turns into 0. The stdio mode
    // has returned by now and needs no port.
    if ((o.mode != "http" && o.mode != "sse") || o.port <= 0)
        usage();
    HttpPeer peer(o);
    return peer.run();
}
