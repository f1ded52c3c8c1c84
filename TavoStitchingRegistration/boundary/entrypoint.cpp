/*
 * Settles how many threads a call gets, holds OpenCV to that count for a scope, and sorts a caught
 * exception by type into fixed text.
 */
#include "boundary/entrypoint.h"

#include <QThread>
#include <QtGlobal>

#include <opencv2/core.hpp>

#include <algorithm>
#include <new>

FeatureRegistration::OpenCvThreads::OpenCvThreads(int count)
    : m_previous(cv::getNumThreads())
{
    // Setting the count starts OpenCV's pool afresh (about 1.2 ms), also
    // to the count it has.
    if (count != m_previous) {
        cv::setNumThreads(count);
    }
}

FeatureRegistration::OpenCvThreads::~OpenCvThreads()
{
    // Compares with the count now in force, so a change made during the scope is undone too.
    if (cv::getNumThreads() != m_previous) {
        cv::setNumThreads(m_previous);
    }
}

int FeatureRegistration::threadCount(int requested)
{
    if (requested > 0) {
        return requested;
    }
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("OMP_NUM_THREADS", &ok);
    // An unset, unparsable, zero or negative variable gives Qt's count: "0" on eight cores yields
    // 8.
    return ok && fromEnvironment > 0 ? fromEnvironment : std::max(1, QThread::idealThreadCount());
}

QString FeatureRegistration::outOfMemoryReason()
{
    return QStringLiteral("not enough memory to register the photos");
}

QString FeatureRegistration::currentExceptionReason()
{
    try {
        // Rethrows the exception in flight to sort it by type; with none, this would call
        // std::terminate.
        throw;
    } catch (const std::bad_alloc &) {
        return outOfMemoryReason();
    } catch (const cv::Exception &) {
        return QStringLiteral("registration failed inside the feature library");
    } catch (...) {
        return QStringLiteral("registration failed on an internal error");
    }
}
