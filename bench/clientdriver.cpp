// pelva-bench-client: the client-side driver on libpelvaclient. It plays the
// same sequence as bench/sdk-client.mjs (initialize, notifications/initialized,
// then sequential tools/call echo), checks every answer and prints one
// "RESULT key=value ..." line.
//
//   pelva-bench-client --stdio "COMMAND ARGS" | --http URL | --sse URL
//                      [--n N] [--size B] [--warmup W] [--timeout S] [--expect-bytes B]
//                      [--ca-cert FILE] [--server-pid PID]
//
// --ca-cert trusts the authorities of a PEM file (an https server with a
// private CA). --server-pid names the server's process so that its CPU time
// per measured call is reported too (server_cpu_us, all its threads, read
// from /proc).
//
// With --expect-bytes the driver makes one call and expects an answer text of
// that many bytes (the peer's --big-bytes mode); it reports its own peak
// resident memory as it stood when the answer was delivered.
#include "allocatortuning.h"
#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    QString transport;
    QString target;
    long n = 1000;
    int size = 100;
    // Warm-up calls come before the n measured ones; they are checked like the others but leave no
    // trace in the figures.
    long warmup = 100;
    // Seconds for the whole run, handshake and warm-up included, not for one call.
    double timeout = 120;
    // Zero means the normal echo run; a positive value switches to one call with a big answer.
    qint64 expectBytes = 0;
    QString caCertFile;
    // Zero leaves the server's CPU time out of the result line.
    qint64 serverPid = 0;
};

// CPU time of this process so far (all threads, user and system), in microseconds.
qint64 cpuMicros()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Whole seconds are scaled before the microseconds are added: 1 s 250000 us of user time and 0
    // s 500000 us of system time give 1750000.
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// CPU time of another process so far (all its threads), in microseconds; -1 if
// it cannot be read. Summed from each thread's schedstat, in nanoseconds, as
// pelva-bench-raw does: /proc/PID/stat counts in clock ticks of 10 ms.
qint64 processCpuMicros(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // No thread entries means that there is no such process, or that its /proc directory cannot be
    // listed.
    if (threads.isEmpty())
        return -1;
    qint64 nanos = 0;
    for (const QString &thread : threads) {
        // The first number in schedstat is the time spent on a CPU. A thread that ends between the
        // listing and this open is skipped.
        QFile stat(tasks.filePath(thread + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            nanos += stat.readAll().split(' ').value(0).toLongLong();
    }
    return nanos / 1000;
}

// The peak so far, in KiB on Linux. It does not fall again when memory is freed, so the moment of
// the reading matters.
long maxRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Same text as the raw driver's, so every driver sends the same bytes.
QString payload(long index, int size)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The call number at the front makes the texts of neighbouring calls differ, so a late answer
    // to an earlier call is not taken for the current one.
    QByteArray text = "r" + QByteArray::number(qlonglong(index)) + "-";
    text.reserve(std::max<qsizetype>(size, text.size()));
    // Start and step depend on the index alone. For index 5 and size 10 the prefix "r5-" is
    // followed by positions 5, 12, 19, 26, 33, 40 and 47, which gives "r5-fmtAHOV". As 7 and 62
    // share no factor, all 62 characters come up before one repeats.
    int k = int(index % 62);
    while (text.size() < size) {
        text.append(alphabet[k]);
        k = (k + 7) % 62;
    }
    // Also cuts a prefix that is longer than the size asked for: index 1000 with size 3 gives
    // "r10".
    text.resize(std::max(size, 1));
    return QString::fromLatin1(text);
}

// Nearest-rank percentile: returns a value that was really measured, without interpolation. The
// vector must already be in ascending order.
long percentile(const std::vector<long> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    // Adding just under one and truncating rounds up: the 99th percentile of 150 values is 148.5,
    // so rank 149 is taken, while an exact 990 of 1000 stays 990.
    size_t rank = size_t(p / 100.0 * double(sorted.size()) + 0.999999);
    // Ranks count from 1. The clamp keeps the index below within the vector for very small or very
    // large p.
    rank = std::max<size_t>(1, std::min(rank, sorted.size()));
    return sorted[rank - 1];
}

// Runs the sequence as a chain of signals with one call open at a time: started sends initialize,
// its answer leads to the first call, and each correct answer sends the next one. The chain ends
// in finish(), either directly or through fail(), and that stops the event loop.
class Driver : public QObject
{
public:
    Driver(McpProtocolPluginInterface *transport, const Options &options)
        : transport(transport)
        , options(options)
    {
        connect(transport, &McpProtocolPluginInterface::started, this, &Driver::onStarted);
        connect(transport, &McpProtocolPluginInterface::received, this, &Driver::onReceived);
        connect(transport, &McpProtocolPluginInterface::error, this, [this](const QString &text) {
            fail(QStringLiteral("transport error: %1").arg(text));
        });
        // A transport that ends by itself is a failure at any point of the run. The driver's own
        // stop() does not come through here, because finish() disconnects first.
        connect(transport, &McpProtocolPluginInterface::finished, this, [this] {
            fail(QStringLiteral("the transport finished before the run was done"));
        });
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, this, [this] {
            fail(QStringLiteral("no result within %1 s (%2 calls answered)").arg(this->options.timeout).arg(answered));
        });
    }

    void run()
    {
        // Started before the transport, so a connection that never comes up is bounded too.
        watchdog.start(int(options.timeout * 1000));
        transport->start();
    }

    int exitCode = 0;

private:
    void onStarted()
    {
        // A repeated started signal must not send a second initialize, neither while the first is
        // open nor once calls are running.
        if (initializing || callId > 0)
            return;
        // Set before sending, so an answer delivered from within send() already finds the right
        // state.
        initializing = true;
        transport->send(QJsonObject{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), 0},
            {QStringLiteral("method"), QStringLiteral("initialize")},
            {QStringLiteral("params"), QJsonObject{
                {QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                {QStringLiteral("capabilities"), QJsonObject()},
                {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pelva-bench-client")},
                                                           {QStringLiteral("version"), QStringLiteral("1")}}},
            }},
        });
    }

    void onReceived(const QJsonObject &message)
    {
        // Messages still in delivery after the end of the run must not start another call.
        if (done)
            return;
        if (message.contains(QLatin1String("method")))
            return; // server notifications and requests play no part here
        // Read before the answer is taken apart, so the copies made by the checks below do not
        // count towards the reported peak. The time is taken here for the same reason.
        const long rssAtDelivery = options.expectBytes > 0 ? maxRssKb() : 0;
        const Clock::time_point now = Clock::now();
        const QJsonValue id = message.value(QLatin1String("id"));
        if (initializing) {
            // The default of -1 makes a missing or non-numeric id fail the comparison with 0, the
            // id of initialize.
            if (id.toInt(-1) != 0 || !message.value(QLatin1String("result")).toObject().contains(QLatin1String("protocolVersion")))
                return fail(QStringLiteral("bad initialize answer"));
            initializing = false;
            // A notification gets no answer, so the first call follows at once instead of waiting
            // for one.
            transport->send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                        {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
            sendNext();
            return;
        }
        // With one call open at a time, an answer must carry exactly that call's id; anything else
        // ends the run.
        if (id.toDouble(-1) != double(callId))
            return fail(QStringLiteral("answer for id %1 while %2 was open").arg(id.toDouble(-1)).arg(callId));
        const QJsonValue text = message.value(QLatin1String("result")).toObject().value(QLatin1String("content")).toArray()
                                    .at(0).toObject().value(QLatin1String("text"));
        // Big mode checks the length and the two end characters instead of comparing the whole
        // text. As the expected length is above zero, front() and back() are reached with a text
        // that is not empty.
        if (options.expectBytes > 0) {
            const QString received = text.toString();
            if (received.size() != options.expectBytes || received.front() != QLatin1Char('x') || received.back() != QLatin1Char('x'))
                return fail(QStringLiteral("big answer of %1 characters, %2 expected").arg(received.size()).arg(options.expectBytes));
            std::printf("RESULT mode=client-big transport=%s message_bytes=%lld seconds=%.2f client_maxrss_kb=%ld ok=1\n",
                        qPrintable(options.transport), qlonglong(options.expectBytes),
                        std::chrono::duration<double>(now - runStart).count(), rssAtDelivery);
            return finish();
        }
        if (text.toString() != expected)
            return fail(QStringLiteral("wrong echo for call %1").arg(callId));
        ++answered;
        // Call numbers start at 1, so with a warm-up of 100 the first latency kept is that of call
        // 101.
        if (callId > options.warmup)
            latencies.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(now - callStart).count()));
        // The last call: number 1100 with the default 100 warm-up and 1000 measured calls.
        if (callId == options.warmup + options.n) {
            const double seconds = std::chrono::duration<double>(now - measureStart).count();
            std::sort(latencies.begin(), latencies.end());
            QByteArray serverCpu;
            if (options.serverPid > 0) {
                const qint64 used = processCpuMicros(options.serverPid);
                // Either reading may have failed; the run then ends in an error rather than with a
                // made-up figure.
                if (used < 0 || measureServerCpu < 0)
                    return fail(QStringLiteral("cannot read the CPU time of process %1").arg(options.serverPid));
                serverCpu = QByteArray(" server_cpu_us=") + QByteArray::number(double(used - measureServerCpu) / double(options.n), 'f', 1);
            }
            std::printf("RESULT mode=client transport=%s n=%ld size=%d rps=%.1f p50_us=%ld p99_us=%ld seconds=%.3f "
                        "client_cpu_us=%.1f%s client_maxrss_kb=%ld ok=1\n",
                        qPrintable(options.transport), options.n, options.size, double(options.n) / seconds,
                        percentile(latencies, 50), percentile(latencies, 99), seconds,
                        double(cpuMicros() - measureCpu) / double(options.n), serverCpu.constData(), maxRssKb());
            return finish();
        }
        sendNext();
    }

    void sendNext()
    {
        ++callId;
        expected = options.expectBytes > 0 ? QStringLiteral("big") : payload(callId, options.size);
        // The baselines are taken just before the first measured call goes out, so start-up,
        // handshake and warm-up stay out of the rate and the CPU figures.
        if (callId == options.warmup + 1) {
            measureStart = Clock::now();
            measureCpu = cpuMicros();
            if (options.serverPid > 0)
                measureServerCpu = processCpuMicros(options.serverPid);
        }
        // Big mode measures from here, which leaves the handshake out of its seconds.
        if (callId == 1)
            runStart = Clock::now();
        // Taken after the text has been built, so the latency does not include payload().
        callStart = Clock::now();
        transport->send(QJsonObject{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), qint64(callId)},
            {QStringLiteral("method"), QStringLiteral("tools/call")},
            {QStringLiteral("params"), QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")},
                                                   {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), expected}}}}},
        });
    }

    // The single way out for success and failure. The done flag comes first, so that nothing
    // arriving while the transport stops is handled as part of the run.
    void finish()
    {
        done = true;
        watchdog.stop();
        // The result line is written out before the transport is shut down, so it does not depend
        // on how that goes.
        std::fflush(stdout);
        // Whatever the transport reports while it winds down is no longer the run's business.
        disconnect(transport, nullptr, this, nullptr);
        transport->stop();
        QCoreApplication::exit(exitCode);
    }

    // The first failure decides; later ones, such as a finished signal that follows an error, are
    // ignored because done is already set.
    void fail(const QString &text)
    {
        if (done)
            return;
        std::fprintf(stderr, "pelva-bench-client: %s\n", qPrintable(text));
        exitCode = 1;
        finish();
    }

    // Not owned. In main the transport is declared before the driver, so it is destroyed after it.
    McpProtocolPluginInterface *transport;
    Options options;
    QTimer watchdog;
    // True from the sending of initialize until its answer; tells onReceived() which kind of
    // answer to expect.
    bool initializing = false;
    bool done = false;
    // Number and JSON-RPC id of the open call. Zero means that no call has been made yet.
    long callId = 0;
    long answered = 0;
    QString expected;
    // Microseconds of the measured calls in the order they were made; sorted when the last answer
    // is in.
    std::vector<long> latencies;
    Clock::time_point runStart;
    Clock::time_point measureStart;
    qint64 measureCpu = 0;
    qint64 measureServerCpu = 0;
    Clock::time_point callStart;
};

[[noreturn]] void usage()
{
    std::fputs("usage: pelva-bench-client --stdio \"COMMAND ARGS\" | --http URL | --sse URL\n"
               "                          [--n N] [--size B] [--warmup W] [--timeout S] [--expect-bytes B]\n"
               "                          [--ca-cert FILE] [--server-pid PID]\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    AllocatorTuning::apply();
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // All options take a value, so a last word standing alone is a mistake.
        if (i + 1 >= args.size())
            usage();
        const QString value = args.at(++i);
        if (arg == QLatin1String("--stdio") || arg == QLatin1String("--http") || arg == QLatin1String("--sse")) {
            // The name without its dashes selects the transport class below and also appears in
            // the result line.
            options.transport = arg.mid(2);
            options.target = value;
        } else if (arg == QLatin1String("--n")) {
            options.n = value.toLong();
        } else if (arg == QLatin1String("--size")) {
            options.size = value.toInt();
        } else if (arg == QLatin1String("--warmup")) {
            options.warmup = value.toLong();
        } else if (arg == QLatin1String("--timeout")) {
            options.timeout = value.toDouble();
        } else if (arg == QLatin1String("--expect-bytes")) {
            options.expectBytes = value.toLongLong();
        } else if (arg == QLatin1String("--ca-cert")) {
            options.caCertFile = value;
        } else if (arg == QLatin1String("--server-pid")) {
            options.serverPid = value.toLongLong();
        } else {
            usage();
        }
    }
    // A value that is not a number converts to 0, so it is refused here for these options.
    if (options.transport.isEmpty() || options.n <= 0 || options.size <= 0 || options.timeout <= 0)
        usage();
    // One call without warm-up, whatever --n and --warmup said.
    if (options.expectBytes > 0) {
        options.n = 1;
        options.warmup = 0;
    }

    std::unique_ptr<McpProtocolPluginInterface> transport;
    McpProtocolSettings settings;
    if (options.transport == QLatin1String("stdio")) {
        // The command ends at the first space and the rest is passed on as one string: "srv -a b"
        // becomes "srv" and "-a b". Without a space the index is -1, and left(-1) returns the
        // whole text.
        const qsizetype space = options.target.indexOf(QLatin1Char(' '));
        settings.setCommand(options.target.left(space));
        settings.setArguments(space < 0 ? QString() : options.target.mid(space + 1));
        transport = std::make_unique<McpClientStdioPluginInterface>();
    } else {
        settings.setServerUrl(QUrl(options.target));
        QList<QSslCertificate> authorities;
        if (!options.caCertFile.isEmpty()) {
            QFile file(options.caCertFile);
            if (file.open(QIODevice::ReadOnly))
                authorities = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
            // An unreadable file and a file without certificates both end here, so the run does
            // not go on without the authorities that were asked for.
            if (authorities.isEmpty()) {
                std::fprintf(stderr, "pelva-bench-client: --ca-cert: no PEM certificate in '%s'\n", qPrintable(options.caCertFile));
                return 2;
            }
        }
        if (options.transport == QLatin1String("http")) {
            auto http = std::make_unique<McpClientStreamableHttpPluginInterface>();
            http->setCaCertificates(authorities);
            transport = std::move(http);
        } else {
            auto sse = std::make_unique<McpClientSsePluginInterface>();
            sse->setCaCertificates(authorities);
            transport = std::move(sse);
        }
    }
    transport->setProtocolSettings(settings);

    Driver driver(transport.get(), options);
    // The run starts from inside the event loop. If starting fails at once, finish() calls exit(),
    // which would be lost before exec().
    QTimer::singleShot(0, &driver, [&driver] { driver.run(); });
    const int code = app.exec();
    return code != 0 ? code : driver.exitCode;
}
