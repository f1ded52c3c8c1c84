/*
 * Turns a path into a key string by which FileIdentity compares: device and inode where stat
 * succeeds, otherwise a name in a resolved directory.
 */
#include "fileidentity.h"

#include "filenames.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

FileIdentity::FileIdentity(const QString &path)
{
    const QFileInfo info(path);
    struct stat status;
    if (::stat(nativeName(path).constData(), &status) == 0) {
        m_exists = true;
        m_device = status.st_dev;
        m_inode = status.st_ino;
    }
    // Only the directory is resolved, since canonicalFilePath() is empty for a name that does not
    // exist yet.
    const QString directory = QFileInfo(info.absolutePath()).canonicalFilePath();
    m_canonical = directory.isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                                      : QDir(directory).filePath(info.fileName());
}

QString FileIdentity::key() const
{
    // A path where nothing exists never names the same file as one where
    // something does.
    return m_exists ? QStringLiteral("file %1:%2").arg(quint64(m_device)).arg(quint64(m_inode))
                    : QStringLiteral("name ") + m_canonical;
}
