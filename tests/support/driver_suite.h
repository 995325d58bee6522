// A test suite that has the simulated reader driver installed and started for
// all its tests and removed at its end, also when a test fails.  A service
// that an interrupted run left is removed first.  Each test checks
// installError_ before it relies on the driver.
#pragma once
#ifdef _WIN32

#include <gtest/gtest.h>

#include "support/readersim_client.h"

class DriverSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        readersim::UninstallDriver();
        installError_ = readersim::InstallDriver(readersim::DefaultDriverPath());
    }
    static void TearDownTestSuite() { readersim::UninstallDriver(); }

    static inline DWORD installError_ = ERROR_GEN_FAILURE;
};

#endif  // _WIN32
