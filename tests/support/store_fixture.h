// A test fixture for cases that build the node store from the registry: each
// case starts and ends with a torn-down store and no reader instances (and,
// in the host build, an empty registry and no armed faults).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exports.h"
#include "store/store.h"
#include "support/reader_registry.h"
#include "support/tree_walk.h"
#ifndef _WIN32
#include <hostwin/control.h>
#include <hostwin/registry_control.h>
#endif

class ReaderStoreTest : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }

    static void Clean() {
#ifndef _WIN32
        hostwin::ResetControls();
#endif
        EXPECT_TRUE(DestroyStore());
        EXPECT_TRUE(readers::RemoveAllReaderInstances());
#ifndef _WIN32
        hostwin::ResetRegistry();
#endif
    }
};
