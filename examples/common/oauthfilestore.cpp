/*
 * Keeps OAuth registrations, keyed by issuer, and tokens, keyed by resource, in two hashes
 * mirrored by one JSON file. The constructor fills the hashes through load, lookups read only the
 * hashes, and each change goes through save, which writes both hashes out again. Failures are kept
 * as text in lastError rather than returned, so a caller has to ask errorString after construction
 * or after a change. The member names in load and save must stay in step, or saved values are lost
 * on the next run.
 */
#include "oauthfilestore.h"

#include "hostutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Checked against the file's size before it is opened, so an oversized file is not loaded into
// memory.
constexpr qint64 maximumFileSize = 1024 * 1024;
constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A member that is absent or not a string gives an empty string, so load needs no checks of its
// own for each field.
QString text(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toString();
}

}

OAuthFileStore::OAuthFileStore(const QString &path)
    : filePath(path)
{
    load();
}

QString OAuthFileStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1String("/pelva/oauth.json");
}

QString OAuthFileStore::path() const
{
    return filePath;
}

QString OAuthFileStore::errorString() const
{
    return lastError;
}

// An unknown issuer gives a default-constructed Registration, not an error.
McpOAuthStore::Registration OAuthFileStore::registration(const QString &issuer) const
{
    return registrations.value(issuer);
}

// Replaces an earlier registration for the same issuer. The hash is changed first, so the new
// value serves this run even when writing the file fails.
void OAuthFileStore::setRegistration(const QString &issuer, const Registration &registration)
{
    registrations.insert(issuer, registration);
    save();
}

McpOAuthStore::Tokens OAuthFileStore::tokens(const QString &resource) const
{
    return tokensByResource.value(resource);
}

void OAuthFileStore::setTokens(const QString &resource, const Tokens &tokens)
{
    tokensByResource.insert(resource, tokens);
    save();
}

// The file is rewritten only when there was an entry to remove.
void OAuthFileStore::removeTokens(const QString &resource)
{
    if (tokensByResource.remove(resource))
        save();
}

// A missing file is the normal first run and leaves lastError empty. Otherwise the entries are
// taken one by one, so a bad one does not cost the others.
void OAuthFileStore::load()
{
    QFile file(filePath);
    if (!file.exists())
        return;
    if (file.size() > maximumFileSize || !file.open(QIODevice::ReadOnly)) {
        lastError = QStringLiteral("%1 cannot be read, or is too large; it is ignored").arg(filePath);
        return;
    }
    // Content that is not a JSON object gives an empty root, so both loops below run zero times
    // and the store starts empty.
    const QJsonObject root = QJsonDocument::fromJson(file.read(maximumFileSize)).object();
    const QJsonObject clients = root.value(QLatin1String("registrations")).toObject();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        Registration registration;
        registration.clientId = text(entry, "clientId");
        registration.clientSecret = text(entry, "clientSecret");
        registration.tokenEndpointAuthMethod = text(entry, "tokenEndpointAuthMethod");
        registration.redirectUri = text(entry, "redirectUri");
        // An entry that is not valid is left out of the hash, and so disappears from the file at
        // the next save.
        if (registration.isValid())
            registrations.insert(it.key(), registration);
    }
    const QJsonObject resources = root.value(QLatin1String("tokens")).toObject();
    for (auto it = resources.begin(); it != resources.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        Tokens tokens;
        tokens.accessToken = text(entry, "accessToken").toUtf8();
        tokens.refreshToken = text(entry, "refreshToken").toUtf8();
        // An empty or malformed date gives an invalid QDateTime; an invalid one is also saved as
        // an empty string, so an unset expiry survives the round trip.
        tokens.expiresAt = QDateTime::fromString(text(entry, "expiresAt"), Qt::ISODate);
        tokens.obtainedAt = QDateTime::fromString(text(entry, "obtainedAt"), Qt::ISODate);
        for (const QJsonValue &scope : entry.value(QLatin1String("scopes")).toArray())
            tokens.scopes << scope.toString();
        tokens.issuer = text(entry, "issuer");
        tokens.tokenEndpoint = text(entry, "tokenEndpoint");
        if (tokens.isValid())
            tokensByResource.insert(it.key(), tokens);
    }
}

void OAuthFileStore::save()
{
    QJsonObject clients;
    for (auto it = registrations.cbegin(); it != registrations.cend(); ++it) {
        clients.insert(it.key(), QJsonObject{{QStringLiteral("clientId"), it->clientId},
                                             {QStringLiteral("clientSecret"), it->clientSecret},
                                             {QStringLiteral("tokenEndpointAuthMethod"), it->tokenEndpointAuthMethod},
                                             {QStringLiteral("redirectUri"), it->redirectUri}});
    }
    QJsonObject resources;
    for (auto it = tokensByResource.cbegin(); it != tokensByResource.cend(); ++it) {
        // Dates are written in UTC, so they name the same moment if the time zone differs on the
        // next run. Qt::ISODate drops the milliseconds.
        resources.insert(it.key(), QJsonObject{{QStringLiteral("accessToken"), QString::fromUtf8(it->accessToken)},
                                               {QStringLiteral("refreshToken"), QString::fromUtf8(it->refreshToken)},
                                               {QStringLiteral("expiresAt"), it->expiresAt.toUTC().toString(Qt::ISODate)},
                                               {QStringLiteral("obtainedAt"), it->obtainedAt.toUTC().toString(Qt::ISODate)},
                                               {QStringLiteral("scopes"), QJsonArray::fromStringList(it->scopes)},
                                               {QStringLiteral("issuer"), it->issuer},
                                               {QStringLiteral("tokenEndpoint"), it->tokenEndpoint}});
    }
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("registrations"), clients}, {QStringLiteral("tokens"), resources}}).toJson();

    const QFileInfo info(filePath);
    QDir folder = info.dir();
    if (!folder.exists() && !folder.mkpath(QStringLiteral(".")))
        lastError = QStringLiteral("cannot create %1").arg(folder.path());
    // Only the user may look into the folder of the secrets.
    QFile::setPermissions(folder.path(), ownerOnly | QFileDevice::ExeOwner);

    // QSaveFile writes a temporary file and puts it in place of the old one on commit, so a
    // failure at any step of the condition below leaves the previous file as it was.
    QSaveFile file(filePath);
    // The temporary copy is owner-only before a secret is written into it.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnly) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        lastError = QStringLiteral("cannot write %1: %2").arg(filePath, file.errorString());
        HostUtils::printError(QStringLiteral("OAuth: %1").arg(lastError));
        return;
    }
    // A successful write also clears an error left by load or by an earlier save.
    lastError.clear();
}
