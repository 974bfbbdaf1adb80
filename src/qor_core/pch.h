// Precompiled header: the heavy torch and pybind11 headers every source file needs.
#pragma once
#include <torch/extension.h>
#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <functional>
#include <string>
#include <vector>
