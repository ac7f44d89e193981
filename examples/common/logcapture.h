#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QStringList>

// The programs' own message handler. Without --verbose no log line of Qt or
// of the libraries reaches the user: the programs say what failed in their own
// words. With --verbose every line is shown as Qt would show it.
//
// It also keeps the last lines a stdio server wrote on its standard error
// (the client library logs them as debug lines), so that a server that ends
// before answering can be shown with its own reason.
namespace LogCapture {

// How many of the server's standard error lines are kept.
constexpr int keptServerLines = 10;

void install(bool verbose);
// Also keep a stdio server's standard error (turns on the client library's debug lines).
void captureServerStandardError();
QStringList serverStandardError();

// The bytes of a QByteArray as QDebug quotes them ("a\nb\x01") back to text.
QByteArray unquote(const QString &quoted);

}

#endif
