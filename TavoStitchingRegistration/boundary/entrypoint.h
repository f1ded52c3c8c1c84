// What each entry point of the component does around its work: OpenCV's
// thread count set for the call and put back after, and every exception
// turned into a reason, so that nothing escapes.
#ifndef TAVOSTITCHINGREGISTRATION_BOUNDARY_ENTRYPOINT_H
#define TAVOSTITCHINGREGISTRATION_BOUNDARY_ENTRYPOINT_H

#include <QString>

namespace FeatureRegistration {

// The reason a registration gives when memory runs out.
QString outOfMemoryReason();

// The reason for the exception being handled, in plain words, never its own
// text; called only inside a catch block. The entry points catch everything
// and give this, so that nothing escapes them.
QString currentExceptionReason();

// The thread count that options.threads asks for.
int threadCount(int requested);

// OpenCV's thread count is global: set ours for the lifetime of the object,
// restore the caller's after.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int count);
    ~OpenCvThreads();
    OpenCvThreads(const OpenCvThreads &) = delete;
    OpenCvThreads &operator=(const OpenCvThreads &) = delete;

private:
    int m_previous;
};

} // namespace FeatureRegistration

#endif
