// The dialog tests run on the platform named by --qpa=NAME (offscreen when
// none is given and QT_QPA_PLATFORM is unset); on a real display they also
// write their pictures.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstring>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--qpa=", 6) == 0) {
            qputenv("QT_QPA_PLATFORM", QByteArray(argv[i] + 6));
            if (std::strcmp(argv[i] + 6, "offscreen") != 0)
                qputenv("USBDIALOG_WRITE_PICTURES", "1");
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return RUN_ALL_TESTS();
}
