// Small POSIX helpers shared by the raw load driver and the raw peer.
// Plain C++ and system calls only: these programs must measure a server or a
// client without any Qt or MCP code of their own in the way.
#ifndef PELVA_BENCH_RAWNET_H
#define PELVA_BENCH_RAWNET_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rawnet {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline long microsBetween(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

[[noreturn]] inline void die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("error: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

struct Url {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/";
    std::string hostHeader() const { return host + ':' + std::to_string(port); }
};

// Only what these programs need: http://HOST:PORT/PATH with an IPv4 literal.
inline bool parseUrl(const std::string &text, Url &url)
{
    const std::string scheme = "http://";
    if (text.compare(0, scheme.size(), scheme) != 0)
        return false;
    const std::string rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    url.path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos)
        return false;
    url.host = authority.substr(0, colon);
    if (url.host == "localhost")
        url.host = "127.0.0.1";
    url.port = std::atoi(authority.c_str() + colon + 1);
    in_addr probe {};
    return url.port > 0 && url.port < 65536 && inet_pton(AF_INET, url.host.c_str(), &probe) == 1;
}

inline sockaddr_in socketAddress(const Url &url)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(url.port));
    inet_pton(AF_INET, url.host.c_str(), &address.sin_addr);
    return address;
}

inline void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline void setNoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Non-blocking connect; the caller waits for writability. Returns -1 on an immediate failure.
inline int startConnect(const Url &url)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    setNoDelay(fd);
    const sockaddr_in address = socketAddress(url);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool connectFinished(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

inline std::string lowerAscii(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline std::string trimmed(const std::string &text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

// Percentile of sorted samples, nearest-rank.
inline long percentile(const std::vector<long> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::max<size_t>(1, std::min(rank, sorted.size()));
    return sorted[rank - 1];
}

// Deterministic printable payload of exactly `size` bytes that starts with a
// per-request tag, so an answer meant for another request never matches. After
// the tag come the letters alphabet[(index + 7 k) % 62], k = 0, 1, ...; the other
// drivers build the same text.
inline std::string payload(long index, size_t size)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // cycle[j] = alphabet[7 j % 62]; starting at 9 * start (9 = 1/7 mod 62) it runs from `start` in steps of 7.
    static std::string cycle;
    if (cycle.size() < size + 62) {
        cycle.resize(size + 62);
        for (size_t j = 0; j < cycle.size(); ++j)
            cycle[j] = alphabet[(7 * j) % 62];
    }
    std::string text = "r" + std::to_string(index) + "-";
    if (text.size() < size) {
        const size_t start = static_cast<size_t>(index) % 62;
        text.append(cycle, (9 * start) % 62, size - text.size());
    }
    text.resize(std::max<size_t>(size, 1));
    return text;
}

} // namespace rawnet

#endif
