/*
 * Finds the build and source trees from environment variables; the build tree has a fallback
 * beside the executable, while the source path is empty when its variable is unset.
 */
#include "testpaths.h"

#include <QCoreApplication>
#include <QDir>

namespace TestPaths {

QString binaryDir()
{
    const QString fromEnv = qEnvironmentVariable("PELVA_TEST_BINARY_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // Run by hand: test executables sit in <build>/bin.
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
}

QString sourceDir()
{
    return qEnvironmentVariable("PELVA_TEST_SOURCE_DIR");
}

QString program(const QString &name)
{
    return binaryDir() + QStringLiteral("/bin/") + name;
}

}
