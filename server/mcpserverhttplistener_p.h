#ifndef MCPSERVERHTTPLISTENER_P_H
#define MCPSERVERHTTPLISTENER_P_H

#include <QList>
#include <QTcpServer>

class QSocketNotifier;

// The listening socket of the Streamable HTTP server. It accepts on its own
// instead of through QTcpServer, so that it can stop the moment the server
// is full (no queue of sockets that read on their own) and tell a failed
// accept (out of descriptors) from an empty queue, which QTcpServer stops
// doing once its queue has run empty.
//
// It holds a few descriptors in reserve while it accepts. When the process
// runs out, it lets them go at once, so that the rest of the process (the
// host's files, its logging) still finds some; it accepts again only once
// it has them back.
class McpServerHttpListener final : public QTcpServer
{
    Q_OBJECT
public:
    explicit McpServerHttpListener(QObject *parent = nullptr);

    bool start(const QHostAddress &address, quint16 port);
    void stop();
    // Off: no further descriptor is taken from the system's queue, not even
    // within the current round of accepting.
    // On: only once the reserve is held again; false (and still off) when
    // it cannot be, the process being still out of descriptors.
    bool setAccepting(bool accepting);

Q_SIGNALS:
    void descriptorAccepted(qintptr descriptor);
    // Accepting failed for want of descriptors or memory; the listener has
    // stopped accepting until setAccepting(true).
    void acceptFailed(const QString &reason);

private:
    void acceptPending();
    bool holdReserve();
    void releaseReserve();

    QSocketNotifier *notifier = nullptr;
    QList<int> reserve;
};

#endif
