/*
 * Parks the handler of each exchange that needs authorization under the ticket of its request, and
 * calls it at most once when the authorizer reports that ticket. Callers enter through
 * holdForRefresh() before sending, or through refused() and then await() after a refusal. The
 * authorizer's signals lead back through done(), while its replacement or destruction empties the
 * whole table through failAll().
 */
#include "mcpclientauthorizations_p.h"

#include "mcpoauthauthorizer.h"
#include "pelvaclientlog.h"

#include "mcptranslation_p.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <utility>

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {

QString cancelledText()
{
    return McpTranslation::translate("The authorization was cancelled.");
}

} // namespace

McpClientAuthorizations::McpClientAuthorizations(QObject *parent)
    : QObject(parent)
{
}

McpClientAuthorizations::~McpClientAuthorizations()
{
    // The client is being destroyed: nobody may be called back any more.
    waiting.clear();
    if (oauth)
        disconnect(oauth, nullptr, this, nullptr);
}

void McpClientAuthorizations::setAuthorizer(McpOAuthAuthorizer *authorizer)
{
    if (authorizer == oauth)
        return;
    // Entries are keyed by ticket number alone, so a late signal from the old authorizer could
    // otherwise match a ticket of the new one.
    if (oauth)
        disconnect(oauth, nullptr, this, nullptr);
    failAll(cancelledText());
    oauth = authorizer;
    if (!authorizer)
        return;
    connect(authorizer, &McpOAuthAuthorizer::authorized, this, [this](quint64 ticket) { done(ticket, {}); });
    connect(authorizer, &McpOAuthAuthorizer::failed, this, &McpClientAuthorizations::done);
    // The QPointer turns null by itself, but without this connection the waiting handlers would
    // never hear of it.
    connect(authorizer, &QObject::destroyed, this, [this] { failAll(cancelledText()); });
}

McpOAuthAuthorizer *McpClientAuthorizations::authorizer() const
{
    return oauth;
}

bool McpClientAuthorizations::refused(const QNetworkReply *reply) const
{
    // A reply that got no HTTP response has no such attribute; toInt() then gives 0, which is no
    // refusal.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return oauth && (status == 401 || status == 403)
        && McpOAuthAuthorizer::asksForAuthorization(status, reply->rawHeader("WWW-Authenticate"));
}

bool McpClientAuthorizations::holdForRefresh(const QUrl &url, const Handler &handler)
{
    if (!oauth || !oauth->needsRefresh(url))
        return false;
    await(url, nullptr, 0, handler);
    return true;
}

// An authorizer must be set; refused() and holdForRefresh() both establish that before a caller
// gets here.
void McpClientAuthorizations::await(const QUrl &url, const QNetworkReply *reply, int attempt, const Handler &handler)
{
    McpOAuthAuthorizer::Request request;
    request.serverUrl = url;
    request.attempt = attempt;
    if (reply) {
        request.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Repeated headers arrive joined with ", ", which the challenge parser reads as one list.
        request.wwwAuthenticate = reply->rawHeader("WWW-Authenticate");
        request.sentAuthorization = reply->request().rawHeader("Authorization");
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Authorization needed:" << request.status << "attempt:" << attempt;
    }
    const quint64 ticket = oauth->authorize(request);
    waiting.insert(ticket, handler);
}

QByteArray McpClientAuthorizations::authorization(const QUrl &url) const
{
    return oauth ? oauth->authorization(url) : QByteArray();
}

void McpClientAuthorizations::clear()
{
    waiting.clear();
}

bool McpClientAuthorizations::isEmpty() const
{
    return waiting.isEmpty();
}

// take() removes the entry before the handler runs, so a handler may call await() again at once.
// An unknown ticket yields an empty function, which the test skips.
void McpClientAuthorizations::done(quint64 ticket, const QString &failure)
{
    // Tickets of other clients sharing the authorizer, or of a stopped run.
    const Handler handler = waiting.take(ticket);
    if (handler)
        handler(failure);
}

void McpClientAuthorizations::failAll(const QString &failure)
{
    // Emptied before any handler runs: a handler may add new entries or call clear() without
    // disturbing this loop, and those new entries are not failed with the old ones.
    const QHash<quint64, Handler> all = std::exchange(waiting, {});
    for (const Handler &handler : all)
        handler(failure);
}
