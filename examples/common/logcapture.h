#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QStringList>

// The programs' own message handler. Without --verbose no log line of Qt or
// of the libraries reaches the user: the programs say what failed in their own
// words. With --verbose every line is shown as Qt would show it.
//
// It also shows a stdio server's standard error lines as they come (the
// client library logs them as debug lines), so that what a child asks of the
// user (a sign-in address, say) reaches the user, and keeps an unfinished last
// line, so that a server that ends before answering is shown with its reason.
namespace LogCapture {

void install(bool verbose);
// Show a stdio server's standard error as it comes (turns on the client library's debug lines).
void captureServerStandardError();
// The server's last line on standard error that it has not ended, if any.
QString unfinishedServerLine();

// The bytes of a QByteArray as QDebug quotes them ("a\nb\x01") back to text.
QByteArray unquote(const QString &quoted);

}

#endif
