#ifndef MCPSERVERHTTPLISTENER_H
#define MCPSERVERHTTPLISTENER_H

#include <QTcpServer>

// The listening socket of the Streamable HTTP server. It hands every
// accepted descriptor to the server at once (no queue of sockets that read
// on their own), stops accepting the moment it is told to, and can start
// over on the same listening socket after an accept failed, since a failed
// accept leaves its error behind for good.
class McpServerHttpListener final : public QTcpServer
{
    Q_OBJECT
public:
    explicit McpServerHttpListener(QObject *parent = nullptr);

    // Off: no further descriptor is taken from the system's queue, not even
    // within the current round of accepting.
    void setAccepting(bool accepting);
    // Takes up the same listening socket afresh, with its queue; false when
    // that is not possible yet (no descriptor free).
    bool renew();

Q_SIGNALS:
    void descriptorAccepted(qintptr descriptor);

protected:
    void incomingConnection(qintptr descriptor) override;
};

#endif
