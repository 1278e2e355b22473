// The record is header-only; this unit keeps the package a library of its own
// and compiles the field table once outside the tests.
#include "core/engine/line_recipe_target.hpp"
