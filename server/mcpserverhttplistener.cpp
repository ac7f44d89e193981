#include "mcpserverhttplistener.h"

#include <fcntl.h>
#include <unistd.h>

/*!
    \class McpServerHttpListener
    \brief The Streamable HTTP server's listening socket: accepted
    descriptors go straight to the server, and accepting stops at once when
    the server is full.
*/

McpServerHttpListener::McpServerHttpListener(QObject *parent)
    : QTcpServer(parent)
{
    // No socket ever waits in the pending list; the limit is what stops the
    // accept loop the moment accepting is turned off.
    setMaxPendingConnections(1);
}

void McpServerHttpListener::setAccepting(bool accepting)
{
    // Pausing alone lets the current round go on accepting; an empty
    // pending list at a limit of 0 ends it before the next accept.
    setMaxPendingConnections(accepting ? 1 : 0);
    if (!isListening())
        return;
    if (accepting)
        resumeAccepting();
    else
        pauseAccepting();
}

bool McpServerHttpListener::renew()
{
    const int current = static_cast<int>(socketDescriptor());
    if (current < 0)
        return false;
    const int copy = ::fcntl(current, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    close();
    if (!setSocketDescriptor(copy)) {
        ::close(copy);
        return false;
    }
    return true;
}

void McpServerHttpListener::incomingConnection(qintptr descriptor)
{
    Q_EMIT descriptorAccepted(descriptor);
}
