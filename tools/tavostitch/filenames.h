// File names as the command line gives them: bytes, which need not be UTF-8
// (a name from another system) and may start with U+FEFF. Each argument is
// read into a QString that keeps every byte: valid UTF-8 as its characters,
// a leading byte-order mark included, and each byte that is not as the lone
// surrogate U+DC80 + byte, which no decoded text holds; nativeName() gives
// the bytes back. Inputs are opened by those bytes.
#ifndef FILENAMES_H
#define FILENAMES_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// The arguments of main, every byte kept.
QStringList commandLineArguments(int argc, char **argv);

// The bytes of a name that commandLineArguments() read (or of any other
// name: UTF-8).
QByteArray nativeName(const QString &name);

// True when Qt's own file functions reach the file of name: it holds no
// byte that is not UTF-8. The tool's outputs must.
bool qtCanName(const QString &name);

// What a path names, followed through links, whatever its bytes; the
// built-in sample's resources (":/...") included.
struct InputKind {
    bool exists = false;
    bool directory = false;
    bool regularFile = false;
};
InputKind inputKind(const QString &path);

// Opens the file of path for reading into file, whose name becomes path.
// False with the system's reason in reason when it cannot be.
bool openInput(const QString &path, QFile &file, QString &reason);

#endif
