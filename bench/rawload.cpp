// pelva-bench-raw: load driver for MCP servers in plain C++ (POSIX sockets and
// pipes, no Qt, no MCP library), so a server is measured without any client
// library in the way. Every answer is checked; a wrong or missing answer ends
// the run with a non-zero exit status.
//
//   pelva-bench-raw http   --url URL [--n N] [--size B] [--concurrency C | --sessions S] [--warmup W]
//                          [--stateless VERSION] [-- SERVER...]
//   pelva-bench-raw stdio  [--n N] [--size B] [--warmup W] -- SERVER...
//   pelva-bench-raw events --url URL [--count M] [--notify-args JSON] [-- SERVER...]
//   pelva-bench-raw big    --url URL | --stdio  --bytes B [--echo] -- SERVER...
//   pelva-bench-raw timely --url URL | --stdio  [--count K] [--block-ms B] -- SERVER...
//
// With a SERVER command the driver starts the server itself, waits for its
// port, and reports the server's peak resident memory (wait4) when it is done.
// Results go to standard output as one "RESULT key=value ..." line.
//
// --stateless VERSION: the calls of the stateless revision (no initialize, no
// session): each request carries the version and the client capabilities in
// params._meta and the headers MCP-Protocol-Version, Mcp-Method and Mcp-Name.
#include "allocatortuning.h"
#include "rawhttp.h"
#include "rawnet.h"

#include <csignal>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>

using namespace rawnet;

namespace {

// Settings for all modes in one place; a mode reads the ones it needs. The values here apply where
// the command line says nothing.
struct Options {
    std::string mode;
    Url url;
    bool haveUrl = false;
    bool stdio = false;
    long n = 1000;
    size_t size = 100;
    // Connections in flight at once in http mode. With several sessions parseOptions() sets it to
    // their number.
    int concurrency = 1;
    int sessions = 1;
    long warmup = 100;
    // Seconds. In http mode this bounds a whole batch of calls, in stdio mode the writing and the
    // reading of a single call.
    double timeout = 120;
    // The number of notifications in events mode, but the number of rounds in timely mode.
    long count = 10000;
    long blockMs = 200;
    std::string notifyTool = "notify";
    // The marker %N is replaced by the count, so a count of 10000 sends {"count":10000}.
    std::string notifyArgs = "{\"count\":%N}";
    size_t bytes = 0;
    bool echo = false;
    std::string protocolVersion = "2025-06-18";
    std::string stateless; // the stateless revision's version, or empty for sessions
    // Takes the server's standard error. When empty, the server shares the driver's.
    std::string serverLog;
    std::vector<std::string> command;
};

// A value of -1 means no process or no pipe. A server reached over HTTP has a pid but no pipes.
struct Child {
    pid_t pid = -1;
    int input = -1;  // the child's standard input, our write end
    int output = -1; // the child's standard output, our read end
};

// Global so that the exit handler, which gets no arguments, can find it. The pid stays -1 when the
// user runs the server himself, and the CPU and fault readings are then 0.
Child child;

// Takes the server down when the driver exits in the middle of a run. The negative pid addresses
// the whole process group that spawn() set up. After a normal run reap() has reset the child and
// nothing is left to do.
void killChildAtExit()
{
    if (child.pid > 0) {
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
}

// Forks and runs the command, which must not be empty. With pipes the caller gets the server's
// standard input and output; without them both are tied to /dev/null.
Child spawn(const std::vector<std::string> &command, bool pipes, const std::string &logPath)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the server from inheriting the original pipe ends. The copies that
    // dup2() makes on 0 and 1 do not carry the flag and survive. A leftover write end in the
    // server would keep it from seeing the end of its own input.
    if (pipes && (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0))
        die("pipe: %s", std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", std::strerror(errno));
    if (pid == 0) {
        // Its own process group: a server started through a wrapper (time, perf) ends with it.
        setpgid(0, 0);
        if (pipes) {
            dup2(in[0], 0);
            dup2(out[1], 1);
        } else {
            // Keeps the server's output away from the driver's standard output, where the result
            // line goes.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
        }
        if (!logPath.empty()) {
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            // If the log cannot be opened, standard error stays where it was and the server runs
            // all the same.
            if (log >= 0)
                dup2(log, 2);
        }
        std::vector<char *> argv;
        for (const std::string &arg : command)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        // Not exit(): this is a copy of the driver, and exit() would run its exit handlers and
        // flush its copied output buffers. The shell also uses 127 for a command that could not be
        // run.
        _exit(127);
    }
    Child result;
    result.pid = pid;
    if (pipes) {
        // The parent gives up the server's ends. If it kept the write end of the output pipe, it
        // would see no end of file after the server is gone.
        close(in[0]);
        close(out[1]);
        result.input = in[1];
        result.output = out[0];
        // Non-blocking, so that LineChannel can switch between writing and reading instead of
        // getting stuck in one of them.
        setNonBlocking(result.input);
        setNonBlocking(result.output);
    }
    return result;
}

// Looks for the exit every 5 ms until the time is up, and at least once even for a time of zero.
// The status and the usage are meaningful when it returns true.
bool waitExit(pid_t pid, double seconds, int &status, rusage &usage)
{
    const Clock::time_point start = Clock::now();
    do {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            return true;
        if (done < 0)
            return false;
        usleep(5000);
    } while (secondsSince(start) < seconds);
    return false;
}

// CPU time of the last child reaped, in seconds.
double childUserSeconds = 0;
double childSystemSeconds = 0;

// Ends the child (closing its input first when it reads one) and returns its peak resident set in KiB.
long reap(Child &c)
{
    // No server of our own: nothing to end, and a peak of 0 is reported.
    if (c.pid <= 0)
        return 0;
    int status = 0;
    rusage usage {};
    bool exited = false;
    if (c.input >= 0) {
        // A stdio server is expected to leave when its input ends. It has 3 seconds for that, then
        // 3 more after SIGTERM, before SIGKILL follows; a stubborn one thus delays the result by
        // about 6 seconds.
        close(c.input);
        c.input = -1;
        exited = waitExit(c.pid, 3, status, usage);
    }
    if (!exited) {
        kill(-c.pid, SIGTERM);
        exited = waitExit(c.pid, 3, status, usage);
    }
    if (!exited) {
        kill(-c.pid, SIGKILL);
        // May block without a limit of its own, since SIGKILL cannot be caught or ignored.
        wait4(c.pid, &status, 0, &usage);
    }
    // Whatever the child left behind in its group goes too.
    kill(-c.pid, SIGKILL);
    if (c.output >= 0)
        close(c.output);
    // Forgets the pid, so that the exit handler does not signal a number the system may have given
    // to another process.
    c = Child();
    // These figures cover the server's whole life, start-up and warm-up included, unlike the
    // per-call CPU figure taken around the measured phase.
    childUserSeconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    childSystemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    return usage.ru_maxrss;
}

// CPU time the process has used so far, all its threads, in nanoseconds (0 when unknown).
// Read around a measured phase, it leaves out start-up and warm-up, and unlike the
// wall clock it hardly depends on what else the machine is running.
long long processCpuNanos(pid_t pid)
{
    if (pid <= 0)
        return 0;
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return 0;
    while (const dirent *entry = readdir(dir)) {
        // Leaves out "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.')
            continue;
        FILE *file = std::fopen((tasks + '/' + entry->d_name + "/schedstat").c_str(), "r");
        // The thread may have ended since the directory was read; the others are still counted.
        if (!file)
            continue;
        long long onCpu = 0;
        // The first field is the time the thread has spent on a CPU, in nanoseconds.
        if (std::fscanf(file, "%lld", &onCpu) == 1)
            total += onCpu;
        std::fclose(file);
    }
    closedir(dir);
    return total;
}

// Minor page faults of the process so far (0 when unknown): with an allocator that hands
// memory back after every message, each message faults its buffers in again.
long long processMinorFaults(pid_t pid)
{
    if (pid <= 0)
        return 0;
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The fields after the command name, which may hold spaces, start after its ')'.
    const char *rest = read ? std::strrchr(line, ')') : nullptr;
    long long faults = 0;
    // Behind the name come the state, five signed numbers and the flags, all skipped, and then the
    // minor faults. From "12 (my srv) S 1 12 12 0 -1 4194304 345" this reads 345.
    if (!rest || std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %lld", &faults) != 1)
        return 0;
    return faults;
}

// Finds out without blocking whether the server has already ended, so that waiting for its port
// stops at once with the reason.
void checkChildAlive()
{
    if (child.pid <= 0)
        return;
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        // The process has been reaped here, so the pid is cleared before die() and the exit
        // handler leaves it alone.
        child.pid = -1;
        // A death by signal is shown the way a shell does it: 128 plus the signal, so SIGKILL (9)
        // appears as 137.
        die("the server exited early (status %d)", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

// Tests for a listener by connecting and closing again; no request is sent.
bool portAnswers(const Url &url)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = socketAddress(url);
    const bool answers = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// Starts the server on a port nobody else serves, so the run never measures a stranger.
void spawnServer(const Options &o)
{
    if (portAnswers(o.url))
        die("port %d is already in use", o.url.port);
    child = spawn(o.command, false, o.serverLog);
}

void waitForPort(const Url &url, double seconds)
{
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        // Comes before the probe, so a server that crashed on start is reported right away and not
        // after the full wait.
        checkChildAlive();
        if (portAnswers(url))
            return;
        usleep(20000);
    }
    die("the server did not listen on port %d within %.0f s", url.port, seconds);
}

// ---------------------------------------------------------------- one exchange

// One request on its own connection, written and read concurrently, bounded in time.
HttpResponse exchange(const Url &url, const std::string &request, double timeout)
{
    const Clock::time_point start = Clock::now();
    const int fd = startConnect(url);
    if (fd < 0)
        die("connect: %s", std::strerror(errno));
    HttpResponse response;
    size_t written = 0;
    bool connected = false;
    bool eof = false;
    std::vector<char> buffer(1 << 16);
    while (!eof) {
        if (secondsSince(start) > timeout)
            die("no complete answer within %.0f s (got %zu body bytes)", timeout, response.body.size());
        pollfd p {fd, POLLIN, 0};
        // Writability is asked for only while something is left to send. A connected socket is
        // writable nearly all the time, and poll() would then return at once and the loop would
        // spin.
        if (written < request.size())
            p.events |= POLLOUT;
        // Wakes at least every 100 ms so that the time limit above is checked even when nothing
        // happens.
        if (poll(&p, 1, 100) < 0 && errno != EINTR)
            die("poll: %s", std::strerror(errno));
        // A non-blocking connect reports its end as writable or as an error; connectFinished()
        // tells which of the two it was.
        if (!connected && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (!connectFinished(fd))
                die("connect to port %d failed", url.port);
            connected = true;
        }
        if (connected && (p.revents & POLLOUT) && written < request.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error code instead of a SIGPIPE.
            const ssize_t w = send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            if (w > 0) {
                written += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // The server gave up on the request; what it answered, if anything, tells why.
                std::fprintf(stderr, "note: send stopped after %zu of %zu bytes: %s\n", written, request.size(),
                             std::strerror(errno));
                // Counts the request as sent, which stops further attempts while the loop goes on
                // reading the answer.
                written = request.size();
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            // Empties the socket before the next poll(): one wake-up may stand for many buffers of
            // a big answer.
            for (;;) {
                const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
                if (r > 0) {
                    response.feed(buffer.data(), static_cast<size_t>(r));
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    eof = true;
                break;
            }
        }
        // A server that keeps the connection open after a complete answer is not waited for.
        if (response.done && !eof) {
            pollfd q {fd, POLLIN, 0};
            // The server gets one second to close its side first; on silence or an error the loop
            // is left with the answer already complete.
            if (poll(&q, 1, 1000) <= 0)
                break;
            char drain[4096];
            if (recv(fd, drain, sizeof drain, 0) <= 0)
                eof = true;
        }
    }
    close(fd);
    // For a body without a length the end of the connection is what completes it, so this must
    // come before the check of done.
    response.finish();
    if (!response.done || response.malformed)
        die("incomplete or malformed HTTP answer (status %d, %zu body bytes)", response.status, response.body.size());
    return response;
}

// The result of an initialize, needed for the headers of later requests. The id is empty when the
// server named none, and the session header is then left out.
struct Session {
    std::string id;
    std::string protocolVersion;
};

std::string initializeRequest(const std::string &version)
{
    // The JSON is put together by hand, so the version must not need escaping. The id 0 is kept
    // for initialize; the echo calls count from 1.
    return "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"" + version
        + "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"pelva-bench-raw\",\"version\":\"1\"}}}";
}

const std::string initializedNotification = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}";

// The text goes in without escaping, so callers pass plain characters only. The 120 bytes reserved
// on top leave room for the envelope, which avoids growing a big message while it is built.
std::string echoRequest(long id, const std::string &text)
{
    std::string body;
    body.reserve(text.size() + 120);
    body += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id)
        + ",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"";
    body += text;
    body += "\"}}}";
    return body;
}

// The echo call of the stateless revision: the envelope in params._meta.
std::string statelessEchoRequest(long id, const std::string &text, const std::string &version)
{
    std::string body;
    body.reserve(text.size() + 260);
    body += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id)
        + ",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"";
    // As in echoRequest(), the text must not need any escaping.
    body += text;
    body += "\"},\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"" + version
        + "\",\"io.modelcontextprotocol/clientCapabilities\":{},"
          "\"io.modelcontextprotocol/clientInfo\":{\"name\":\"pelva-bench-raw\",\"version\":\"1\"}}}}";
    return body;
}

std::string pingRequest(long id)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}";
}

std::string negotiatedVersion(const std::string &answer)
{
    // Finds the compact form without a space after the colon and returns what stands up to the
    // next quote, such as 2025-06-18. Without a match the result is empty, which both initialize
    // functions treat as a failure.
    const std::string key = "\"protocolVersion\":\"";
    const size_t pos = answer.find(key);
    if (pos == std::string::npos)
        return {};
    const size_t end = answer.find('"', pos + key.size());
    return answer.substr(pos + key.size(), end - pos - key.size());
}

// Performs the handshake over two connections: initialize without a session header, then the
// initialized notification with the id and version just learned.
Session initializeHttp(const Options &o)
{
    Session session;
    const HttpResponse init = exchange(o.url, httpPost(o.url, initializeRequest(o.protocolVersion), {}, {}), 30);
    // The server may answer with plain JSON or with an event stream; messages() gives the JSON
    // text in both cases.
    const std::string answer = init.messages();
    if (init.status != 200 || !isResultFor(answer, 0))
        die("initialize failed: status %d, answer %.300s", init.status, answer.c_str());
    session.id = init.header("mcp-session-id");
    // The version in the answer, which may differ from the one requested, goes into the headers
    // from here on.
    session.protocolVersion = negotiatedVersion(answer);
    if (session.protocolVersion.empty())
        die("initialize answer without protocolVersion: %.300s", answer.c_str());
    const HttpResponse note = exchange(o.url, httpPost(o.url, initializedNotification, session.id, session.protocolVersion), 30);
    // Over streamable HTTP an accepted notification is answered with 202 and has no JSON-RPC
    // answer.
    if (note.status != 202)
        die("notifications/initialized answered with status %d", note.status);
    return session;
}

void printCpu(long long nanos, long n)
{
    // The field is left out when there is no reading. 5000000 ns over 1000 calls print as 5.0.
    if (nanos > 0)
        std::printf(" server_cpu_us=%.1f", static_cast<double>(nanos) / 1000.0 / static_cast<double>(n));
}

void printFaults(long long faults, long n)
{
    std::printf(" server_faults=%.1f", static_cast<double>(faults) / static_cast<double>(n));
}

void printLatencies(std::vector<long> &latencies, double seconds, long n)
{
    // Sorts the caller's vector in place ahead of the percentiles. The rate comes from the wall
    // time of the whole batch, not from the latencies: 1000 calls in 0.5 s print as 2000.0.
    std::sort(latencies.begin(), latencies.end());
    std::printf(" rps=%.1f p50_us=%ld p99_us=%ld seconds=%.3f", static_cast<double>(n) / seconds,
                percentile(latencies, 50), percentile(latencies, 99), seconds);
}

// ---------------------------------------------------------------- (a) HTTP load

struct Connection {
    int fd = -1;
    long index = 0; // the call's number in the run: its payload tag
    long id = 0;    // its JSON-RPC id, counted per session
    // The place among the concurrent connections; it decides the session and is given back when
    // the answer has been checked.
    size_t slot = 0;
    size_t session = 0;
    std::string request;
    // Kept until the answer is in, to compare the echo with it.
    std::string text;
    size_t written = 0;
    bool connected = false;
    bool draining = false;
    // Set once the answer has been checked. The connection may live on after that, waiting for the
    // server to close it.
    bool counted = false;
    Clock::time_point start;
    HttpResponse response;
};

// Runs `total` echo calls with at most `concurrency` connections in flight,
// one TCP connection per call. In-flight slot k always speaks for session
// k mod S; each session counts its own ids from `firstId`, so with several
// sessions the same ids are in flight at once and only the payload tag tells
// the calls apart: an answer that crossed sessions fails the check. Returns the
// latencies of the calls.
std::vector<long> runHttpCalls(const Options &o, const std::vector<Session> &sessions, long firstId, long total,
                               double &seconds)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    // Owns the connections, keyed by descriptor. An entry is erased as its descriptor is closed,
    // before the system can hand out the same number again.
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::vector<long> latencies;
    latencies.reserve(static_cast<size_t>(total));
    long started = 0;
    long finished = 0;
    long inFlight = 0;
    std::vector<size_t> freeSlots;
    // Filled from the top down, so slot 0 lies at the back and is taken first.
    for (int slot = o.concurrency - 1; slot >= 0; --slot)
        freeSlots.push_back(static_cast<size_t>(slot));
    // One counter per session. With two sessions and a firstId of 1, the first two calls both have
    // id 1 but carry the payloads of index 1 and index 2.
    std::vector<long> nextId(sessions.size(), firstId);
    std::vector<char> buffer(1 << 16);
    const Clock::time_point begin = Clock::now();

    // Opens one call. A slot must be free, which the caller ensures by comparing inFlight with the
    // concurrency: free slots and calls in flight add up to that number.
    auto startOne = [&]() {
        auto c = std::make_unique<Connection>();
        c->slot = freeSlots.back();
        freeSlots.pop_back();
        c->session = c->slot % sessions.size();
        const Session &session = sessions[c->session];
        // The index runs over all sessions together, so no two calls of a batch share a payload
        // number.
        c->index = firstId + started++;
        c->id = nextId[c->session]++;
        c->text = payload(c->index, o.size);
        if (o.stateless.empty())
            c->request = httpPost(o.url, echoRequest(c->id, c->text), session.id, session.protocolVersion);
        else
            c->request = httpPost(o.url, statelessEchoRequest(c->id, c->text, o.stateless), {}, o.stateless,
                                  "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n");
        // The clock starts before the connect, so the latency covers setting up the TCP connection
        // as well. Building the request does not count.
        c->start = Clock::now();
        c->fd = startConnect(o.url);
        if (c->fd < 0)
            die("connect for call %ld: %s", c->index, std::strerror(errno));
        epoll_event ev {};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.fd = c->fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        // Ownership moves into the map, so c is empty after this line.
        connections[c->fd] = std::move(c);
        ++inFlight;
    };
    // Erasing the entry destroys the connection, so the caller must not touch the pointer
    // afterwards.
    auto closeOne = [&](Connection *c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        connections.erase(c->fd);
    };
    // Checks a finished answer and frees its slot at once, without waiting for the connection to
    // close. The next call can start while this one still awaits its end of file, so more sockets
    // than the concurrency may be open for a moment.
    auto complete = [&](Connection *c) {
        const Clock::time_point now = Clock::now();
        const std::string answer = c->response.messages();
        // The payload is the decisive part: an answer meant for another session can carry the same
        // id, but not the same text.
        if (c->response.status != 200 || !isEchoAnswer(answer, c->id, c->text))
            die("wrong answer to call %ld (session %zu, id %ld): status %d, %zu bytes: %.300s", c->index, c->session,
                c->id, c->response.status, answer.size(), answer.c_str());
        // A server may name the session on every answer; if it does, it must be the caller's.
        const std::string answeredSession = c->response.header("mcp-session-id");
        if (!answeredSession.empty() && answeredSession != sessions[c->session].id)
            die("call %ld of session %zu answered with session id %s instead of %s", c->index, c->session,
                answeredSession.c_str(), sessions[c->session].id.c_str());
        latencies.push_back(microsBetween(c->start, now));
        c->counted = true;
        freeSlots.push_back(c->slot);
        ++finished;
        --inFlight;
    };

    epoll_event events[64];
    while (finished < total) {
        // Tops up the calls in flight on each pass, until all of this batch have been started.
        while (inFlight < o.concurrency && started < total)
            startOne();
        if (secondsSince(begin) > o.timeout)
            die("HTTP run exceeded %.0f s after %ld of %ld calls", o.timeout, finished, total);
        // Returns after 200 ms at the latest, so that the time limit above is checked even on a
        // silent server.
        const int ready = epoll_wait(ep, events, 64, 200);
        for (int e = 0; e < ready; ++e) {
            auto it = connections.find(events[e].data.fd);
            if (it == connections.end())
                continue;
            Connection *c = it->second.get();
            const uint32_t flags = events[e].events;
            if (!c->connected && (flags & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                if (!connectFinished(c->fd))
                    die("connect for call %ld failed", c->index);
                c->connected = true;
            }
            if (c->connected && (flags & EPOLLOUT) && c->written < c->request.size()) {
                for (;;) {
                    const ssize_t w = send(c->fd, c->request.data() + c->written, c->request.size() - c->written, MSG_NOSIGNAL);
                    if (w > 0) {
                        c->written += static_cast<size_t>(w);
                        if (c->written < c->request.size())
                            continue;
                        // With the request out, the interest in writing is dropped. This epoll set
                        // is level-triggered, and a writable socket would wake it without end.
                        epoll_event ev {};
                        ev.events = EPOLLIN;
                        ev.data.fd = c->fd;
                        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        // Unlike in exchange(), a broken send ends the run here: under load it
                        // would spoil the measurement.
                        die("send for call %ld: %s", c->index, std::strerror(errno));
                    }
                    break;
                }
            }
            if (flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                bool eof = false;
                for (;;) {
                    const ssize_t r = recv(c->fd, buffer.data(), buffer.size(), 0);
                    if (r > 0) {
                        // Bytes after the counted answer are read and thrown away, so that the
                        // loop can get to the end of file behind them.
                        if (!c->counted)
                            c->response.feed(buffer.data(), static_cast<size_t>(r));
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EINTR))
                        eof = true;
                    break;
                }
                // Comes before the check of done, because a body without a length is completed by
                // the close itself.
                if (eof)
                    c->response.finish();
                if (!c->counted && c->response.done)
                    complete(c);
                if (eof) {
                    if (!c->counted)
                        die("call %ld: connection closed before a complete answer (status %d, %zu body bytes)",
                            c->index, c->response.status, c->response.body.size());
                    // Last step for this event, since it destroys the connection that c points to.
                    closeOne(c);
                }
            }
        }
    }
    // Taken before the leftover connections are drained, so waiting for the server's closes does
    // not lower the rate.
    seconds = secondsSince(begin);
    // Leave the closing to the server so the client side keeps no TIME_WAIT: wait a little for each EOF.
    const Clock::time_point drainStart = Clock::now();
    while (!connections.empty() && secondsSince(drainStart) < 2) {
        const int ready = epoll_wait(ep, events, 64, 100);
        for (int e = 0; e < ready; ++e) {
            auto it = connections.find(events[e].data.fd);
            if (it == connections.end())
                continue;
            char drain[4096];
            const ssize_t r = recv(it->second->fd, drain, sizeof drain, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN))
                closeOne(it->second.get());
        }
    }
    // Connections the server has not closed within the two seconds are closed from this side.
    for (auto &entry : connections)
        close(entry.first);
    close(ep);
    return latencies;
}

// Starts the server if a command was given, sets up the sessions, warms up, measures and prints.
// Without a command the driver measures a server that is already running, and the figures read
// from its process are then missing or zero.
int runHttp(const Options &o)
{
    if (!o.command.empty()) {
        spawnServer(o);
        waitForPort(o.url, 20);
    }
    std::vector<Session> sessions;
    // Stateless: one "session" without an id, so that an answer naming any session fails the check.
    if (!o.stateless.empty())
        sessions.push_back(Session{{}, o.stateless});
    for (int s = 0; o.stateless.empty() && s < o.sessions; ++s) {
        sessions.push_back(initializeHttp(o));
        // One session without an id is accepted. Several could not be told apart without ids, so
        // the run stops.
        if (sessions.back().id.empty() && o.sessions > 1)
            die("initialize %d answered without an Mcp-Session-Id", s + 1);
        // Two clients sharing an id would hide answers that cross between sessions, so the new id
        // is compared with all earlier ones.
        for (int earlier = 0; earlier < s; ++earlier)
            if (sessions[static_cast<size_t>(earlier)].id == sessions.back().id)
                die("initialize %d and %d got the same session id %s", earlier + 1, s + 1, sessions.back().id.c_str());
    }
    double seconds = 0;
    // The seconds written here are overwritten by the measured batch.
    if (o.warmup > 0)
        runHttpCalls(o, sessions, 1, o.warmup, seconds);
    // Read after the warm-up, so that start-up and first-time work stay out of the per-call
    // figures.
    const long long cpuBefore = processCpuNanos(child.pid);
    const long long faultsBefore = processMinorFaults(child.pid);
    // Continues the numbering: with a warm-up of 100 and 1000 calls the payloads run from 101 to
    // 1100, so no warm-up text comes back.
    std::vector<long> latencies = runHttpCalls(o, sessions, 1 + o.warmup, o.n, seconds);
    // Both second readings must happen before reap(), as the process has no /proc entry any more
    // once it has been waited for.
    const long long cpuUsed = processCpuNanos(child.pid) - cpuBefore;
    const long long faults = processMinorFaults(child.pid) - faultsBefore;
    // Comes before the printing because it also sets the user and system seconds used below.
    const long maxrss = reap(child);
    // A stateless run shows sessions=0, although one placeholder entry is used inside.
    std::printf("RESULT mode=http n=%ld size=%zu c=%d sessions=%d", o.n, o.size, o.concurrency,
                o.stateless.empty() ? o.sessions : 0);
    printLatencies(latencies, seconds, o.n);
    printCpu(cpuUsed, o.n);
    printFaults(faults, o.n);
    std::printf(" server_maxrss_kb=%ld server_user_s=%.3f server_sys_s=%.3f ok=1\n", maxrss, childUserSeconds,
                childSystemSeconds);
    return 0;
}

// ---------------------------------------------------------------- (b) stdio load

class LineChannel
{
public:
    explicit LineChannel(Child &c) : c(c) {}

    // Writes `line` plus a newline and returns the first line that answers `id`,
    // skipping the server's own messages in between.
    std::string call(const std::string &line, long id, double timeout)
    {
        write(line + '\n', timeout);
        return readAnswer(id, timeout);
    }

    // Returns when all the data is in the pipe, or ends the run. Meanwhile it collects what the
    // server writes, so answers may already be buffered before anyone reads for them.
    void write(const std::string &data, double timeout)
    {
        const Clock::time_point start = Clock::now();
        size_t written = 0;
        while (written < data.size()) {
            if (secondsSince(start) > timeout)
                die("writing to the server took longer than %.0f s", timeout);
            const ssize_t w = ::write(c.input, data.data() + written, data.size() - written);
            if (w > 0) {
                written += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                die("write to the server: %s", std::strerror(errno));
            // Keep reading while the pipe is full so that a server writing back never blocks us both.
            pollfd p[2] = {{c.input, POLLOUT, 0}, {c.output, POLLIN, 0}};
            poll(p, 2, 100);
            // The end of the output needs no handling here: a closed pipe reports it again on the
            // next read, and readAnswer() or readLine() then ends the run.
            if (p[1].revents & (POLLIN | POLLHUP))
                fill();
        }
    }

    std::string readAnswer(long id, double timeout)
    {
        const Clock::time_point start = Clock::now();
        for (;;) {
            std::string line;
            // Lines already buffered come before any polling. An answer picked up during write()
            // would otherwise be waited for although no more data follows.
            while (nextLine(line)) {
                // The server numbers its own requests as it likes, so one of them may carry this
                // id; the member "method" sets it apart from an answer.
                if (hasId(line, id) && line.find("\"method\"") == std::string::npos)
                    return line;
            }
            if (secondsSince(start) > timeout)
                die("no answer for id %ld within %.0f s", id, timeout);
            pollfd p {c.output, POLLIN, 0};
            poll(&p, 1, 100);
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!fill())
                    die("the server closed its output while id %ld was open", id);
            }
        }
    }

    // The next line the server writes, whatever it is.
    std::string readLine(double timeout)
    {
        // In contrast to readAnswer() nothing is skipped, so the caller can check the order in
        // which the server writes.
        const Clock::time_point start = Clock::now();
        std::string line;
        while (!nextLine(line)) {
            if (secondsSince(start) > timeout)
                die("no line from the server within %.0f s", timeout);
            pollfd p {c.output, POLLIN, 0};
            poll(&p, 1, 100);
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !fill())
                die("the server closed its output");
        }
        return line;
    }

private:
    // Reads until the pipe is empty. True means that it is still open, even if nothing came; false
    // means end of file or a read error.
    bool fill()
    {
        char chunk[1 << 16];
        for (;;) {
            const ssize_t r = read(c.output, chunk, sizeof chunk);
            if (r > 0) {
                in.append(chunk, static_cast<size_t>(r));
                continue;
            }
            if (r == 0)
                return false;
            return errno == EAGAIN || errno == EINTR;
        }
    }

    // Cuts one line, without its newline, from the buffer. It does no reading itself; false means
    // that fill() has to bring more.
    bool nextLine(std::string &line)
    {
        // Starts where the last search stopped. A line of many megabytes arrives in small pieces,
        // and searching it from the beginning each time would cost quadratic time.
        const size_t eol = in.find('\n', scanned);
        if (eol == std::string::npos) {
            scanned = in.size();
            return false;
        }
        line.assign(in, consumed, eol - consumed);
        consumed = eol + 1;
        scanned = consumed;
        // Moving the rest of the buffer to the front costs time, so it waits until more than 1 MiB
        // has been used and that is over half of the buffer. With 3 of 4 MiB used, the last one
        // moves down and both offsets become 0.
        if (consumed > (1 << 20) && consumed * 2 > in.size()) {
            in.erase(0, consumed);
            scanned -= consumed;
            consumed = 0;
        }
        return true;
    }

    // A reference to the caller's child, which must outlive the channel; the descriptors are
    // looked up there each time.
    Child &c;
    std::string in;
    // Start of the first line not yet handed out.
    size_t consumed = 0;
    // No newline lies between consumed and this offset, so consumed is never the larger of the
    // two.
    size_t scanned = 0;
};

// The stdio handshake. The notification has no answer, so it is written and not waited for.
void initializeStdio(const Options &o, LineChannel &channel)
{
    const std::string answer = channel.call(initializeRequest(o.protocolVersion), 0, 30);
    if (!isResultFor(answer, 0) || negotiatedVersion(answer).empty())
        die("initialize failed: %.300s", answer.c_str());
    channel.write(initializedNotification + '\n', 30);
}

int runStdio(const Options &o)
{
    if (o.command.empty())
        die("stdio needs the server command after --");
    child = spawn(o.command, true, o.serverLog);
    LineChannel channel(child);
    initializeStdio(o, channel);
    std::vector<long> latencies;
    latencies.reserve(static_cast<size_t>(o.n));
    Clock::time_point begin;
    long long cpuBefore = 0;
    long long faultsBefore = 0;
    const long total = o.warmup + o.n;
    // Strictly one call after the other, hence c=1 in the result. The ids start at 1, because 0
    // belonged to initialize.
    for (long i = 1; i <= total; ++i) {
        // The first measured call; without a warm-up this is call 1. The baselines are read here,
        // once the earlier calls are complete.
        if (i == o.warmup + 1) {
            begin = Clock::now();
            cpuBefore = processCpuNanos(child.pid);
            faultsBefore = processMinorFaults(child.pid);
        }
        const std::string text = payload(i, o.size);
        const Clock::time_point start = Clock::now();
        const std::string answer = channel.call(echoRequest(i, text), i, o.timeout);
        if (!isEchoAnswer(answer, i, text))
            die("wrong answer to call %ld: %.300s", i, answer.c_str());
        if (i > o.warmup)
            latencies.push_back(microsBetween(start, Clock::now()));
    }
    // Wall time of the whole measured loop, so building the payloads and checking the answers are
    // part of it, though not of the single latencies.
    const double seconds = secondsSince(begin);
    const long long cpuUsed = processCpuNanos(child.pid) - cpuBefore;
    const long long faults = processMinorFaults(child.pid) - faultsBefore;
    // After the CPU and fault readings, which need the process to be there still.
    const long maxrss = reap(child);
    std::printf("RESULT mode=stdio n=%ld size=%zu c=1", o.n, o.size);
    printLatencies(latencies, seconds, o.n);
    printCpu(cpuUsed, o.n);
    printFaults(faults, o.n);
    std::printf(" server_maxrss_kb=%ld server_user_s=%.3f server_sys_s=%.3f ok=1\n", maxrss, childUserSeconds,
                childSystemSeconds);
    return 0;
}

// ---------------------------------------------------------------- (c) event stream

// Reads what the socket holds into `response`; false once it is closed or broken.
bool readInto(int fd, HttpResponse &response, std::vector<char> &buffer)
{
    for (;;) {
        const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
        if (r > 0) {
            response.feed(buffer.data(), static_cast<size_t>(r));
            continue;
        }
        // True when there is just nothing more to read for now.
        return !(r == 0 || (errno != EAGAIN && errno != EINTR));
    }
}

// Opens the standalone event stream and returns its socket once its head is in.
int openEventStream(const Options &o, const Session &session, HttpResponse &events)
{
    const int stream = startConnect(o.url);
    if (stream < 0)
        die("connect: %s", std::strerror(errno));
    {
        pollfd p {stream, POLLOUT, 0};
        // Waits up to 5 seconds for the connect to end; connectFinished() then says whether it
        // worked.
        poll(&p, 1, 5000);
        if (!connectFinished(stream))
            die("connect for the event stream failed");
    }
    // No "Connection: close" here, as this response is meant to stay open for the length of the
    // run.
    std::string get = "GET " + o.url.path + " HTTP/1.1\r\nHost: " + o.url.hostHeader()
        + "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n";
    if (!session.id.empty())
        get += "Mcp-Session-Id: " + session.id + "\r\n";
    get += "MCP-Protocol-Version: " + session.protocolVersion + "\r\n\r\n";
    // The request is short and the socket's buffer is still empty, so it is expected to go out in
    // one piece; a partial send counts as an error.
    if (send(stream, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
        die("send of the event stream request failed");
    // The notifications only reach a stream the server has registered: wait for its head.
    std::vector<char> buffer(1 << 16);
    const Clock::time_point headStart = Clock::now();
    while (!events.headDone) {
        if (secondsSince(headStart) > 10)
            die("the event stream sent no head within 10 s");
        pollfd p {stream, POLLIN, 0};
        poll(&p, 1, 100);
        // A close counts as an error only while the head is missing. Event data that arrived along
        // with the head is already in the body of events.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !readInto(stream, events, buffer) && !events.headDone)
            die("the event stream closed before its head");
    }
    if (events.status != 200 || events.header("content-type").find("text/event-stream") == std::string::npos)
        die("event stream refused: status %d", events.status);
    return stream;
}

int runEvents(const Options &o)
{
    if (!o.command.empty()) {
        spawnServer(o);
        waitForPort(o.url, 20);
    }
    const Session session = initializeHttp(o);

    // The standalone stream: read raw, counting events as they complete.
    HttpResponse events;
    const int stream = openEventStream(o, session, events);
    std::vector<char> buffer(1 << 16);
    // Offset in the body just behind the last complete event. The body is not shortened, so the
    // offset stays valid as it grows.
    size_t scanned = 0;
    long counted = 0;
    long others = 0;
    auto readStream = [&]() { return readInto(stream, events, buffer); };
    // Goes through the events completed since the last call. An event ends with a blank line, so
    // one that has arrived in part stays uncounted until its end is in.
    auto countEvents = [&]() {
        for (;;) {
            const size_t end = events.body.find("\n\n", scanned);
            if (end == std::string::npos)
                return;
            // A view without a copy, made anew for each event; the next feed() may move the body
            // in memory.
            const std::string_view block(events.body.data() + scanned, end - scanned);
            if (block.find("notifications/message") != std::string_view::npos)
                ++counted;
            else if (block.find("data:") != std::string_view::npos)
                ++others;
            scanned = end + 2;
        }
    };

    // The notify call on its own connection; its answer comes after the notifications.
    std::string arguments = o.notifyArgs;
    const size_t mark = arguments.find("%N");
    // Replaces the first marker; arguments without one are sent as they are.
    if (mark != std::string::npos)
        arguments.replace(mark, 2, std::to_string(o.count));
    const long callId = 7;
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(callId)
        + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + o.notifyTool + "\",\"arguments\":" + arguments + "}}";
    const std::string request = httpPost(o.url, body, session.id, session.protocolVersion);
    const int post = startConnect(o.url);
    if (post < 0)
        die("connect: %s", std::strerror(errno));
    HttpResponse postAnswer;
    size_t written = 0;
    bool postConnected = false;
    bool postEof = false;
    const Clock::time_point begin = Clock::now();
    const long long cpuBefore = processCpuNanos(child.pid);
    Clock::time_point last = begin;
    Clock::time_point answered = begin;
    // The notifications and the answer come over different connections and may overtake each
    // other, so the loop waits for both.
    while (counted < o.count || !postAnswer.done) {
        if (secondsSince(begin) > o.timeout)
            die("%ld of %ld notifications and %s answer within %.0f s", counted, o.count,
                postAnswer.done ? "the" : "no", o.timeout);
        // poll() ignores a negative descriptor. Once the call's connection has ended it would
        // otherwise report ready without pause.
        pollfd p[2] = {{stream, POLLIN, 0}, {postEof ? -1 : post, POLLIN, 0}};
        if (written < request.size())
            p[1].events |= POLLOUT;
        poll(p, 2, 100);
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const bool open = readStream();
            const long before = counted;
            countEvents();
            // Moves on with the latest notification, so that the time ends with the last one and
            // not with the answer.
            if (counted != before)
                last = Clock::now();
            // A close after the last expected notification does no harm and is accepted.
            if (!open && counted < o.count)
                die("the event stream closed after %ld of %ld notifications", counted, o.count);
        }
        if (!postConnected && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (!connectFinished(post))
                die("connect for the notify call failed");
            postConnected = true;
        }
        if (postConnected && (p[1].revents & POLLOUT) && written < request.size()) {
            const ssize_t w = send(post, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            if (w > 0)
                written += static_cast<size_t>(w);
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                const ssize_t r = recv(post, buffer.data(), buffer.size(), 0);
                if (r > 0) {
                    postAnswer.feed(buffer.data(), static_cast<size_t>(r));
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    postEof = true;
                break;
            }
            if (postEof)
                postAnswer.finish();
            // The value begin stands for "not answered yet", so the time of the first completion
            // is kept.
            if (postAnswer.done && answered == begin)
                answered = Clock::now();
            if (postEof && !postAnswer.done)
                die("the notify call's connection closed without an answer");
        }
    }
    close(post);
    close(stream);
    const std::string answer = postAnswer.messages();
    // Notifications that ride on the call's own answer stream count too (a server may send them there).
    long onPost = 0;
    for (size_t pos = 0; (pos = answer.find("notifications/message", pos)) != std::string::npos; ++pos)
        ++onPost;
    if (postAnswer.status != 200 || !isResultFor(answer, callId))
        die("wrong answer to the notify call: status %d: %.300s", postAnswer.status, answer.c_str());
    // The loop ends at the expected number or above it; this finds a surplus that came in with the
    // last read.
    if (counted != o.count)
        die("%ld notifications on the stream, %ld expected", counted, o.count);
    // From the start of the call, connecting included, to the last notification. The events per
    // second are worked out from this.
    const double seconds = std::chrono::duration<double>(last - begin).count();
    const long long cpuUsed = processCpuNanos(child.pid) - cpuBefore;
    const long maxrss = reap(child);
    std::printf("RESULT mode=events count=%ld events_per_s=%.1f seconds=%.3f answer_ms=%.1f other_events=%ld "
                "on_post=%ld server_cpu_us=%.2f server_maxrss_kb=%ld server_user_s=%.3f server_sys_s=%.3f ok=1\n",
                o.count, static_cast<double>(counted) / seconds, seconds,
                std::chrono::duration<double, std::milli>(answered - begin).count(), others, onPost,
                static_cast<double>(cpuUsed) / 1000.0 / static_cast<double>(o.count), maxrss,
                childUserSeconds, childSystemSeconds);
    return 0;
}

// ---------------------------------------------------------------- (d) event timeliness

std::string notifyThenBlockRequest(long id, long blockMs)
{
    // Asks for one notification and then for a pause of blockMs milliseconds, during which the
    // server has no answer to give. The tool name is fixed here; --notify-tool belongs to events
    // mode.
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id)
        + ",\"method\":\"tools/call\",\"params\":{\"name\":\"notify\",\"arguments\":{\"count\":1,\"blockMs\":"
        + std::to_string(blockMs) + "}}}";
}

// Expects one delay in microseconds per round. As parseOptions() demands a positive count, the
// vector is not empty and back() is valid. A delay of 1234 us prints as 1.23 ms.
void printTimeliness(const Options &o, std::vector<long> &delays)
{
    std::sort(delays.begin(), delays.end());
    const long maxrss = reap(child);
    std::printf("RESULT mode=timely transport=%s rounds=%ld block_ms=%ld delay_p50_ms=%.2f delay_p90_ms=%.2f "
                "delay_max_ms=%.2f server_maxrss_kb=%ld ok=1\n",
                o.stdio ? "stdio" : "http", o.count, o.blockMs, static_cast<double>(percentile(delays, 50)) / 1000.0,
                static_cast<double>(percentile(delays, 90)) / 1000.0, static_cast<double>(delays.back()) / 1000.0, maxrss);
}

// Calls notify with one notification and a blocked host, `count` times, and
// measures from the end of the call's write to the notification's arrival:
// the server sends it before it blocks, so it must not wait for the answer.
int runTimely(const Options &o)
{
    if (o.command.empty())
        die("timely needs the server command after --");
    std::vector<long> delays;
    if (o.stdio) {
        child = spawn(o.command, true, o.serverLog);
        LineChannel channel(child);
        initializeStdio(o, channel);
        for (long i = 1; i <= o.count; ++i) {
            // Ids from 101 upwards keep clear of the 0 used by initialize.
            const long id = 100 + i;
            channel.write(notifyThenBlockRequest(id, o.blockMs) + '\n', o.timeout);
            // Taken after the write has returned, so the time spent on handing over the request is
            // not part of the delay.
            const Clock::time_point sent = Clock::now();
            // The very next line must be the notification; any other message in between ends the
            // run.
            const std::string first = channel.readLine(o.timeout);
            if (first.find("notifications/message") == std::string::npos)
                die("the notification did not come first: %.300s", first.c_str());
            delays.push_back(microsBetween(sent, Clock::now()));
            // Waits for the blocked call to finish, so the next round meets a server that is idle
            // again.
            if (!isResultFor(channel.readAnswer(id, o.timeout), id))
                die("wrong answer to notify call %ld", id);
        }
        printTimeliness(o, delays);
        return 0;
    }

    spawnServer(o);
    waitForPort(o.url, 20);
    const Session session = initializeHttp(o);
    HttpResponse events;
    const int stream = openEventStream(o, session, events);
    std::vector<char> buffer(1 << 16);
    // Carried over from round to round, since all rounds share one event stream.
    size_t scanned = 0;
    for (long i = 1; i <= o.count; ++i) {
        const long id = 100 + i;
        const std::string request = httpPost(o.url, notifyThenBlockRequest(id, o.blockMs), session.id, session.protocolVersion);
        const int post = startConnect(o.url);
        if (post < 0)
            die("connect: %s", std::strerror(errno));
        pollfd c {post, POLLOUT, 0};
        // The connect is completed before the clock starts, so unlike in http mode it does not
        // count.
        poll(&c, 1, 5000);
        if (!connectFinished(post))
            die("connect for the notify call failed");
        if (send(post, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            die("send of the notify call failed");
        const Clock::time_point sent = Clock::now();
        HttpResponse answer;
        bool arrived = false;
        bool postEof = false;
        // A round ends when both the notification and the answer are in, in whichever order.
        while (!arrived || !answer.done) {
            if (secondsSince(sent) > o.timeout)
                die("notify call %ld: %s within %.0f s", id, arrived ? "no answer" : "no notification", o.timeout);
            pollfd p[2] = {{stream, POLLIN, 0}, {postEof ? -1 : post, POLLIN, 0}};
            poll(p, 2, 100);
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readInto(stream, events, buffer))
                    die("the event stream closed");
                const size_t end = events.body.find("\n\n", scanned);
                if (end != std::string::npos) {
                    // The match must lie inside the event that ends at this blank line. If it is
                    // found further on, or not at all (npos is larger than any offset), the
                    // completed event was something else.
                    if (events.body.find("notifications/message", scanned) > end)
                        die("an unexpected event on the stream");
                    scanned = end + 2;
                    // A late notification may come after the answer: it counts as late, not as wrong.
                    if (!arrived)
                        delays.push_back(microsBetween(sent, Clock::now()));
                    arrived = true;
                }
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                postEof = !readInto(post, answer, buffer);
                if (postEof)
                    answer.finish();
                if (postEof && !answer.done)
                    die("the notify call's connection closed without an answer");
            }
        }
        close(post);
        if (answer.status != 200 || !isResultFor(answer.messages(), id))
            die("wrong answer to notify call %ld: status %d", id, answer.status);
    }
    close(stream);
    printTimeliness(o, delays);
    return 0;
}

// ---------------------------------------------------------------- one big message

int runBig(const Options &o)
{
    if (o.command.empty())
        die("big needs the server command after --");
    if (o.bytes == 0)
        die("big needs --bytes");
    // The text is plain letters, so the message is its JSON text with no escapes.
    const std::string text(o.bytes, 'a');
    std::string message;
    // The echo variant has an id and brings the whole text back; the notification variant has no
    // id and tests taking the message in.
    if (o.echo)
        message = echoRequest(5, text);
    else
        message = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/bench/blob\",\"params\":{\"data\":\"" + text + "\"}}";
    // The clock starts before the server does, so the seconds include its start-up, the handshake
    // and the closing ping.
    const Clock::time_point begin = Clock::now();
    if (o.stdio) {
        child = spawn(o.command, true, o.serverLog);
        LineChannel channel(child);
        initializeStdio(o, channel);
        if (o.echo) {
            const std::string answer = channel.call(message, 5, o.timeout);
            if (!isEchoAnswer(answer, 5, text))
                die("wrong answer to the big echo call (%zu bytes)", answer.size());
        } else {
            channel.write(message + '\n', o.timeout);
        }
        // A notification over stdio gives no sign of having been handled. The ping behind it does:
        // its answer shows that the server still reads and replies after the big message.
        const std::string pong = channel.call(pingRequest(9), 9, o.timeout);
        if (!isResultFor(pong, 9))
            die("wrong answer to the ping after the big message: %.300s", pong.c_str());
    } else {
        spawnServer(o);
        waitForPort(o.url, 20);
        const Session session = initializeHttp(o);
        const HttpResponse big = exchange(o.url, httpPost(o.url, message, session.id, session.protocolVersion), o.timeout);
        if (o.echo) {
            if (big.status != 200 || !isEchoAnswer(big.messages(), 5, text))
                die("wrong answer to the big echo call: status %d, %zu bytes", big.status, big.body.size());
        } else if (big.status != 202) {
            // Over HTTP a notification does have a status, and 202 is the one for accepted.
            die("the big notification was answered with status %d: %.300s", big.status, big.body.c_str());
        }
        const HttpResponse pong = exchange(o.url, httpPost(o.url, pingRequest(9), session.id, session.protocolVersion), 60);
        if (pong.status != 200 || !isResultFor(pong.messages(), 9))
            die("wrong answer to the ping after the big message: status %d", pong.status);
    }
    const double seconds = secondsSince(begin);
    const long maxrss = reap(child);
    // The ratio is peak memory to message size: 20480 KiB for a message of 10485760 bytes prints
    // as 2.00.
    std::printf("RESULT mode=big transport=%s kind=%s message_bytes=%zu seconds=%.2f server_maxrss_kb=%ld "
                "ratio=%.2f ok=1\n",
                o.stdio ? "stdio" : "http", o.echo ? "echo" : "notification", message.size(), seconds, maxrss,
                static_cast<double>(maxrss) * 1024.0 / static_cast<double>(message.size()));
    return 0;
}

// Does not return, so it may stand at the end of main() and in the middle of an expression without
// a value to follow. The exit status 2 marks wrong usage.
[[noreturn]] void usage()
{
    std::fputs("usage: pelva-bench-raw http|stdio|events|big|timely [options] [-- SERVER COMMAND...]\n"
               "  --url http://127.0.0.1:PORT/PATH   --stdio (big: use the server's pipes)\n"
               "  --n N  --size BYTES  --concurrency C  --warmup W  --timeout SECONDS\n"
               "  --sessions S (http: S initializes, one call in flight per session)\n"
               "  --stateless VERSION (http: no initialize; each call carries that revision's envelope and headers)\n"
               "  --count M  --notify-tool NAME  --notify-args JSON (%N = count)  --block-ms B\n"
               "  --bytes B  --echo  --protocol-version V  --server-log FILE\n",
               stderr);
    std::exit(2);
}

// Reads the mode, then the options from left to right; a repeated option replaces the earlier
// value. The checks that need several options together come at the end.
Options parseOptions(int argc, char **argv)
{
    if (argc < 2)
        usage();
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next word as the option's value and moves the loop's index past it; an option
        // at the very end has none and leads to usage().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        // All that follows belongs to the server's command line, even words that look like options
        // of the driver.
        if (arg == "--") {
            for (++i; i < argc; ++i)
                o.command.emplace_back(argv[i]);
        } else if (arg == "--url") {
            if (!parseUrl(value(), o.url))
                die("--url must be http://IPv4:PORT/PATH");
            o.haveUrl = true;
        } else if (arg == "--stdio") {
            o.stdio = true;
        } else if (arg == "--n") {
            o.n = std::atol(value().c_str());
        } else if (arg == "--size") {
            o.size = std::strtoul(value().c_str(), nullptr, 10);
        } else if (arg == "--concurrency") {
            // Zero, a negative number or a word becomes 1, as at least one slot is needed for a
            // call to start.
            o.concurrency = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--sessions") {
            o.sessions = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--warmup") {
            o.warmup = std::atol(value().c_str());
        } else if (arg == "--timeout") {
            o.timeout = std::atof(value().c_str());
        } else if (arg == "--count") {
            o.count = std::atol(value().c_str());
        } else if (arg == "--block-ms") {
            o.blockMs = std::atol(value().c_str());
        } else if (arg == "--notify-tool") {
            o.notifyTool = value();
        } else if (arg == "--notify-args") {
            o.notifyArgs = value();
        } else if (arg == "--bytes") {
            o.bytes = std::strtoul(value().c_str(), nullptr, 10);
        } else if (arg == "--echo") {
            o.echo = true;
        } else if (arg == "--protocol-version") {
            o.protocolVersion = value();
        } else if (arg == "--stateless") {
            o.stateless = value();
        } else if (arg == "--server-log") {
            o.serverLog = value();
        } else {
            usage();
        }
    }
    // Text that is not a number converts to 0 and is therefore refused here as well.
    if (o.n <= 0 || o.size == 0 || o.count <= 0 || o.timeout <= 0)
        die("counts, sizes and the time-out must be positive");
    if (o.sessions > 1 && !o.stateless.empty())
        die("--sessions and --stateless exclude each other");
    // With as many slots as sessions, slot k speaks for session k, which gives exactly one call in
    // flight per session. A --concurrency given along with it is overridden.
    if (o.sessions > 1)
        o.concurrency = o.sessions;
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    AllocatorTuning::apply();
    const Options o = parseOptions(argc, argv);
    // The sockets use MSG_NOSIGNAL, but write() on a pipe has no such flag. With the signal
    // ignored, writing to a server that has gone gives an error that LineChannel can report.
    std::signal(SIGPIPE, SIG_IGN);
    // Registered before any mode runs, so no server can be started without it.
    std::atexit(killChildAtExit);
    // These modes talk to a port and cannot do without an address; big and timely need none when
    // they use the pipes.
    if (o.mode == "http" || o.mode == "events" || ((o.mode == "big" || o.mode == "timely") && !o.stdio)) {
        if (!o.haveUrl)
            die("%s needs --url", o.mode.c_str());
    }
    if (o.mode == "http")
        return runHttp(o);
    if (o.mode == "stdio")
        return runStdio(o);
    if (o.mode == "events")
        return runEvents(o);
    if (o.mode == "big")
        return runBig(o);
    if (o.mode == "timely")
        return runTimely(o);
    // Reached by an unknown mode name, which parseOptions() accepts without checking.
    usage();
}
