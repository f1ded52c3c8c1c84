// Which file a path names, so that two names of one file (a hard or a
// symbolic link, "./a.jpg" beside "a.jpg", a directory reached through a
// link) are found to be one.
#ifndef FILEIDENTITY_H
#define FILEIDENTITY_H

#include <QString>

#include <sys/types.h>

class FileIdentity
{
public:
    explicit FileIdentity(const QString &path);

    // An existing file is its device and inode; a path where nothing exists
    // yet is the canonical path of its directory and its own name.
    bool operator==(const FileIdentity &other) const { return key() == other.key(); }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }

    // Equal for equal identities: for a hash of paths.
    QString key() const;

private:
    bool m_exists = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QString m_canonical;
};

#endif
