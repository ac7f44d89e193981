#ifndef FAKEPEER_H
#define FAKEPEER_H

#include "mcpbase.h"

#include <QJsonObject>
#include <QList>

// The other side of a protocol object, in process: what the protocol object
// sends is kept in order, what the test delivers arrives through received().
class FakePeer : public TextLorvaneMcpProtocolCore::McpBase
{
public:
    void connection() override
    {
        ++starts;
        if (failStart)
            Q_EMIT error(QStringLiteral("cannot start"));
        else
            Q_EMIT started();
    }
    void stop() override { Q_EMIT finished(); }
    void send(const QJsonObject &message) override { sent.append(message); }

    void deliver(const QJsonObject &message) { Q_EMIT received(message); }
    QJsonObject takeFirst() { return sent.isEmpty() ? QJsonObject() : sent.takeFirst(); }

    QList<QJsonObject> sent;
    int starts = 0;
    bool failStart = false;
};

#endif
