/* A suite with the simulated camera in this process (the vcam library), made once for all its
 * tests: a fixture derives from VcamSuite and calls camera_start from its SetUpTestSuite. The
 * camera serves the PTZ interface on 127.0.0.1:80 of the suite's own network namespace. */
#ifndef TESTS_VCAM_SUITE_H
#define TESTS_VCAM_SUITE_H

#include "vcam.h"

#include <gtest/gtest.h>

class VcamSuite : public ::testing::Test
{
  protected:
    static inline VcamPtr cam;

    static void camera_start(const VcamAccount &account, const char *lenses = "",
                             const char *scene = "")
    {
        VcamConfig cfg;
        cfg.accounts.push_back(account);
        cfg.lenses = lenses;
        cfg.scene = scene;
        g_autoptr(GError) error = nullptr;
        cam = vcam_start(cfg, &error);
        ASSERT_TRUE(cam) << error->message;
    }
    static void TearDownTestSuite() { cam.reset(); }
};

#endif
