#ifndef TESTPATHS_H
#define TESTPATHS_H

#include <QString>

// Locations of the build and source trees, handed to each test by CTest.
namespace TestPaths {
QString binaryDir();
QString sourceDir();
// A program built into the build tree's bin folder.
QString program(const QString &name);
}

#endif
