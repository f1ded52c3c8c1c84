// Calls into the registration library, which calls into the core; exits 0
// when both answer as their contracts say.
#include <tavostitchingregistration.h>

#include <cstdio>

int main()
{
    const TavoStitchingRegistrationResult refused = TavoStitchingRegistration::registerPair(QImage(), QImage());
    const QString mirror = TavoStitchingRegistration::homographyDefect({-1, 0, 0, 0, 1, 0, 0, 0, 1}, QSize(64, 48));
    if (refused.accepted || refused.reason.isEmpty() || mirror.isEmpty()) {
        std::fprintf(stderr, "registration answered wrongly\n");
        return 1;
    }
    std::printf("registration: %s\n", qPrintable(refused.reason));
    return 0;
}
