#pragma once

// The absolute paths a test program reads, looked up by the name its build gave them
// (quarn_test_paths in cmake/QuarnHelpers.cmake).
extern "C" const char* quarn_test_path(const char* name);
