#include "fileidentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

FileIdentity::FileIdentity(const QString &path)
{
    const QFileInfo info(path);
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) {
        m_exists = true;
        m_device = status.st_dev;
        m_inode = status.st_ino;
    }
    const QString directory = QFileInfo(info.absolutePath()).canonicalFilePath();
    m_canonical = directory.isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                                      : QDir(directory).filePath(info.fileName());
}

bool FileIdentity::operator==(const FileIdentity &other) const
{
    if (m_exists && other.m_exists) {
        return m_device == other.m_device && m_inode == other.m_inode;
    }
    return m_canonical == other.m_canonical;
}
