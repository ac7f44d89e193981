#include "mcpserverhttplistener_p.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Descriptors kept back for the rest of the process once accepting has used
// up all others.
constexpr int reservedDescriptors = 4;

}

/*
    The Streamable HTTP server's listening socket: accepted
    descriptors go straight to the server, and accepting stops at once when
    the server is full or out of descriptors.
*/

McpServerHttpListener::McpServerHttpListener(QObject *parent)
    : QTcpServer(parent)
{
}

bool McpServerHttpListener::start(const QHostAddress &address, quint16 port)
{
    if (!listen(address, port))
        return false;
    if (!holdReserve()) {
        close();
        return false;
    }
    // QTcpServer only binds and listens; accepting is done here.
    pauseAccepting();
    notifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &McpServerHttpListener::acceptPending);
    return true;
}

void McpServerHttpListener::stop()
{
    delete notifier;
    notifier = nullptr;
    releaseReserve();
    close();
}

bool McpServerHttpListener::setAccepting(bool accepting)
{
    if (!notifier)
        return false;
    if (accepting && !holdReserve()) {
        notifier->setEnabled(false);
        return false;
    }
    notifier->setEnabled(accepting);
    return true;
}

bool McpServerHttpListener::holdReserve()
{
    while (reserve.size() < reservedDescriptors) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            releaseReserve();
            return false;
        }
        reserve.append(descriptor);
    }
    return true;
}

void McpServerHttpListener::releaseReserve()
{
    for (int descriptor : std::as_const(reserve))
        ::close(descriptor);
    reserve.clear();
}

void McpServerHttpListener::acceptPending()
{
    const int listening = static_cast<int>(socketDescriptor());
    // The server may turn accepting off from its handler, and stop().
    while (notifier && notifier->isEnabled()) {
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            Q_EMIT descriptorAccepted(descriptor);
            continue;
        }
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            // That one connection is gone; the queue may hold more.
            continue;
        default: {
            // Out of descriptors or memory, most often: nothing will be
            // taken until some are free again. The reserve goes first, before
            // anything else needs a descriptor.
            const int failure = errno;
            releaseReserve();
            const QString reason = QString::fromLocal8Bit(std::strerror(failure));
            notifier->setEnabled(false);
            Q_EMIT acceptFailed(reason);
            return;
        }
        }
    }
}
