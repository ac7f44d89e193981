#ifndef MCPCLIENTAUTHORIZATIONS_P_H
#define MCPCLIENTAUTHORIZATIONS_P_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>

class McpOAuthAuthorizer;
class QNetworkReply;
class QUrl;

// The exchanges of one HTTP client that wait for its OAuth authorizer. Each
// waits under the ticket the authorizer handed out and is resumed (empty
// text) or failed (the failure) when that ticket is done; tickets of other
// clients sharing the authorizer are not ours and are ignored.
class PELVACLIENT_EXPORT McpClientAuthorizations : public QObject
{
public:
    // Called with an empty text once authorized, else with the failure.
    using Handler = std::function<void(const QString &failure)>;

    explicit McpClientAuthorizations(QObject *parent);
    ~McpClientAuthorizations() override;

    // Waiting exchanges fail as cancelled when the authorizer is replaced or destroyed.
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    McpOAuthAuthorizer *authorizer() const;

    // True when reply is a refusal (401, or 403 asking for more scope) the authorizer may lift.
    bool refused(const QNetworkReply *reply) const;
    // Holds handler until the token for url is renewed, if it must be; false when it need not.
    bool holdForRefresh(const QUrl &url, const Handler &handler);
    // Asks the authorizer to lift the refusal in reply (or to authorize at all, null).
    void await(const QUrl &url, const QNetworkReply *reply, int attempt, const Handler &handler);
    // The "Authorization" value for url, empty when there is none yet.
    QByteArray authorization(const QUrl &url) const;

    // Forgets every waiting exchange without calling it: the client stopped.
    void clear();
    bool isEmpty() const;

private:
    void done(quint64 ticket, const QString &failure);
    void failAll(const QString &failure);

    QPointer<McpOAuthAuthorizer> oauth;
    QHash<quint64, Handler> waiting;
};

#endif
