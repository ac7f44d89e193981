#ifndef MCPOAUTHREDIRECTLISTENER_P_H
#define MCPOAUTHREDIRECTLISTENER_P_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

class QTcpServer;
class QTcpSocket;
class QTimer;

// Receives the browser's redirect at the end of an authorization: a listener
// on 127.0.0.1 only (never on other interfaces), on an ephemeral port unless
// one is set. The first GET of the callback path ends it: the browser gets a
// short page, the listener closes and emits redirected() with the full URL.
// Other paths (a browser asking for an icon) get 404 and change nothing. With
// an expected state set, a callback carrying another state (a stale tab, a
// stray request) gets an error page and the listener keeps waiting.
//
// Limits: timeout (default 300000 ms, five minutes) from listen() until the
// redirect, then failed(); a request head over 8192 bytes is dropped; at most
// 8 connections at once.
class PELVACLIENT_EXPORT McpOAuthRedirectListener : public QObject
{
    Q_OBJECT
public:
    explicit McpOAuthRedirectListener(QObject *parent = nullptr);
    ~McpOAuthRedirectListener() override;

    // 0 (the default): an ephemeral port.
    void setPort(quint16 port);
    quint16 port() const;
    // A leading "/" is added when missing.
    void setPath(const QString &path);
    QString path() const;
    // Values below 1 are refused with a warning.
    void setTimeout(int milliseconds);
    int timeout() const;
    // The "state" the right callback carries; empty: any callback is taken.
    void setExpectedState(const QByteArray &state);
    QByteArray expectedState() const;

    // False, with errorString(), when the port cannot be bound.
    bool listen();
    bool isListening() const;
    QString errorString() const;
    // http://127.0.0.1:<port><path>, valid while listening.
    QUrl redirectUri() const;
    void close();

Q_SIGNALS:
    void redirected(const QUrl &url);
    void failed(const QString &text);

private:
    void slotNewConnection();
    void slotRead(QTcpSocket *socket);
    void slotTimeout();
    void answer(QTcpSocket *socket, const QByteArray &status, const QByteArray &body);

    QTcpServer *tcpServer = nullptr;
    QTimer *timer = nullptr;
    QHash<QTcpSocket *, QByteArray> buffers;
    quint16 listenPort = 0;
    QString callbackPath = QStringLiteral("/callback");
    int timeoutMs = 300000;
    QByteArray stateToMatch;
};

#endif
