#ifndef MCPSERVERSSE_H
#define MCPSERVERSSE_H

#include "pelvaserver_export.h"

#include <QJsonObject>
#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;
class McpServerSsePluginInterface;

/*!
    \brief Stub of the legacy HTTP+SSE server transport: it serves no client.

    Kept for hosts written against the legacy transport's interface. On
    connection() it opens one GET for an event stream on the configured
    server URL, logs (at debug level) the bytes that arrive, in bounded
    pieces, and reports the end or failure of that request. It accepts no
    connections, parses no events, never emits started() or received(), and
    refuses send(). Use McpServerStreamHttpPluginInterface to serve HTTP
    clients.

    Signal order: an invalid URL gives error() alone; otherwise a failed
    request gives error() and then finished(), and stop() aborts the request,
    which ends the same way. It lives in the thread that created it and needs
    a running event loop; it belongs to its parent.
*/
class PELVASERVER_EXPORT McpServerSse : public QObject
{
    Q_OBJECT
public:
    //! Creates the stub for \a pluginInterface, whose settings it reads at connection().
    McpServerSse(McpServerSsePluginInterface *pluginInterface, QObject *parent);
    //! Aborts the request without emitting anything.
    ~McpServerSse() override;

    /*!
        Opens the GET on the server URL of the settings, with the settings'
        extra headers. An empty or invalid URL gives error() only. Does
        nothing but warn while a request is open.
    */
    void connection();
    //! Aborts the open request, which then emits error() and finished().
    void stop();
    //! Refuses: emits error("Sending message is not implemented yet.").
    void send(const QJsonObject &message);
    //! Logs what \a getReply holds, in bounded pieces; called as bytes arrive.
    void slotRead(QNetworkReply *getReply);

Q_SIGNALS:
    //! Never emitted by the stub.
    void started();
    //! Never emitted by the stub.
    void received(const QJsonObject &obj);
    //! The URL is invalid, the request failed, or send() was called; \a str says which.
    void error(const QString &str);
    //! The request ended (failed, aborted by stop(), or closed by the peer).
    void finished();

private:
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *reply = nullptr;
    McpServerSsePluginInterface *pluginInterface = nullptr;
};

#endif
