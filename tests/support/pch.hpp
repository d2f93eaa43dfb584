#pragma once
// Precompiled for every test executable.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/pch.hpp"
#include "support/test_env.hpp"
